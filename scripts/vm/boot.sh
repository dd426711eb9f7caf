# Boots a root made by `scripts/roots/debian-root vm` in QEMU, headless, and
# brings back what its job left. Sourced by the VM tests and benchmarks.
#
#   vm_boot ROOT JOB_DIR OUT_DIR TIMEOUT_SECONDS [DISK_ID=IMAGE]...
#
# The root is copied into a fresh ext4 image for this boot only (so a run
# never changes the kept root), JOB_DIR into a second one labelled
# cirrova-job, and each IMAGE is attached as a virtio disk whose
# /dev/disk/by-id name in the guest is virtio-DISK_ID. At boot the root's
# cirrova-job.service runs JOB_DIR/job there, then powers off. OUT_DIR gets
# the job disk's files back (the job's log and status among them) and the
# serial console's output as console.log. The images are changed in place.
# qemu is killed by its pid past TIMEOUT_SECONDS, and when the calling shell
# dies. Returns 0 once the job ran (whatever its status), 1 otherwise. Sets
# vm_accel to the accelerator used and vm_seconds to the boot's time, start
# to power-off.

# Why qemu cannot run here, or nothing when it can.
vm_missing() {
    local tool
    [ "$(id -u)" -eq 0 ] || { echo "making the disk images of a root needs root"; return; }
    [ "$(uname -m)" = x86_64 ] || { echo "the VM is amd64 and this machine is $(uname -m)"; return; }
    for tool in qemu-system-x86_64 mkfs.ext4 debugfs; do
        command -v "$tool" >/dev/null ||
            { echo "$tool is missing: Debian packages qemu-system-x86 and e2fsprogs"; return; }
    done
}

# The accelerator that boots the root's kernel here: KVM where /dev/kvm
# opens and a trial boot of the kernel reaches its init, software emulation
# otherwise (some hosts' KVM fails on instructions Debian's kernel uses, such
# as SHLX and CMPXCHG16B). The answer is kept for the rest of the process.
# CIRROVA_VM_ACCEL=kvm or tcg chooses without a trial.
vm_choose_accel() {
    local kernel=$1 initrd=$2 dir=$3 pid waited=0
    [ -n "${vm_accel_chosen:-}" ] && return 0
    vm_accel_chosen=${CIRROVA_VM_ACCEL:-}
    [ -n "$vm_accel_chosen" ] && return 0
    vm_accel_chosen=tcg
    [ -r /dev/kvm ] && [ -w /dev/kvm ] || return 0
    # Past "Run /init" the kernel has booted under KVM; there is no disk, so
    # it goes no further.
    setpriv --pdeathsig KILL -- qemu-system-x86_64 -accel kvm -cpu host -m 512 -nographic -no-reboot \
        -kernel "$kernel" -initrd "$initrd" \
        -append "console=ttyS0 panic=-1" \
        -serial "file:$dir/kvm-trial.log" -monitor none -display none </dev/null >"$dir/kvm-trial.err" 2>&1 &
    pid=$!
    # A guess at a bound, not a measurement: a boot that reaches its init in
    # 60 s is taken, one that does not is left to software emulation.
    while kill -0 "$pid" 2>/dev/null && [ $waited -lt 600 ]; do
        grep -q 'Run /init' "$dir/kvm-trial.log" 2>/dev/null && break
        # What such a KVM says as it stops the guest.
        grep -q 'KVM internal error' "$dir/kvm-trial.err" 2>/dev/null && break
        sleep 0.1
        waited=$((waited + 1))
    done
    grep -q 'Run /init' "$dir/kvm-trial.log" 2>/dev/null && vm_accel_chosen=kvm
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

vm_boot() {
    local root=$1 job=$2 out=$3 timeout=$4 kernel initrd size pid status=1 start
    shift 4
    kernel=$(ls "$root"/boot/vmlinuz-* | sort -V | tail -n 1)
    initrd=$root/boot/initrd.img-${kernel##*/vmlinuz-}
    [ -f "$kernel" ] && [ -f "$initrd" ] || { echo "vm: no kernel and initramfs in $root/boot" >&2; return 1; }
    mkdir -p "$out"
    # Room for the root and 1 GiB to spare (an ext4 image is sparse).
    size=$(($(du -sm "$root" | cut -f1) + 1024))
    mkfs.ext4 -q -F -L cirrova-root -d "$root" "$out/root.img" "${size}M" >/dev/null || return 1
    size=$(($(du -sm "$job" | cut -f1) + 64))
    mkfs.ext4 -q -F -L cirrova-job -d "$job" "$out/job.img" "${size}M" >/dev/null || return 1
    local drives=() disk
    for disk in root="$out/root.img" job="$out/job.img" "$@"; do
        drives+=(-drive "file=${disk#*=},format=raw,if=none,id=${disk%%=*},cache=writeback"
            -device "virtio-blk-pci,drive=${disk%%=*},serial=${disk%%=*}")
    done
    vm_choose_accel "$kernel" "$initrd" "$out"
    vm_accel=$vm_accel_chosen
    local accel=(-accel kvm -cpu host)
    # TCG runs the vCPUs in one thread, in turn: the guest kernel patches its
    # own code while it runs (static keys, with int3 while a patch is made),
    # and with a thread per vCPU another vCPU once ran a stale int3 and
    # panicked at boot ("Oops: int3" in sched_clock_cpu) on a loaded host.
    [ "$vm_accel" = kvm ] || accel=(-accel tcg,thread=single -cpu max)
    start=$SECONDS
    # qemu dies with this shell too (ctest's timeout kills the shell).
    setpriv --pdeathsig KILL -- qemu-system-x86_64 "${accel[@]}" -smp 4 -m 2048 -nographic -no-reboot \
        -kernel "$kernel" -initrd "$initrd" \
        -append "root=LABEL=cirrova-root rw console=ttyS0 panic=-1 systemd.show_status=1" \
        "${drives[@]}" -nic none -serial "file:$out/console.log" -monitor none -display none \
        </dev/null >"$out/qemu.log" 2>&1 &
    pid=$!
    local waited=0
    while kill -0 "$pid" 2>/dev/null; do
        if [ $waited -ge $((timeout * 10)) ]; then
            echo "vm: no power-off after $timeout s: qemu (pid $pid) killed" >&2
            kill "$pid"
            break
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    wait "$pid" 2>/dev/null || true
    vm_seconds=$((SECONDS - start))
    rm -f "$out/root.img"
    # The job disk's files, back out of the image without mounting it.
    mkdir -p "$out/job"
    debugfs -R "rdump / $out/job" "$out/job.img" >/dev/null 2>&1 && [ -f "$out/job/status" ] && status=0
    rm -f "$out/job.img"
    [ $status -eq 0 ] || { echo "vm: the job did not run to its end; the console's last lines:" >&2; tail -n 30 "$out/console.log" >&2; }
    return $status
}
