#!/bin/bash
# Runs as root in the VM (cirrova-job.service), with the job disk's directory
# as argument, holding cirrova.deb and, if the tree has them, status-ntfs3.sh
# and the GNOME Files extension's check (nautilus-ntfs3.py,
# cirrova-nautilus.py and vm_appearance).
# Three disks: virtio-sample (cirrova-sample's volume), virtio-plain (an NTFS
# volume holding one plain file) and virtio-damage (a second sample, which
# the damaged-folder case writes to). Each check mounts as uid 1000 through
# `udisksctl mount`, as a file manager asks; polkit is given a rule that lets
# that user do what udisks offers (there is no login session to be active).
# With udisks 2.10 and later (Debian 13) it checks the package's rule and the
# ways to change what it does; with udisks 2.9 (Debian 12), which reads no
# driver order, what udisks does and what a blacklist of ntfs3 does.
# Prints "ok - ..." or "FAIL - ...", and "fact: ..." for what it measured;
# exits 1 if any check failed.
set -uo pipefail
JOB=$1
USER_NAME=user
SAMPLE=/dev/disk/by-id/virtio-sample
PLAIN=/dev/disk/by-id/virtio-plain
DAMAGE=/dev/disk/by-id/virtio-damage
ONLINE_ONLY=OneDrive/online-only.docx
ONLINE_ONLY_SIZE=49152
failed=0
passed=0

check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok - $what"
        passed=$((passed + 1))
    else
        echo "FAIL - $what"
        failed=$((failed + 1))
    fi
}
fact() { echo "fact: $*"; }
as_user() { runuser -u "$USER_NAME" -- "$@"; }

# Makes udev see the disks anew, as at a plug-in, and says what the rule
# told udisks of the sample. With --reload, udev first reads its rules
# again, as the README says to do after masking the rule (udevd notices a
# changed rule file by itself, but not always before a trigger that follows
# at once); installing or removing the package does that itself. The
# uevents reach udisksd before the settle returns; a call to it after them
# is answered once it has read them.
replug() {
    [ "${1:-}" != --reload ] || udevadm control --reload
    udevadm trigger --property-match=ID_FS_TYPE=ntfs --action=change
    udevadm settle
    udisksctl info -b "$SAMPLE" >/dev/null
    fact "udev of the sample: $(udevadm info -q property "$(realpath "$SAMPLE")" |
        grep -E '^(CIRROVA_|UDISKS_MOUNT_OPTIONS_)' | tr '\n' ' ')"
}

# The GNOME Files extension's command line on the sample mounted at
# $mount_dir through ntfs3 (nautilus-ntfs3.py), where the job has it.
nautilus_on_ntfs3() {
    [ -f "$JOB/nautilus-ntfs3.py" ] || return 0
    if [ ! -x /usr/bin/python3 ]; then
        check "python3 for the GNOME Files extension's check (the VM root lacks it)" false
        return
    fi
    local out status
    out=$(as_user env PATH="/opt/cirrova-unpacked/usr/bin:$PATH" /usr/bin/python3 \
        "$JOB/nautilus-ntfs3.py" "$mount_dir" "$JOB/cirrova-nautilus.py" "$JOB/vm_appearance" 2>&1)
    status=$?
    printf '%s\n' "$out" | sed 's/^/  nautilus-ntfs3.py: /'
    check "the GNOME Files extension shows the sample's states through ntfs3" is "$status" 0
}

# The driver a disk is on once mounted: mount_dir, mount_type, mount_options.
mount_disk() {
    local disk=$1 out
    out=$(as_user udisksctl mount --no-user-interaction -b "$disk" 2>&1)
    fact "udisksctl mount -b ${disk##*/}: exit $?: $out"
    mount_dir=$(findmnt -n -o TARGET --source "$(realpath "$disk")" | head -n 1)
    mount_type=$(findmnt -n -o FSTYPE --source "$(realpath "$disk")" | head -n 1)
    mount_options=$(findmnt -n -o OPTIONS --source "$(realpath "$disk")" | head -n 1)
    fact "${disk##*/}: FSTYPE ${mount_type:-none}, OPTIONS ${mount_options:-none}, at ${mount_dir:-nowhere}"
}

# The processes that hold the device file $1 open.
holders() {
    find /proc/[0-9]*/fd -maxdepth 1 -lname "$1" 2>/dev/null | sed 's|/fd/.*||' | sort -u
}

# Unmounts as the user did, and waits for the processes that held the disk
# (ntfs-3g, which ends after the unmount) to end.
unmount_disk() {
    local dev proc
    dev=$(realpath "$1")
    local held
    mapfile -t held < <(holders "$dev")
    as_user udisksctl unmount --no-user-interaction -b "$1" >/dev/null ||
        echo "udisksctl unmount -b $1 failed" >&2
    for proc in "${held[@]}"; do
        while [ -e "$proc" ]; do sleep 0.1; done
    done
}

