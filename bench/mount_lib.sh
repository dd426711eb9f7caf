# Mounting through the real drivers for the benchmarks; sourced by
# driver_bench.sh and driver_profile.sh.
#
# Everything happens in a private mount namespace: an overlay on
# libntfs-3g's libdir puts the built plugin into the driver's plugin
# directory there only, so nothing on the host changes. The caller sets
# PLUGIN and calls enter_namespace "$@" first thing: it re-executes the
# script inside a new namespace, then sets WORK (a scratch directory, removed
# at exit) and mounts the overlay.
#
# WORK is a tmpfs of SCRATCH_MIB (default 1024) MiB: images made there stay
# in memory. On disk, their pages would leave the page cache when the
# machine reclaims memory it deems cold, and reads of the image would then
# measure the disk instead of the drivers.

LIBDIR=
WORK=
MNT=
DRIVER_PID=
OVERLAY=
SCRATCH=

bench_fail() {
    echo "${0##*/}: $*" >&2
    exit 1
}

# 77 tells CTest the benchmark was skipped, not passed.
bench_skip() {
    echo "${0##*/}: skipped: $*" >&2
    exit 77
}

check_environment() {
    [ "$(id -u)" -eq 0 ] || bench_skip "needs root (it mounts FUSE file systems and an overlay)"
    [ -c /dev/fuse ] || bench_skip "needs /dev/fuse"
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || bench_skip "needs $tool"
    done
    [ -f "$PLUGIN" ] || bench_fail "$PLUGIN is missing: build first"
}

enter_namespace() {
    if [ -z "${CIRROVA_BENCH_NAMESPACE:-}" ]; then
        # Mounts made from here on vanish with the namespace.
        CIRROVA_BENCH_NAMESPACE=1 exec unshare -m --propagation private "$BASH" "$0" "$@"
    fi
    LIBDIR=$(pkg-config --variable=libdir libntfs-3g 2>/dev/null) ||
        LIBDIR=$(dirname "$(/usr/bin/ntfs-3g --help 2>&1 | sed -n 's/^Plugin path: //p')")
    [ -d "$LIBDIR" ] || bench_fail "cannot find libntfs-3g's libdir"
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/cirrova-bench.XXXXXX")
    MNT=$WORK/mnt
    trap bench_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    mount -t tmpfs -o "size=${SCRATCH_MIB:-1024}m,mode=0700" cirrova-bench "$WORK"
    SCRATCH=1
    mkdir "$MNT" "$WORK/layers"
    # The overlay's layers live on a tmpfs of this namespace.
    mount -t tmpfs -o size=16m cirrova-bench "$WORK/layers"
    mkdir -p "$WORK/layers/upper/ntfs-3g" "$WORK/layers/work"
    cp "$PLUGIN" "$WORK/layers/upper/ntfs-3g/ntfs-plugin-9000001a.so"
    mount -t overlay overlay \
        -o "lowerdir=$LIBDIR,upperdir=$WORK/layers/upper,workdir=$WORK/layers/work" "$LIBDIR"
    OVERLAY=1
    pin_cpus
}

is_mounted() {
    awk -v m="$MNT" '$5 == m { found = 1 } END { exit !found }' /proc/self/mountinfo
}

# With two CPUs or more, the driver runs on the last and this script, with
# the workloads it starts, on the one before it: fewer migrations, less
# noise from the rest of the machine.
DRIVER_CPU=
pin_cpus() {
    command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ] || return 0
    DRIVER_CPU=$(( $(nproc) - 1 ))
    taskset -cp $(( $(nproc) - 2 )) $$ >/dev/null
}

# mount_volume COMMAND... : starts the driver in the foreground (the caller
# passes the image, $MNT and options) and waits until the volume is mounted.
mount_volume() {
    local name=${1##*/}
    if [ -n "$DRIVER_CPU" ]; then set -- taskset -c "$DRIVER_CPU" "$@"; fi
    "$@" 2>>"$WORK/driver.log" &
    DRIVER_PID=$!
    local i
    for i in $(seq 6000); do
        is_mounted && return 0
        kill -0 "$DRIVER_PID" 2>/dev/null || {
            cat "$WORK/driver.log" >&2
            bench_fail "$name exited before mounting"
        }
        sleep 0.01
    done
    bench_fail "$name did not mount within a minute"
}

# CPU time the driver has used so far, in milliseconds (the scheduler's
# nanosecond count, summed over its threads).
driver_cpu_ms() {
    cat /proc/"$DRIVER_PID"/task/*/sched 2>/dev/null |
        awk '$1 == "se.sum_exec_runtime" { t += $3 } END { printf "%.6f\n", t }'
}

# Unmounts and waits for the driver to flush the volume and exit, so that
# the image can be mounted again.
unmount_volume() {
    [ -n "$DRIVER_PID" ] || return 0
    umount "$MNT" || bench_fail "cannot unmount $MNT"
    wait "$DRIVER_PID" || bench_fail "the driver exited with status $?"
    DRIVER_PID=
}

bench_cleanup() {
    local status=$?
    trap - EXIT INT TERM
    set +e # tear down as much as possible
    cd /
    if [ -n "$DRIVER_PID" ]; then
        is_mounted && { umount "$MNT" || umount -l "$MNT"; }
        for _ in $(seq 300); do kill -0 "$DRIVER_PID" 2>/dev/null || break; sleep 0.1; done
        kill "$DRIVER_PID" 2>/dev/null
        wait "$DRIVER_PID" 2>/dev/null
    fi
    # Processes started here map libraries through the overlay: detach it
    # lazily. The namespace ends with this script anyway.
    [ -n "$OVERLAY" ] && umount -l "$LIBDIR"
    [ -n "$WORK" ] && mountpoint -q "$WORK/layers" && umount -l "$WORK/layers"
    [ -n "$SCRATCH" ] && umount -l "$WORK"
    [ -n "$WORK" ] && rm -rf --one-file-system "$WORK"
    exit "$status"
}
