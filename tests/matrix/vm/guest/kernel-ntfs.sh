#!/bin/bash
# Runs as root in the VM (cirrova-job.service) booted on a kernel with the
# read-write ntfs driver (Debian 13 with its backports kernel, 7.2 or later),
# with the job disk's directory as argument, holding cirrova.deb and the
# GNOME Files extension's check (nautilus-ntfs3.py, cirrova-nautilus.py and
# vm_appearance). One disk: virtio-sample (cirrova-sample's volume), which
# the last checks write to.
# - `udisksctl mount` as uid 1000 reaches ntfs-3g with the plugin (the type
#   "ntfs" goes through ntfs-3g's mount.ntfs): the online-only file is
#   refused with "Object is remote";
# - the kernel's driver forced (mount -i -t ntfs): cirrova-status classifies
#   every entry as cirrova-sample --list says, in the terms of a driver
#   without reparse tags, warns first of the zeros and counts them at the
#   end, exits 3; the extension gives every entry the state cirrova-status
#   reports;
# - a write through that driver into the online-only file keeps it online-
#   only with blocks on the disk: the report through ntfs-3g then names it.
# Prints "ok - ...", "FAIL - ..." and "fact: ..."; exits 1 if any check
# failed, 77 when the kernel has no read-write ntfs driver.
set -uo pipefail
JOB=$1
USER_NAME=user
SAMPLE=/dev/disk/by-id/virtio-sample
ONLINE_ONLY=OneDrive/online-only.docx
ONLINE_ONLY_SIZE=49152
KERNEL_MNT=/mnt/kernel-ntfs
TOOLS=/opt/cirrova-unpacked/usr/bin
WARNING="mounted by the kernel's ntfs driver (Linux 7.2 and later), which serves online-only files as zeros"
WITH_DATA="$ONLINE_ONLY: an online-only file that holds data on the disk"
failed=0
passed=0
work=$(mktemp -d)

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
as_user() { runuser -u "$USER_NAME" -- env PATH="$TOOLS:$PATH" "$@"; }
is() { [ "$1" = "$2" ] || { echo "  got: $1" >&2; echo "  expected: $2" >&2; false; }; }
holds() { grep -qF -- "$2" "$1" || { echo "  not in $1: $2" >&2; sed 's/^/  | /' "$1" >&2; false; }; }
contains() { [[ $1 == *"$2"* ]]; }
lacks() { ! grep -qF -- "$2" "$1" || { echo "  in $1: $2" >&2; false; }; }

# The driver a disk is on once mounted through udisks, as uid 1000 asks:
# mount_dir and mount_type.
mount_disk() {
    local out
    out=$(runuser -u "$USER_NAME" -- udisksctl mount --no-user-interaction -b "$SAMPLE" 2>&1)
    fact "udisksctl mount: exit $?: $out"
    mount_dir=$(findmnt -n -o TARGET --source "$(realpath "$SAMPLE")" | head -n 1)
    mount_type=$(findmnt -n -o FSTYPE --source "$(realpath "$SAMPLE")" | head -n 1)
    fact "FSTYPE ${mount_type:-none}, OPTIONS $(findmnt -n -o OPTIONS --source "$(realpath "$SAMPLE")" | head -n 1)"
}

# Unmounts as the user did, and waits for ntfs-3g, which ends after it.
unmount_disk() {
    local dev proc held
    dev=$(realpath "$SAMPLE")
    mapfile -t held < <(find /proc/[0-9]*/fd -maxdepth 1 -lname "$dev" 2>/dev/null | sed 's|/fd/.*||' | sort -u)
    runuser -u "$USER_NAME" -- udisksctl unmount --no-user-interaction -b "$SAMPLE" >/dev/null ||
        echo "udisksctl unmount failed" >&2
    for proc in "${held[@]}"; do
        while [ -e "$proc" ]; do sleep 0.1; done
    done
}

echo "=== the system"
fact "kernel $(uname -r); $(. /etc/os-release && echo "$PRETTY_NAME")"
description=$(modinfo -F description ntfs 2>/dev/null)
fact "module ntfs: ${description:-none}; ntfs3: $(modinfo -F description ntfs3 2>/dev/null || echo none)"
if [ "$description" != "NTFS read-write filesystem driver" ]; then
    echo "SKIP: kernel $(uname -r) has no read-write ntfs driver (module ntfs: ${description:-none})"
    exit 77
