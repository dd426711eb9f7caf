#!/usr/bin/env bash
# Mounts a generated sample volume through the system ntfs-3g with the freshly
# built plugin and shows placeholders at work. Usage: tools/demo.sh [BUILD_DIR]
#
# Everything happens in a sandbox (scripts/sandbox): a private mount namespace
# whose overlay puts the built plugin into the driver's plugin directory
# there only, so nothing on the host changes and nothing needs installing.
# Needs root and /dev/fuse.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(realpath -m "${1:-${CIRROVA_BUILD:-$ROOT/build}}")
TOOL=$BUILD/tools/cirrova-sample
PLUGIN=$BUILD/ntfs-plugin-9000001a.so
DRIVER=/usr/bin/ntfs-3g

. "$ROOT/scripts/sandbox/sandbox.sh"

# Not a test: without what it needs, the demo fails and says why.
[ "$(id -u)" -eq 0 ] || fail "needs root (it mounts a FUSE file system)"
[ -c /dev/fuse ] || fail "needs /dev/fuse"
[ -x "$DRIVER" ] || fail "needs $DRIVER (Debian package ntfs-3g)"
for f in "$TOOL" "$PLUGIN"; do
    [ -f "$f" ] || fail "$f is missing: build first (./run demo does)"
done
sandbox_enter --plugin "$PLUGIN" --scratch-mib 256 -- "$BUILD"

# ------------------------------------------------------ inside the sandbox

IMAGE=$WORK/sample.ntfs

# Shows a command as typed, then runs it from the mounted volume; a failing
# command is part of the show. The commands are fixed strings of this script.
show() {
    printf '$ %s\n' "$1"
    (cd "$MNT" && bash -c "$1") 2>&1 || true
}

"$TOOL" "$IMAGE" >/dev/null
sandbox_mount "$MNT" "$LOG" "$DRIVER" -o no_detach "$IMAGE" "$MNT" >/dev/null ||
    fail "the driver did not mount the sample volume"

echo "A sample volume, mounted by $DRIVER with the plugin built in $BUILD,"
echo "is at $MNT; the commands run there:"
echo
show 'ls -l OneDrive'
echo
show 'cat OneDrive/notes.txt'
show 'echo "Also: apples." >> OneDrive/notes.txt; cat OneDrive/notes.txt'
echo
show 'echo "written on Linux" > OneDrive/new.txt; cat OneDrive/new.txt'
show 'ln OneDrive/new.txt OneDrive/new-link.txt; ls -li OneDrive/new.txt OneDrive/new-link.txt'
echo
show 'cat OneDrive/online-only.docx'
echo

sandbox_unmount "$MNT" || fail "the driver did not stop cleanly"
echo "Unmounted. The driver's log says:"
grep -m1 'Cirrova plugin' "$LOG" || fail "the plugin's start message is missing from its log"
