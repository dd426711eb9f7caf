#!/usr/bin/env bash
# Builds the benchmarks in build-bench and runs all of them, printing the
# tables of bench/README.md (Markdown) on stdout; progress goes to stderr.
#
#   sudo bench/run.sh [--short]
#
# In process: each slot against its bare library sequence (slots_bench,
# timed, then counted by callgrind). Through the drivers: placeholder
# against plain (driver_bench.sh) and where a request's instructions go
# (driver_profile.sh). --short runs everything briefly, to prove it runs.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$ROOT/build-bench
SHORT=
[ "${1:-}" = --short ] && SHORT=--short

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIRROVA_E2E=OFF >&2
cmake --build "$BUILD" -j "$(nproc)" --target cirrova slots_bench bench_volume meta_bench \
    sync_volume lstat_walk mft_read cirrova-status >&2

echo "## Machine"
echo
echo "- CPUs: $(nproc) x $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "- memory: $(awk '$1 == "MemTotal:" { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
echo "- kernel: $(uname -r)"
echo "- driver: $(ntfs-3g --version 2>&1 | head -1)"
echo "- plugin: $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown)"
echo "- load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

echo "## In process: handler against the bare library sequence"
echo
JSON=$(mktemp /tmp/cirrova-slots.XXXXXX.json)
trap 'rm -f "$JSON"' EXIT
if [ -n "$SHORT" ]; then
    "$BUILD/bench/slots_bench" --benchmark_min_time=0.001 --benchmark_repetitions=1 \
        --benchmark_out="$JSON" --benchmark_out_format=json >&2
else
    "$BUILD/bench/slots_bench" --benchmark_min_time=0.2 --benchmark_repetitions=10 \
        --benchmark_display_aggregates_only=true \
        --benchmark_out="$JSON" --benchmark_out_format=json >&2
fi
python3 "$ROOT/bench/slots_table.py" "$JSON"
echo
echo "Instructions, counted by callgrind:"
echo
bash "$ROOT/bench/callgrind.sh" $SHORT "$BUILD/bench/slots_bench"
echo

echo "## Through the drivers: placeholder against plain"
bash "$ROOT/bench/driver_bench.sh" $SHORT
echo

echo "## Where a request's instructions go (callgrind on the driver)"
echo
MIB=16 ENTRIES=2000
[ -n "$SHORT" ] && MIB=2 ENTRIES=100
WORKLOADS="read_4k_direct read_128k_direct write_4k write_128k create stat list unlink"
[ -n "$SHORT" ] && WORKLOADS="read_4k_direct create"
python3 "$ROOT/bench/callgrind_split.py" --row-header
for driver in ntfs-3g lowntfs-3g; do
    for workload in $WORKLOADS; do
        bash "$ROOT/bench/driver_profile.sh" --row --driver "$driver" --workload "$workload" \
            --mib "$MIB" --entries "$ENTRIES"
    done
done
echo
for choice in ntfs-3g:read_4k_direct ntfs-3g:write_4k lowntfs-3g:read_4k_direct; do
    bash "$ROOT/bench/driver_profile.sh" --driver "${choice%%:*}" --workload "${choice#*:}" \
        --mib "$MIB" --entries "$ENTRIES"
    echo
done