fi
cat >/etc/polkit-1/rules.d/50-cirrova-vm.rules <<EOF
polkit.addRule(function (action, subject) {
    if (action.id.indexOf("org.freedesktop.udisks2.") == 0 && subject.user == "$USER_NAME")
        return polkit.Result.YES;
});
EOF
# udisksd asks for polkit's authority once, as it starts: started beside
# polkitd at boot, it may have found none on a loaded host (then every call
# as uid 1000 is refused, "polkit authority not available"). It is started
# again once polkitd runs.
systemctl start polkit.service && systemctl restart udisks2.service ||
    { echo "FAIL - polkit and udisks2 could not be started"; exit 1; }
DEBIAN_FRONTEND=noninteractive dpkg -i "$JOB/cirrova.deb" >/dev/null || { echo "FAIL - dpkg -i cirrova.deb"; exit 1; }
dpkg-deb -x "$JOB/cirrova.deb" /opt/cirrova-unpacked
udevadm trigger --property-match=ID_FS_TYPE=ntfs --action=change
udevadm settle

echo "=== udisksctl mount: ntfs-3g with the plugin"
mount_disk
check "the sample is mounted by ntfs-3g (fuseblk)" is "$mount_type" fuseblk
if [ "$mount_type" = fuseblk ]; then
    out=$(cd "$mount_dir" && as_user cat "$ONLINE_ONLY" 2>&1 >/dev/null)
    fact "cat $ONLINE_ONLY: exit $?: $out"
    check "cat of the online-only file fails with EREMOTE" contains "$out" "Object is remote"
fi
unmount_disk

echo "=== mount -i -t ntfs: the kernel's driver"
mkdir -p "$KERNEL_MNT"
mount -i -t ntfs "$SAMPLE" "$KERNEL_MNT"
fact "mount -i -t ntfs: exit $?: $(findmnt -n -o FSTYPE,OPTIONS "$KERNEL_MNT")"
check "the sample is mounted by the kernel's ntfs" is "$(findmnt -n -o FSTYPE "$KERNEL_MNT")" ntfs
fact "statfs f_type $(stat -f -c %t "$KERNEL_MNT"); ntfs in /proc/filesystems: $(grep -cw ntfs /proc/filesystems)"
cd "$KERNEL_MNT" || exit 1

# What a driver without reparse tags makes of the sample: a local
# placeholder is 'reparse', a placeholder folder 'reparse-dir'.
"$TOOLS/cirrova-sample" --list >"$work/sample"
{
    echo "plain-dir - ."
    while read -r _ _ _ _ _ state pin path; do
        case $state in
        cloud-dir) state=reparse-dir ;;
        local) state=reparse ;;
        esac
        echo "$state $pin .$path"
    done <"$work/sample"
} | sort >"$work/expected"
count() { awk -v s="$1" '$6 == s { n++ } END { print n + 0 }' "$work/sample"; }
bytes() { awk -v s="$1" '$6 == s { b += $4 } END { print b + 0 }' "$work/sample"; }
kib() { awk -v b="$1" 'BEGIN { printf "%.1f KiB", b / 1024 }'; }
online=$(count online-only) online_bytes=$(bytes online-only)
partial=$(count partial) partial_bytes=$(bytes partial)
fact "online-only files through the kernel's ntfs: $(stat -c '%n %s bytes %b blocks' OneDrive/online-only.docx OneDrive/Documents/unpinned.pdf | tr '\n' ';')"

as_user cirrova-status -r . >"$work/table" 2>"$work/stderr"
check "cirrova-status exits 3 (files that read as zeros)" is "$?" 3
awk 'NR > 1 && $0 == "" { exit } NR > 1' "$work/table" | while IFS= read -r row; do
    state=${row:0:12} pin=${row:13:8}
    echo "${state%% *} ${pin%% *} ${row:36}"
done | sort >"$work/got"
check "every entry as cirrova-sample --list says, without reparse tags" \
    diff -u "$work/expected" "$work/got"
first=$(head -n 1 "$work/stderr")
check "the warning comes first" is "${first%%: reading*}" "cirrova-status: .: $WARNING"
check "the warning is said once" is "$(grep -c "serves online-only files as zeros" "$work/stderr")" 1
check "the old driver is not named" lacks "$work/stderr" "old read-only"
check "the summary counts what reads as zeros" holds "$work/stderr" \
    "cirrova-status: through the kernel's ntfs driver, $online online-only files ($(kib "$online_bytes")) and $partial partial file ($(kib "$partial_bytes")) read as zeros"
