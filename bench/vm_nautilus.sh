#!/usr/bin/env bash
# Whether GNOME Files can run in the Debian 13 VM of the VM test: Nautilus
# under Xvfb on the sample volume as the kernel's ntfs3 mounted it, with the
# extension, timed by the benchmark's probe (bench/nautilus_probe.py): from
# its start to its first window listed, and from the open of
# /OneDrive/Documents to its rows and to every file's state shown. Once,
# by hand; not a test.
#   sudo bench/vm_nautilus.sh BUILD_DIR ROOT
# ROOT is a copy of the VM's root (scripts/roots/debian-root vm) with
# nautilus, python3-nautilus, xvfb, xauth and gir1.2-gtk-4.0 added
# (scripts/roots/debian-root run ROOT apt-get install ...); BUILD_DIR holds
# tools/cirrova-sample.
set -euo pipefail
BUILD=$(realpath "$1")
ROOT=$(realpath "$2")
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
. "$SOURCE/scripts/vm/boot.sh"
missing=$(vm_missing)
[ -z "$missing" ] || { echo "SKIP: $missing"; exit 77; }
WORK=$(mktemp -d /var/tmp/cirrova-vm-nautilus.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/job"
cp "$SOURCE/bench/vm_nautilus_guest.sh" "$WORK/job/job"
cp "$SOURCE/bench/nautilus_probe.py" "$SOURCE/desktop/nautilus/cirrova-nautilus.py" \
    "$SOURCE/desktop/nautilus/90_cirrova-nautilus.gschema.override" "$WORK/job/"
cp -r "$SOURCE/desktop/emblems" "$WORK/job/emblems"
"$BUILD/tools/cirrova-sample" "$WORK/sample.img" >/dev/null
vm_boot "$ROOT" "$WORK/job" "$WORK/out" "${CIRROVA_VM_TIMEOUT:-1800}" sample="$WORK/sample.img" || true
echo "vm: $vm_accel, boot to power-off $vm_seconds s"
cat "$WORK/out/job/log" 2>/dev/null || tail -n 30 "$WORK/out/console.log"
echo "nautilus.log, the last lines:"
tail -n 15 "$WORK/out/job/nautilus.log" 2>/dev/null || true
