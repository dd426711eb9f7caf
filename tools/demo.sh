#!/usr/bin/env bash
# Mounts a generated sample volume through the system ntfs-3g with the freshly
# built plugin and shows placeholders at work. Usage: tools/demo.sh [BUILD_DIR]
#
# Everything happens in a private mount namespace: an overlay puts the built
# plugin into the driver's plugin directory there only, so nothing on the host
# changes and nothing needs installing. Needs root and /dev/fuse.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(realpath -m "${1:-${CIRROVA_BUILD:-$ROOT/build}}")
TOOL=$BUILD/tools/cirrova-sample
PLUGIN=$BUILD/ntfs-plugin-9000001a.so
DRIVER=/usr/bin/ntfs-3g

fail() {
    echo "demo: $*" >&2
    exit 1
}

if [ -z "${CIRROVA_DEMO_NAMESPACE:-}" ]; then
    [ "$(id -u)" -eq 0 ] || fail "needs root (it mounts a FUSE file system)"
    [ -c /dev/fuse ] || fail "needs /dev/fuse"
    [ -x "$DRIVER" ] || fail "needs $DRIVER (Debian package ntfs-3g)"
    for f in "$TOOL" "$PLUGIN"; do
        [ -f "$f" ] || fail "$f is missing: build first (./run demo does)"
    done
    # Mounts made from here on vanish with the namespace.
    CIRROVA_DEMO_NAMESPACE=1 exec unshare -m --propagation private "$BASH" "${BASH_SOURCE[0]}" "$BUILD"
fi

# ------------------------------------------------------ inside the namespace

LIBDIR=$(pkg-config --variable=libdir libntfs-3g 2>/dev/null) ||
    LIBDIR=$(dirname "$("$DRIVER" --help 2>&1 | sed -n 's/^Plugin path: //p')")
[ -d "$LIBDIR" ] || fail "cannot find libntfs-3g's libdir"

WORK=$(mktemp -d /tmp/cirrova-demo.XXXXXX)
IMAGE=$WORK/sample.ntfs
MNT=$WORK/mnt
LAYERS=$WORK/layers
LOG=$WORK/ntfs-3g.log
DRIVER_PID=
OVERLAY=

mounted() { awk -v m="$MNT" '$5 == m { found = 1 } END { exit !found }' /proc/self/mountinfo; }

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    set +e # tear down as much as possible
    cd /
    if [ -n "$DRIVER_PID" ]; then
        mounted && { umount "$MNT" || umount -l "$MNT"; }
        # The driver flushes the volume after the unmount; give it time.
        for _ in $(seq 100); do kill -0 "$DRIVER_PID" 2>/dev/null || break; sleep 0.1; done
        kill "$DRIVER_PID" 2>/dev/null || true
        wait "$DRIVER_PID" 2>/dev/null || true
    fi
    # Processes started here map libraries through the overlay: detach it
    # lazily. The namespace ends with this script anyway.
    [ -n "$OVERLAY" ] && umount -l "$LIBDIR"
    mountpoint -q "$LAYERS" && umount -l "$LAYERS"
    rm -rf --one-file-system "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Shows a command as typed, then runs it; a failing command is part of the show.
show() {
    printf '$ %s\n' "$1"
    eval "$1" 2>&1 || true
}

mkdir "$MNT" "$LAYERS"
"$TOOL" "$IMAGE" >/dev/null

# The overlay's layers live on a tmpfs of this namespace.
mount -t tmpfs -o size=16m cirrova-demo "$LAYERS"
mkdir -p "$LAYERS/upper/ntfs-3g" "$LAYERS/work"
cp "$PLUGIN" "$LAYERS/upper/ntfs-3g/ntfs-plugin-9000001a.so"
mount -t overlay overlay \
    -o "lowerdir=$LIBDIR,upperdir=$LAYERS/upper,workdir=$LAYERS/work" "$LIBDIR"
OVERLAY=1

"$DRIVER" -o no_detach "$IMAGE" "$MNT" 2>"$LOG" &
DRIVER_PID=$!
for _ in $(seq 100); do
    mounted && break
    kill -0 "$DRIVER_PID" 2>/dev/null || { cat "$LOG" >&2; fail "ntfs-3g exited"; }
    sleep 0.1
done
mounted || { cat "$LOG" >&2; fail "the volume was not mounted within 10 seconds"; }

echo "A sample volume, mounted by $DRIVER with the plugin built in $BUILD:"
show "cd $MNT"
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
cd /

umount "$MNT"
wait "$DRIVER_PID" || fail "ntfs-3g exited with status $?"
DRIVER_PID=
echo "Unmounted. The driver's log says:"
grep -m1 'Cirrova plugin' "$LOG" || fail "the plugin's start message is missing from its log"
