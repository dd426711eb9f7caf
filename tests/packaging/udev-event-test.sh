#!/usr/bin/env bash
# The udev rule at work in this machine's udev: `udevadm test` of an "add"
# event on a loop device holding each volume, with the rule (calling the
# built probe) as udev's only rule beside blkid's, in the sandbox (a private
# mount namespace, its own /dev and /run, so that nothing of the host's
# udev changes). The sample volume gets CIRROVA_PLACEHOLDERS=yes and the
# driver order ntfs,ntfs3; a plain volume "no" and no driver order; a
# volume whose $Extend record is torn "unknown" and the driver order; with
# the rule masked by /etc/udev/rules.d/70-cirrova.rules -> /dev/null,
# nothing.
# Usage: udev-event-test.sh RULES_FILE PROBE SAMPLE_TOOL
# Exits 77 (skipped) without root, the sandbox, udevadm or mkntfs.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

HERE=$(dirname "$(realpath "$0")")
SANDBOX=$HERE/../../scripts/sandbox/cirrova-sandbox
RULES=$(realpath "$1")
PROBE=$(realpath "$2")
SAMPLE=$(realpath "$3")

if [ "${CIRROVA_UDEV_EVENT_INSIDE:-}" != 1 ]; then
    for tool in udevadm mkntfs losetup; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    [ -d /etc/udev/rules.d ] || skip "no /etc/udev/rules.d: udev is not installed"
    CIRROVA_UDEV_EVENT_INSIDE=1 exec "$SANDBOX" run -- bash "$0" "$@"
fi

S=$CIRROVA_SANDBOX
mkdir -p "$S/rules" "$S/etc-rules"
# blkid's part of 60-persistent-storage, for the sandbox's loop devices only.
echo "SUBSYSTEM==\"block\", KERNEL==\"loop[0-9]*\", ATTR{loop/backing_file}==\"$S/*\", IMPORT{builtin}=\"blkid\"" \
    >"$S/rules/60-blkid.rules"
# The rule as installed, but calling the built probe in place of the
# installed one, which it names by its path (udev would look a bare name up
# in /usr/lib/udev only).
grep -q '^IMPORT{program}="/[^" ]*/cirrova-probe \$devnode"$' "$RULES" ||
    fail "$RULES does not run cirrova-probe by its path"
sed "s|^IMPORT{program}=\"/[^\" ]*/cirrova-probe |IMPORT{program}=\"$PROBE |" "$RULES" >"$S/rules/70-cirrova.rules"

# The volumes.
"$SAMPLE" "$S/sample.img" >/dev/null
truncate -s 64M "$S/plain.img" "$S/torn.img"
mkntfs -F -Q -q "$S/plain.img" 2>/dev/null
mkntfs -F -Q -q "$S/torn.img" 2>/dev/null
le() { od -An -tu"$2" -j "$1" -N "$2" "$S/torn.img" | tr -d ' '; }
cluster=$(($(le 11 2) * $(le 13 1)))
extend=$(($(le 48 8) * cluster + 11 * 1024))
# The last two bytes of the record's first sector no longer match its update sequence.
printf '\xee\xee' | dd of="$S/torn.img" bs=1 seek=$((extend + 510)) conv=notrunc status=none

# udevadm test of an add event of DEVICE, with the rule directory RULES_DIR
# and /etc/udev/rules.d from ETC_DIR, in a /dev and /run of its own: the
# properties it would record.
event() {
    local dev=$1 rules=$2 etc=$3 number
    number=$(cat "/sys/class/block/${dev##*/}/dev")
    unshare --mount --propagation private bash -c '
        set -e
        mount -t tmpfs sandbox-dev /dev
        mknod -m 0600 "$1" b "${2%:*}" "${2#*:}"
        mknod -m 0666 /dev/null c 1 3
        mount -t tmpfs sandbox-run /run
        for d in /usr/lib/udev/rules.d /lib/udev/rules.d; do
            [ -d "$d" ] && mount --bind "$3" "$d"
        done
        mount --bind "$4" /etc/udev/rules.d
        udevadm test --action=add "/sys/class/block/${1##*/}" 2>&1' - \
        "$dev" "$number" "$rules" "$etc"
}

check() {
    local what=$1 image=$2 etc=$3 placeholders=$4 drivers=$5 dev out got
    dev=$("$SANDBOX" attach "$S/$image")
    out=$(event "$dev" "$S/rules" "$etc") || { "$SANDBOX" detach "$dev"; fail "udevadm test failed on $image"; }
    "$SANDBOX" detach "$dev"
    # udevadm 257 runs no program in its test mode, so that the probe's
    # answer cannot be seen there (the VM test sees it in a real udev).
    if grep -q 'Running in test mode, skipping execution' <<<"$out"; then
        skip "udevadm $(udevadm --version) runs no program in test mode"
    fi
    # udevadm 252 prints the properties at the start of the line, 257 under
    # "Properties:", indented.
    out=$(sed 's/^[[:space:]]*//' <<<"$out")
    grep -qx 'ID_FS_TYPE=ntfs' <<<"$out" || fail "$image: blkid did not find NTFS:"$'\n'"$out"
    got=$(sed -n 's/^CIRROVA_PLACEHOLDERS=//p' <<<"$out")
    [ "$got" = "$placeholders" ] || fail "$image: CIRROVA_PLACEHOLDERS=$got, not $placeholders"
    got=$(sed -n 's/^UDISKS_MOUNT_OPTIONS_NTFS_DRIVERS=//p' <<<"$out")
    [ "$got" = "$drivers" ] || fail "$image: UDISKS_MOUNT_OPTIONS_NTFS_DRIVERS=$got, not $drivers"
    echo "$what: CIRROVA_PLACEHOLDERS=${placeholders:-(none)}, UDISKS_MOUNT_OPTIONS_NTFS_DRIVERS=${drivers:-(none)}"
}

check "the sample volume" sample.img "$S/etc-rules" yes ntfs,ntfs3
check "a plain volume" plain.img "$S/etc-rules" no ""
check "a torn \$Extend record" torn.img "$S/etc-rules" unknown ntfs,ntfs3
# Masked as the README says: nothing is set.
mkdir -p "$S/etc-masked"
ln -s /dev/null "$S/etc-masked/70-cirrova.rules"
check "the sample volume, the rule masked" sample.img "$S/etc-masked" "" ""
echo "the rule sets the driver order for yes and unknown, not for no, and not when masked"
