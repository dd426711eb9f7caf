#!/usr/bin/env bash
# The unpacked package at work, installing nothing: in a private mount
# namespace an overlay puts the package's <libdir> content over the driver's
# library directory, and the system ntfs-3g mounts a sample volume written by
# the package's cirrova-sample. A placeholder file reads, the offline file
# gives "Object is remote", and the driver logs the plugin's start message.
# Usage: mount-test.sh DEB_DIR VERSION
# Exits 77 (skipped) without root or a usable /dev/fuse.
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR

DEB_DIR=$1
VERSION=$2
DEB=$DEB_DIR/cirrova_${VERSION}_$(dpkg --print-architecture).deb
DRIVER=/usr/bin/ntfs-3g

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
skip() {
    echo "SKIP: $*"
    exit 77
}

if [ -z "${CIRROVA_PACKAGE_NAMESPACE:-}" ]; then
    [ "$(id -u)" -eq 0 ] || skip "mounting with FUSE and an overlay needs root"
    [ -c /dev/fuse ] || skip "there is no /dev/fuse"
    { exec 3<>/dev/fuse; } 2>/dev/null || skip "/dev/fuse cannot be opened"
    exec 3>&-
    [ -x "$DRIVER" ] || fail "needs $DRIVER (Debian package ntfs-3g)"
    [ -f "$DEB" ] || fail "$DEB is missing (the Package.build test makes it)"
    # Mounts made from here on vanish with the namespace.
    CIRROVA_PACKAGE_NAMESPACE=1 exec unshare -m --propagation private "$BASH" "$0" "$@"
fi

# ------------------------------------------------------ inside the namespace

# The driver's help, which names its plugin directory, exits non-zero.
PLUGIN_DIR=$({ "$DRIVER" --help 2>&1 || true; } | sed -n 's/^Plugin path: //p')
[ -n "$PLUGIN_DIR" ] || fail "'$DRIVER --help' names no plugin path"
LIBDIR=$(dirname "$PLUGIN_DIR")

WORK=$(mktemp -d /tmp/cirrova-package-mount.XXXXXX)
LAYERS=$WORK/layers # a tmpfs: the unpacked package and the overlay's work dir
UNPACKED=$LAYERS/root
IMAGE=$WORK/sample.ntfs
MNT=$WORK/mnt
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
        kill "$DRIVER_PID" 2>/dev/null
        wait "$DRIVER_PID" 2>/dev/null
    fi
    if [ "$status" -ne 0 ] && [ -s "$LOG" ]; then
        echo "The driver's log:" >&2
        cat "$LOG" >&2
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

mkdir "$MNT" "$LAYERS"
mount -t tmpfs -o size=64m cirrova-package "$LAYERS"
dpkg -x "$DEB" "$UNPACKED"
[ -f "$UNPACKED$PLUGIN_DIR/ntfs-plugin-9000001a.so" ] ||
    fail "the package has no ntfs-plugin-9000001a.so in the driver's plugin path $PLUGIN_DIR"
"$UNPACKED/usr/bin/cirrova-sample" "$IMAGE"

mkdir "$LAYERS/work"
mount -t overlay overlay \
    -o "lowerdir=$LIBDIR,upperdir=$UNPACKED$LIBDIR,workdir=$LAYERS/work" "$LIBDIR"
OVERLAY=1

"$DRIVER" -o no_detach "$IMAGE" "$MNT" 2>"$LOG" &
DRIVER_PID=$!
for _ in $(seq 100); do
    mounted && break
    kill -0 "$DRIVER_PID" 2>/dev/null || fail "ntfs-3g exited"
    sleep 0.1
done
mounted || fail "the volume was not mounted within 10 seconds"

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

umount "$MNT"
status=0
wait "$DRIVER_PID" || status=$?
DRIVER_PID=
[ "$status" -eq 0 ] || fail "ntfs-3g exited with status $status"
grep -F "Cirrova plugin $VERSION for ntfs-3g" "$LOG" || fail "the plugin's start message is missing from the driver's log"
