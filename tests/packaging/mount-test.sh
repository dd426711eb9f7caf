#!/usr/bin/env bash
# The unpacked package at work, installing nothing: in a sandbox (see
# tests/sandbox) the package's plugin goes into the driver's plugin
# directory, and the system ntfs-3g mounts a sample volume written by the
# package's cirrova-sample. A placeholder file reads, the offline file gives
# "Object is remote", and the driver logs the plugin's start message.
# Usage: mount-test.sh DEB_DIR VERSION
# Exits 77 (skipped) without root or a usable /dev/fuse.
set -euo pipefail

DEB_DIR=$1
VERSION=$2
DEB=$DEB_DIR/cirrova_${VERSION}_$(dpkg --print-architecture).deb
DRIVER=/usr/bin/ntfs-3g

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$ROOT/tests/sandbox/sandbox.sh"

command -v dpkg >/dev/null || { echo "skipped: needs dpkg" >&2; exit 77; }
[ -x "$DRIVER" ] || fail "needs $DRIVER (Debian package ntfs-3g)"
[ -f "$DEB" ] || fail "$DEB is missing (the Package.build test makes it)"
sandbox_enter -- "$@"

# ------------------------------------------------------- inside the sandbox

show_log() {
    if [ "$1" -ne 0 ] && [ -s "$LOG" ]; then
        echo "The driver's log:" >&2
        cat "$LOG" >&2
    fi
}
trap 'show_log $?' EXIT

UNPACKED=$WORK/root
IMAGE=$WORK/sample.ntfs
dpkg -x "$DEB" "$UNPACKED"
[ -f "$UNPACKED$PLUGIN_DIR/ntfs-plugin-9000001a.so" ] ||
    fail "the package has no ntfs-plugin-9000001a.so in the driver's plugin path $PLUGIN_DIR"
"$UNPACKED/usr/bin/cirrova-sample" "$IMAGE"
# The package's own plugin, where the driver looks.
cp "$UNPACKED$PLUGIN_DIR/ntfs-plugin-9000001a.so" "$PLUGIN_DIR/"
sandbox_mount "$MNT" "$LOG" "$DRIVER" -o no_detach "$IMAGE" "$MNT" >/dev/null ||
    fail "the driver did not mount the sample volume"

# A placeholder whose content is on the disk reads as a regular file.
notes=$MNT/OneDrive/notes.txt
[ -f "$notes" ] && [ ! -L "$notes" ] || fail "$notes is not a regular file: $(ls -l "$notes" 2>&1)"
printf 'Shopping: bread, milk, coffee.\n' | cmp - "$notes" || fail "$notes reads wrong"
echo "notes.txt reads as written"

# The offline one says its content is elsewhere.
if error=$(cat "$MNT/OneDrive/online-only.docx" 2>&1 >/dev/null); then
    fail "reading the offline online-only.docx succeeded"
fi
[[ $error == *"Object is remote"* ]] || fail "reading online-only.docx: '$error', not 'Object is remote'"
echo "online-only.docx: $error"

sandbox_unmount "$MNT" || fail "the driver did not stop cleanly"
grep -F "Cirrova plugin $VERSION for ntfs-3g" "$LOG" || fail "the plugin's start message is missing from the driver's log"