check "the summary gives the command that lists them" holds "$work/stderr" \
    "list them with: cirrova-status -r --list online-only,partial ."
check "the table's totals say it" holds "$work/table" \
    "As zeros:      $(kib "$online_bytes") ($online_bytes bytes) in $online online-only files that the kernel's ntfs reads as zeros"
check "what it cannot tell of folders is said" holds "$work/stderr" \
    "the reparse-point flag (reparse-dir): placeholder folders"
check "no sound placeholder is said to hold data" lacks "$work/stderr" "holds data"
as_user cirrova-status -r --json . >"$work/json" 2>/dev/null
check "--json exits 3" is "$?" 3
check "--json gives every entry as the kernel's ntfs's" \
    is "$(grep -c '"driver": "ntfs"}' "$work/json")" "$(wc -l <"$work/expected")"
as_user cirrova-status -r --list online-only -0 . >"$work/list" 2>/dev/null
while IFS= read -r -d '' file; do
    check "$file reads as $(stat -c %s "$file") zero bytes, exit 0" \
        cmp -s -n "$(stat -c %s "$file")" "$file" /dev/zero
done <"$work/list"

if [ -f "$JOB/nautilus-ntfs3.py" ]; then
    out=$(as_user /usr/bin/python3 "$JOB/nautilus-ntfs3.py" "$KERNEL_MNT" \
        "$JOB/cirrova-nautilus.py" "$JOB/vm_appearance" ntfs 2>&1)
    status=$?
    printf '%s\n' "$out" | sed 's/^/  nautilus-ntfs3.py: /'
    check "the GNOME Files extension shows the states cirrova-status reports" is "$status" 0
fi

echo "=== a write into the online-only file through the kernel's ntfs"
before=$(stat -c '%s bytes, %b blocks' "$ONLINE_ONLY")
echo x >>"$ONLINE_ONLY"
fact "echo x >> $ONLINE_ONLY: exit $?; $before before, $(stat -c '%s bytes, %b blocks' "$ONLINE_ONLY") after"
as_user cirrova-status --json "$ONLINE_ONLY" >"$work/written" 2>"$work/written-stderr"
check "it is still online-only" holds "$work/written" "\"state\": \"online-only\""
check "and said to hold data, through the kernel's ntfs" holds "$work/written-stderr" "$WITH_DATA"
# A folder made in a placeholder folder is a plain one, with no reparse-point
# flag (ntfs3 gives it the flag and no reparse point: a damaged folder).
if mkdir OneDrive/kernel-newdir; then
    as_user cirrova-status --json OneDrive/kernel-newdir >"$work/newdir" 2>/dev/null
    fact "mkdir in a placeholder folder: $(grep -o '"state": .*' "$work/newdir")"
    check "a folder made in a placeholder folder is plain-dir" holds "$work/newdir" \
        "{\"path\": \"OneDrive/kernel-newdir\", \"state\": \"plain-dir\""
    rmdir OneDrive/kernel-newdir
else
    check "mkdir in a placeholder folder through the kernel's ntfs" false
fi
cd / && umount "$KERNEL_MNT"

echo "=== then through ntfs-3g with the plugin"
mount_disk
check "the written sample is mounted by ntfs-3g (fuseblk)" is "$mount_type" fuseblk
if [ "$mount_type" = fuseblk ]; then
    (cd "$mount_dir" && as_user cirrova-status -r .) >"$work/after" 2>"$work/after-stderr"
    fact "cirrova-status -r through ntfs-3g: exit $?"
    check "the report names the online-only file that holds data" holds "$work/after-stderr" \
        "cirrova-status: ./$WITH_DATA"
    check "and counts it at the end" holds "$work/after-stderr" \
        "cirrova-status: 1 online-only file ($(kib $((ONLINE_ONLY_SIZE + 2)))) holds data on the disk"
    check "the table's totals count it" holds "$work/after" \
        "With data:     1 online-only file that holds data on the disk"
    out=$(cd "$mount_dir" && as_user cat "$ONLINE_ONLY" 2>&1 >/dev/null)
    fact "cat $ONLINE_ONLY: exit $?: $out"
    check "ntfs-3g still refuses it with EREMOTE" contains "$out" "Object is remote"
fi
unmount_disk

echo "vm checks: $passed ok, $failed failed"
[ $failed -eq 0 ]