# The 32-bit attributes of $1 in hex (getfattr gives their little-endian bytes).
attrib() {
    local bytes
    bytes=$(getfattr -h -n system.ntfs_attrib -e hex "$1" 2>/dev/null | sed -n 's/^system.ntfs_attrib=0x//p')
    [ ${#bytes} -eq 8 ] || { echo "unreadable"; return; }
    echo "0x${bytes:6:2}${bytes:4:2}${bytes:2:2}${bytes:0:2}"
}

is() { [ "$1" = "$2" ]; }
contains() { [[ $1 == *"$2"* ]]; }

echo "=== the system"
fact "kernel $(uname -r); $(. /etc/os-release && echo "$PRETTY_NAME")"
udisks=$(dpkg-query -W -f='${Version}' udisks2)
fact "udisks2 $udisks, ntfs-3g $(dpkg-query -W -f='${Version}' ntfs-3g)"
cat >/etc/polkit-1/rules.d/50-cirrova-vm.rules <<EOF
polkit.addRule(function (action, subject) {
    if (action.id.indexOf("org.freedesktop.udisks2.") == 0 && subject.user == "$USER_NAME")
        return polkit.Result.YES;
});
EOF
DEBIAN_FRONTEND=noninteractive dpkg -i "$JOB/cirrova.deb" >/dev/null || { echo "FAIL - dpkg -i cirrova.deb"; exit 1; }
# The tools, kept for when the package is removed.
dpkg-deb -x "$JOB/cirrova.deb" /opt/cirrova-unpacked
rule=$(dpkg -L cirrova | grep '/rules\.d/' | head -n 1)
fact "the package's udev rule: ${rule:-none}"
replug

# udisks 2.10 and later: the rule's driver order, and the ways to change it.
udisks_with_driver_order() {
    echo "=== the package installed: the sample to ntfs-3g, a plain volume to ntfs3"
    mount_disk "$SAMPLE"
    check "the sample is mounted by ntfs-3g (fuseblk)" is "$mount_type" fuseblk
    out=$(cd "$mount_dir" && as_user cat "$ONLINE_ONLY" 2>&1 >/dev/null)
    status=$?
    fact "cat $ONLINE_ONLY: exit $status: $out"
    check "cat of the online-only file fails with EREMOTE" contains "$out" "Object is remote"
    unmount_disk "$SAMPLE"
    mount_disk "$PLAIN"
    check "the plain volume is mounted by ntfs3" is "$mount_type" ntfs3
    unmount_disk "$PLAIN"

    echo "=== the rule masked in /etc/udev/rules.d: the sample to ntfs3"
    if [ -n "$rule" ]; then
        ln -s /dev/null "/etc/udev/rules.d/${rule##*/}"
        replug --reload
    fi
    mount_disk "$SAMPLE"
    check "with the rule masked, the sample is mounted by ntfs3" is "$mount_type" ntfs3
    unmount_disk "$SAMPLE"
    if [ -n "$rule" ]; then
        rm "/etc/udev/rules.d/${rule##*/}"
        replug --reload
    fi

    echo "=== udisks' ntfs_drivers=ntfs,ntfs3: the plain volume to ntfs-3g"
    printf '[defaults]\nntfs_drivers=ntfs,ntfs3\n' >/etc/udisks2/mount_options.conf
    mount_disk "$PLAIN"
    check "with ntfs_drivers=ntfs,ntfs3, the plain volume is mounted by ntfs-3g (fuseblk)" \
        is "$mount_type" fuseblk
    unmount_disk "$PLAIN"
    rm /etc/udisks2/mount_options.conf

    echo "=== the package removed: the sample to ntfs3, online-only files as zeros"
    DEBIAN_FRONTEND=noninteractive dpkg -r cirrova >/dev/null
    replug
    mount_disk "$SAMPLE"
    check "with the package removed, the sample is mounted by ntfs3" is "$mount_type" ntfs3
    if [ "$mount_type" = ntfs3 ]; then
        (cd "$mount_dir" && as_user cat "$ONLINE_ONLY") >/tmp/online-only 2>/tmp/cat.err
        status=$?
        size=$(stat -c %s /tmp/online-only)
        nonzero=$(tr -d '\0' </tmp/online-only | wc -c)
        fact "cat $ONLINE_ONLY: exit $status, $size bytes, $nonzero of them not zero: $(cat /tmp/cat.err)"
        check "cat of the online-only file exits 0" is "$status" 0
        check "it gives $ONLINE_ONLY_SIZE bytes, all zero" is "$size/$nonzero" "$ONLINE_ONLY_SIZE/0"
        (cd "$mount_dir" && as_user cp "$ONLINE_ONLY" /tmp/copy.docx)
        status=$?
        fact "cp $ONLINE_ONLY: exit $status, $(stat -c %s /tmp/copy.docx 2>/dev/null) bytes"
        check "cp of the online-only file exits 0" is "$status" 0
        nautilus_on_ntfs3
        if [ -f "$JOB/status-ntfs3.sh" ]; then
            out=$(as_user env PATH="/opt/cirrova-unpacked/usr/bin:$PATH" \
                bash "$JOB/status-ntfs3.sh" "$mount_dir" 2>&1)
            status=$?
            printf '%s\n' "$out" | sed 's/^/  status-ntfs3.sh: /'
            check "status-ntfs3.sh passes on the sample through ntfs3" is "$status" 0
        fi
    fi
    unmount_disk "$SAMPLE"

    echo "=== a folder made through ntfs3 in a placeholder folder, then through ntfs-3g"
    mount_disk "$DAMAGE"
    if [ "$mount_type" = ntfs3 ]; then
        (cd "$mount_dir" && as_user mkdir OneDrive/newdir && as_user sh -c 'echo inside >OneDrive/newdir/file.txt')
        fact "mkdir OneDrive/newdir and a file in it through ntfs3: exit $?"
        fact "through ntfs3, OneDrive/newdir: $(cd "$mount_dir" && stat -c %F OneDrive/newdir), system.ntfs_attrib $(cd "$mount_dir" && attrib OneDrive/newdir)"
    fi
    unmount_disk "$DAMAGE"
    DEBIAN_FRONTEND=noninteractive dpkg -i "$JOB/cirrova.deb" >/dev/null
    replug
    mount_disk "$DAMAGE"
    check "with the package back, the written sample is mounted by ntfs-3g (fuseblk)" is "$mount_type" fuseblk
    if [ "$mount_type" = fuseblk ]; then
        kind=$(cd "$mount_dir" && stat -c %F OneDrive/newdir 2>&1)
        target=$(cd "$mount_dir" && readlink OneDrive/newdir 2>&1)
        inside=$(cd "$mount_dir" && as_user cat OneDrive/newdir/file.txt 2>&1)
        status=$?
        fact "through ntfs-3g, OneDrive/newdir: $kind, to '$target'"
        fact "cat OneDrive/newdir/file.txt: exit $status: $inside"
        check "the folder made through ntfs3 shows as a symbolic link" is "$kind" "symbolic link"
        check "to 'unsupported reparse tag 0x00000000'" is "$target" "unsupported reparse tag 0x00000000"
        check "the file made in it cannot be reached" is "$([ $status -ne 0 ] && echo unreachable)" unreachable
    fi
    unmount_disk "$DAMAGE"

}

# udisks 2.9 (Debian 12) reads no driver order: what it does on a kernel
# with ntfs3 (Debian 12's backports kernel), and with ntfs3 blacklisted.
udisks_without_driver_order() {
    echo "=== udisks $udisks: the rule's driver order is not read"
    mount_disk "$SAMPLE"
    check "the sample is mounted by ntfs3, the package's rule notwithstanding" is "$mount_type" ntfs3
    [ "$mount_type" != ntfs3 ] || nautilus_on_ntfs3
    unmount_disk "$SAMPLE"
    mount_disk "$PLAIN"
    check "the plain volume is mounted by ntfs3" is "$mount_type" ntfs3
    unmount_disk "$PLAIN"
    printf '[defaults]\nntfs_drivers=ntfs,ntfs3\n' >/etc/udisks2/mount_options.conf
    mount_disk "$SAMPLE"
    check "with ntfs_drivers=ntfs,ntfs3 too" is "$mount_type" ntfs3
    unmount_disk "$SAMPLE"
    rm /etc/udisks2/mount_options.conf

    echo "=== ntfs3 blacklisted (modprobe.d) and unloaded"
    echo "blacklist ntfs3" >/etc/modprobe.d/cirrova-vm.conf
    rmmod ntfs3
    mount_disk "$SAMPLE"
    check "with ntfs3 blacklisted, the sample is mounted by ntfs-3g (fuseblk)" is "$mount_type" fuseblk
    if [ "$mount_type" = fuseblk ]; then
        out=$(cd "$mount_dir" && as_user cat "$ONLINE_ONLY" 2>&1 >/dev/null)
        fact "cat $ONLINE_ONLY: exit $?: $out"
        check "cat of the online-only file fails with EREMOTE" contains "$out" "Object is remote"
    fi
    unmount_disk "$SAMPLE"
    rm /etc/modprobe.d/cirrova-vm.conf
}

if dpkg --compare-versions "$udisks" ge 2.10; then
    udisks_with_driver_order
else
    udisks_without_driver_order
fi

# A plain `mount DEVICE DIR`, as root: util-linux picks the type, which is
# its choice, not ours: reported, not checked.
echo "=== mount without -t ($(mount --version | head -n 1))"
mkdir -p /mnt/without-type
if out=$(mount "$SAMPLE" /mnt/without-type 2>&1); then
    fact "mount of the sample without -t: $(findmnt -n -o FSTYPE /mnt/without-type)"
    umount /mnt/without-type
else
    fact "mount of the sample without -t failed: $out"
fi

echo "vm checks: $passed ok, $failed failed"
[ $failed -eq 0 ]
