#!/usr/bin/env bash
# The unpacked package (.deb or .rpm) at work, installing nothing: in a
# sandbox (see scripts/sandbox) the package's plugin goes into the driver's
# plugin directory, and the system ntfs-3g and lowntfs-3g each mount a
# sample volume written by the package's cirrova-sample. A placeholder file
# reads, the offline file gives "Object is remote", one grown to 5 GiB has
# that size for the package's cirrova-status, and the driver logs the
# plugin's start message.
# Usage: mount-test.sh PACKAGE VERSION [PLUGIN_DIR]
# PLUGIN_DIR is where the package puts the plugin, by default the driver's
# own plugin directory (the Debian package must put it there).
# Exits 77 (skipped) without root or a usable /dev/fuse.
set -euo pipefail

PACKAGE=$1
VERSION=$2
DRIVERS=(/usr/bin/ntfs-3g /usr/bin/lowntfs-3g)

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$ROOT/scripts/sandbox/sandbox.sh"

case $PACKAGE in
*.deb) unpack_tools=(dpkg) ;;
*.rpm) unpack_tools=(rpm2cpio cpio) ;;
*) fail "$PACKAGE is neither a .deb nor an .rpm" ;;
esac
for tool in "${unpack_tools[@]}"; do
    command -v "$tool" >/dev/null || { echo "${0##*/}: skipped: needs $tool" >&2; exit 77; }
done
for driver in "${DRIVERS[@]}"; do
    [ -x "$driver" ] || fail "needs $driver (Debian package ntfs-3g)"
done
[ -f "$PACKAGE" ] || fail "$PACKAGE is missing (the Package.build or Rpm.build test makes it)"
sandbox_enter -- "$@"

# ------------------------------------------------------- inside the sandbox

PACKAGE_PLUGIN_DIR=${3:-$PLUGIN_DIR}

show_log() {
    if [ "$1" -ne 0 ] && [ -s "$LOG" ]; then
        echo "The driver's log:" >&2
        cat "$LOG" >&2
    fi
}
trap 'show_log $?' EXIT

UNPACKED=$WORK/root
IMAGE=$WORK/sample.ntfs
mkdir "$UNPACKED"
case $PACKAGE in
*.deb) dpkg -x "$PACKAGE" "$UNPACKED" ;;
# What rpm2cpio writes after the archive's trailer, where cpio stops, is
# read too, lest rpm2cpio die of SIGPIPE (see rpm-test.sh).
*.rpm) rpm2cpio "$PACKAGE" | (cd "$UNPACKED" && cpio -idm --quiet && cat >/dev/null) ;;
esac
[ -f "$UNPACKED$PACKAGE_PLUGIN_DIR/ntfs-plugin-9000001a.so" ] ||
    fail "the package has no ntfs-plugin-9000001a.so in $PACKAGE_PLUGIN_DIR"
"$UNPACKED/usr/bin/cirrova-sample" "$IMAGE"
# The package's plugin, where the driver looks. For the Debian package the
# two directories are one; the RPM's is /usr/lib64/ntfs-3g, where the driver
# looks on Fedora, openSUSE and Enterprise Linux but not on this machine.
cp "$UNPACKED$PACKAGE_PLUGIN_DIR/ntfs-plugin-9000001a.so" "$PLUGIN_DIR/"

for driver in "${DRIVERS[@]}"; do
    : >"$LOG"
    sandbox_mount "$MNT" "$LOG" "$driver" -o no_detach "$IMAGE" "$MNT" >/dev/null ||
        fail "${driver##*/} did not mount the sample volume"

    # A placeholder whose content is on the disk reads as a regular file.
    notes=$MNT/OneDrive/notes.txt
    [ -f "$notes" ] && [ ! -L "$notes" ] || fail "${driver##*/}: $notes is not a regular file: $(ls -l "$notes" 2>&1)"
    printf 'Shopping: bread, milk, coffee.\n' | cmp - "$notes" || fail "${driver##*/}: $notes reads wrong"
    echo "${driver##*/}: notes.txt reads as written"

    # The offline one says its content is elsewhere.
    if error=$(cat "$MNT/OneDrive/online-only.docx" 2>&1 >/dev/null); then
        fail "${driver##*/}: reading the offline online-only.docx succeeded"
    fi
    [[ $error == *"Object is remote"* ]] ||
        fail "${driver##*/}: reading online-only.docx: '$error', not 'Object is remote'"
    echo "${driver##*/}: online-only.docx: $error"

    # Past 4 GiB, where a 32-bit program built without large-file support
    # cannot even stat a file: the placeholder grown (a hole) through the
    # plugin, and the package's cirrova-status giving its size.
    photo=$MNT/OneDrive/photo.jpg
    truncate -s 5G "$photo" || fail "${driver##*/}: truncate -s 5G photo.jpg failed"
    report=$("$UNPACKED/usr/bin/cirrova-status" --json "$photo") ||
        fail "${driver##*/}: cirrova-status on a 5 GiB placeholder: $report"
    [[ $report == *'"state": "local"'*'"size": 5368709120,'* ]] ||
        fail "${driver##*/}: cirrova-status on a 5 GiB placeholder reports: $report"
    truncate -s 4M "$photo"
    echo "${driver##*/}: cirrova-status counts a placeholder of 5 GiB"

    sandbox_unmount "$MNT" || fail "${driver##*/} did not stop cleanly"
    grep -F "Cirrova plugin $VERSION for ntfs-3g" "$LOG" ||
        fail "${driver##*/}: the plugin's start message is missing from the driver's log"
done
