#!/usr/bin/env bash
# ntfs3 and ntfs-3g with the plugin side by side, in the Debian 13 VM of the
# VM test (tests/matrix/vm): a cold read of a 1 GiB placeholder file with its data
# local, and a 50,000-entry lstat + lgetxattr walk, alternating on one
# volume (bench/vm_guest_bench.sh). Prints each run and the medians' ratios.
#   sudo bench/vm_bench.sh [--kernel-ntfs] BUILD_DIR [RUNS]     (RUNS per driver, default 5)
# With --kernel-ntfs, the kernel's read-write ntfs (Linux 7.2 and later,
# mounted with mount -i -t ntfs) instead of ntfs3, in the Debian 13 VM with
# its backports kernel (Vm.trixie-ntfs's root).
# BUILD_DIR holds the package (ctest -R Package.build, or cpack) and
# meta_bench and bench_volume. Under software emulation (TCG) the times are
# the emulator's: read the ratios only.
set -euo pipefail
KERNEL=ntfs3
if [ "${1:-}" = --kernel-ntfs ]; then
    KERNEL=ntfs
    shift
fi
BUILD=$(realpath "$1")
RUNS=${2:-5}
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
ROOTS=${CIRROVA_ROOTS:-/var/tmp/cirrova-roots}
. "$SOURCE/scripts/vm/boot.sh"
. "$SOURCE/scripts/vm/make-root.sh"
missing=$(vm_missing)
[ -z "$missing" ] || { echo "SKIP: $missing"; exit 77; }
if [ "$KERNEL" = ntfs ]; then
    vm_make_backports_root "$ROOTS" trixie "$SOURCE"
else
    vm_make_root "$ROOTS" trixie "$SOURCE" --release trixie
fi
WORK=$(mktemp -d /var/tmp/cirrova-vm-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/job"
cp "$SOURCE/bench/vm_guest_bench.sh" "$WORK/job/job"
cp "$BUILD"/tests/packaging/deb/cirrova_*.deb "$WORK/job/cirrova.deb"
cp "$BUILD/bench/meta_bench" "$WORK/job/"
echo "$RUNS" >"$WORK/job/RUNS"
echo "$KERNEL" >"$WORK/job/KERNEL"
"$BUILD/bench/bench_volume" "$WORK/bench.img" 2048 cloud-file big 1024 plain-dir tree >/dev/null
vm_boot "$vm_root_dir" "$WORK/job" "$WORK/out" "${CIRROVA_VM_TIMEOUT:-7200}" bench="$WORK/bench.img"
echo "vm: $vm_accel, $vm_seconds s"
grep '^run ' "$WORK/out/job/log" || { cat "$WORK/out/job/log"; exit 1; }
[ "$(cat "$WORK/out/job/status")" = 0 ] || { cat "$WORK/out/job/log"; exit 1; }
grep '^fact ' "$WORK/out/job/log" || true
grep '^run ' "$WORK/out/job/log" | KERNEL=$KERNEL python3 -c '
import os, statistics, sys
kernel = os.environ["KERNEL"]
runs = {}
for line in sys.stdin:
    _, driver, what, seconds = line.split()
    runs.setdefault((driver, what), []).append(float(seconds))
for what in ("read", "walk"):
    a, b = runs[("ntfs-3g", what)], runs[(kernel, what)]
    print(f"{what}: ntfs-3g with the plugin {statistics.median(a):.2f} s, {kernel} {statistics.median(b):.2f} s"
          f" (medians of {len(a)}); ratio {statistics.median(a) / statistics.median(b):.2f}"
          f" (min {min(a) / max(b):.2f}, max {max(a) / min(b):.2f})")
'
