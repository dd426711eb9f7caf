#!/usr/bin/env bash
# A desktop's Debian booted in QEMU with the package installed: what udisks
# does with the sample volume and a plain NTFS volume, as uid 1000 asks
# (guest/desktop.sh says what is checked). Prints the guest's log and how
# long the leg took.
#   vm-test.sh RELEASE DEB SOURCE_DIR WORK_DIR [VM_APPEARANCE]
# RELEASE is trixie (Debian 13) or bookworm (Debian 12 with the backports
# kernel). The VM's root is /var/tmp/cirrova-roots/RELEASE-amd64-vm (or
# $CIRROVA_ROOTS/...), made once by scripts/roots/debian-root vm and kept;
# each run boots a fresh image of it. RELEASE trixie-ntfs is Debian 13 with
# its backports kernel (7.2 or later, with the read-write ntfs driver), in
# the root trixie-amd64-vm-bpo made from trixie-amd64-vm, and runs
# guest/kernel-ntfs.sh on the sample instead. With VM_APPEARANCE
# (tests/matrix/vm/vm_appearance), the GNOME Files extension of SOURCE_DIR is
# checked on ntfs3 there too (guest/nautilus-ntfs3.py). Exit 77 where qemu cannot run.
set -euo pipefail

RELEASE=$1
DEB=$2
SOURCE=$3
WORK=$4
VM_APPEARANCE=${5:-}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOTS=${CIRROVA_ROOTS:-/var/tmp/cirrova-roots}
start=$SECONDS
# shellcheck source=../../../scripts/vm/boot.sh
. "$HERE/../../../scripts/vm/boot.sh"

# The VMs bring their own release and kernel: a leg in a root of another
# release or architecture (tests/matrix/chroot/arch-tests) would only boot them again.
if [ -n "${CIRROVA_LEG:-}" ]; then
    echo "SKIP: the VM tests run once, on the host; this is the $CIRROVA_LEG leg's root"
    exit 77
fi
missing=$(vm_missing)
[ -z "$missing" ] || { echo "SKIP: $missing"; exit 77; }
if [ "$(dpkg --print-architecture)" != amd64 ]; then
    echo "SKIP: the VM's root is amd64, and this system's packages are $(dpkg --print-architecture)"
    exit 77
fi
[ -f "$DEB" ] || { echo "vm-test: no package $DEB" >&2; exit 1; }

job=desktop.sh
case $RELEASE in
trixie) make_args=(--release trixie) ;;
bookworm) make_args=(--release bookworm --backports) ;;
trixie-ntfs) job=kernel-ntfs.sh ;;
*) echo "vm-test: RELEASE is trixie, bookworm or trixie-ntfs" >&2; exit 2 ;;
esac
# shellcheck source=../../../scripts/vm/make-root.sh
. "$HERE/../../../scripts/vm/make-root.sh"
if [ "$RELEASE" = trixie-ntfs ]; then
    vm_make_backports_root "$ROOTS" trixie "$SOURCE" || exit 1
else
    vm_make_root "$ROOTS" "$RELEASE" "$SOURCE" "${make_args[@]}" || exit 1
fi
root=$vm_root_dir

rm -rf "$WORK"
mkdir -p "$WORK/job"
cp "$HERE/guest/$job" "$WORK/job/job"
cp "$DEB" "$WORK/job/cirrova.deb"
[ ! -f "$HERE/guest/status-ntfs3.sh" ] || cp "$HERE/guest/status-ntfs3.sh" "$WORK/job/"
extension=$SOURCE/desktop/nautilus/cirrova-nautilus.py
if [ -n "$VM_APPEARANCE" ] && [ -f "$extension" ]; then
    cp "$HERE/guest/nautilus-ntfs3.py" "$extension" "$VM_APPEARANCE" "$WORK/job/"
fi

# The volumes: the package's own sample, with default arguments, twice (one
# is written to through ntfs3), and a plain NTFS volume with one file.
dpkg-deb -x "$DEB" "$WORK/unpacked"
"$WORK/unpacked/usr/bin/cirrova-sample" "$WORK/sample.img" >/dev/null
cp --sparse=always "$WORK/sample.img" "$WORK/damage.img"
truncate -s 64M "$WORK/plain.img"
mkntfs -F -Q -q -L plain "$WORK/plain.img" >/dev/null 2>&1
echo "a plain file" >"$WORK/plain.txt"
ntfscp -q "$WORK/plain.img" "$WORK/plain.txt" plain.txt

status=0
vm_boot "$root" "$WORK/job" "$WORK/out" "${CIRROVA_VM_TIMEOUT:-900}" \
    sample="$WORK/sample.img" plain="$WORK/plain.img" damage="$WORK/damage.img" || status=1
cat "$WORK/out/job/log" 2>/dev/null || true
echo "vm: $RELEASE under $vm_accel: boot, checks and power-off $vm_seconds s; whole test $((SECONDS - start)) s"
[ $status -eq 0 ] || exit 1
exit "$(cat "$WORK/out/job/status")"
