#!/usr/bin/env bash
# A status report of a large sync folder, four ways, on one volume made by
# sync_volume (1,000,000 entries by default):
#
#   walk    the least a report through a mount does: lstat_walk, one lstat
#           and one lgetxattr per entry, on the volume mounted by ntfs-3g
#           with the plugin
#   status  cirrova-status -r on that mount
#   scan    cirrova-status --device IMAGE -r /, the volume read directly,
#           unmounted (run when the cirrova-status given has --device)
#   raw     the bytes of the $MFT's runs read from the image (mft_read),
#           unmounted: what no scan can beat
#
#   sudo bench/status_bench.sh [--short] [--entries N] [--runs N] [--seed N]
#                              [--image FILE] [--only walk,status,scan,raw]
#                              [--status PROGRAM] [--scan PROGRAM]
#                              [--results FILE] [--plugin SO] [--tools DIR]
#
# Warm: the image's pages are in the page cache (it is read whole just
# before), and the mount is kept from one run to the next. Cold: caches
# dropped (/proc/sys/vm/drop_caches) and the volume mounted afresh before
# each run. The image is a file on a disk, not in memory, so that a cold
# run reads the disk: --image puts it elsewhere (default: next to the
# tools); an image made before with the same entries and seed is reused.
# Every round runs each way warm and cold, the order of the ways and of the
# modes flipping from round to round; --runs rounds (default 5). Prints a
# Markdown table of the seconds (median, min, max) and maximum resident
# memory of each, and the ratios; --results FILE keeps the raw results.
# --scan names the cirrova-status that has --device (default: --status,
# the build's own). --short: 2,000 entries, one round, to prove it runs.
# Needs root and /dev/fuse (exit 77 otherwise). Nothing here fails on a time.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PLUGIN=$ROOT/build-bench/ntfs-plugin-9000001a.so
TOOLS=$ROOT/build-bench/bench
STATUS=$ROOT/build-bench/tools/cirrova-status
SCAN=
ENTRIES=1000000
RUNS=5
SEED=1
IMAGE=
ONLY=walk,status,scan,raw
RESULTS=
ARGS=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
    --short) ENTRIES=2000 RUNS=1 ;;
    --entries) ENTRIES=$2; shift ;;
    --runs) RUNS=$2; shift ;;
    --seed) SEED=$2; shift ;;
    --image) IMAGE=$(realpath -m "$2"); shift ;;
    --only) ONLY=$2; shift ;;
    --status) STATUS=$(realpath -m "$2"); shift ;;
    --scan) SCAN=$(realpath -m "$2"); shift ;;
    --results) RESULTS=$(realpath -m "$2"); shift ;;
    --plugin) PLUGIN=$(realpath -m "$2"); shift ;;
    --tools) TOOLS=$(realpath -m "$2"); shift ;;
    -h | --help) sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "status_bench.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
[ -n "$SCAN" ] || SCAN=$STATUS
[ -n "$IMAGE" ] || IMAGE=$TOOLS/status-bench-$ENTRIES-$SEED.img

. "$ROOT/scripts/sandbox/sandbox.sh"
. "$ROOT/bench/bench_lib.sh"
need_commands python3 /usr/bin/time /usr/bin/ntfs-3g
[ -f "$PLUGIN" ] || fail "$PLUGIN is missing: build first"
[ -x "$STATUS" ] || fail "$STATUS is missing: build first"
for tool in sync_volume lstat_walk mft_read; do
    [ -x "$TOOLS/$tool" ] || fail "$TOOLS/$tool is missing: build the bench targets first"
done
sandbox_enter --plugin "$PLUGIN" --scratch-mib 1024 -- "${ARGS[@]}"
pin_cpus
KEEP_RESULTS=$RESULTS
[ -n "$RESULTS" ] || RESULTS=$WORK/results.tsv
: >"$RESULTS"

# ------------------------------------------------------------- the volume
# What the generator said it made is kept beside the image; an image
# without it, or made for other entries or another seed, is made again.
MADE=$IMAGE.made.json
if ! [ -f "$IMAGE" ] || ! [ -f "$MADE" ] ||
    ! python3 -c 'import json, sys; m = json.load(open(sys.argv[1]))
sys.exit(m["entries"] != int(sys.argv[2]) or m["seed"] != int(sys.argv[3]))' "$MADE" "$ENTRIES" "$SEED"
then
    echo "Making $IMAGE: $ENTRIES entries, seed $SEED ..." >&2
    rm -f "$MADE"
    "$TOOLS/sync_volume" --seed "$SEED" "$IMAGE" "$ENTRIES" >"$WORK/made.json" ||
        fail "cannot make the volume"
    mv "$WORK/made.json" "$MADE"
fi
echo "Volume: $(cat "$MADE")" >&2
# Entries the reports count: the generator's and the root's.
EXPECTED=$((ENTRIES + 1))
"$TOOLS/mft_read" runs "$IMAGE" >"$WORK/runs" || fail "cannot read where the \$MFT lies"

# ------------------------------------------------------------ measurement
MOUNTED=
mount_volume() {
    bench_mount /usr/bin/ntfs-3g -o no_detach "$IMAGE" "$MNT"
    MOUNTED=1
}
unmount_volume() {
    [ -z "$MOUNTED" ] || bench_unmount
    MOUNTED=
}

drop_caches() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}

# The image's pages into the page cache (its holes read as nothing).
warm_image() {
    dd if="$IMAGE" of=/dev/null bs=1M status=none
}

# grep reads the help whole: one that stopped at the first match would make
# the pipe fail (pipefail) whenever the help was still being written.
has_device_option() {
    "$SCAN" --help 2>/dev/null | grep -- --device >/dev/null
}

# timed MODE WAY ROUND COMMAND...: runs COMMAND, its output in
# $WORK/out, and records its seconds and maximum resident memory.
timed() {
    local mode=$1 way=$2 round=$3 start end status=0
    shift 3
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$WORK/rss" "$@" >"$WORK/out" 2>"$WORK/err" || status=$?
    end=$(date +%s%N)
    if [ "$status" -ne 0 ]; then
        echo "$way ($mode, round $round) exited with $status:" >&2
        tail -n 5 "$WORK/err" >&2
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$mode" "$way" "$round" \
        "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", (e - s) / 1e9 }')" \
        "$(tail -n 1 "$WORK/rss")" "$status" >>"$RESULTS"
}

# What a report counted, to check it read the whole volume.
counted_entries() { # WAY
    case $1 in
    walk) cut -d' ' -f1 "$WORK/out" ;;
    status | scan) sed -n 's/^\([0-9]*\) entries.*/\1/p' "$WORK/out" | tail -n 1 ;;
    raw) cut -d' ' -f1 "$WORK/out" ;;
    esac
}

run_one() { # MODE WAY ROUND
    local mode=$1 way=$2 round=$3 counted
    if [ "$way" = scan ] && ! has_device_option; then
        echo "scan: $SCAN has no --device yet: not run" >&2
        return 0
    fi
    if [ "$mode" = cold ]; then
        unmount_volume
        drop_caches
    fi
    case $way in
    walk | status) [ -n "$MOUNTED" ] || mount_volume ;;
    *) unmount_volume ;;
    esac
    [ "$mode" = cold ] && drop_caches
    [ "$mode" = warm ] && warm_image
    echo "round $round: $way, $mode ..." >&2
    case $way in
    walk) timed "$mode" walk "$round" "$TOOLS/lstat_walk" "$MNT" ;;
    status) timed "$mode" status "$round" "$STATUS" -r "$MNT" ;;
    # A guard only, against a scan that does not end.
    scan) timed "$mode" scan "$round" timeout 900 "$SCAN" --device "$IMAGE" -r / ;;
    raw) timed "$mode" raw "$round" "$TOOLS/mft_read" read "$IMAGE" "$WORK/runs" ;;
    esac
    counted=$(counted_entries "$way")
    if [ "$way" != raw ] && [ "$counted" != "$EXPECTED" ]; then
        echo "$way ($mode, round $round) counted ${counted:-nothing}, not $EXPECTED entries" >&2
    fi
    if [ "$mode" = cold ]; then unmount_volume; fi
}

IFS=, read -r -a WAYS <<<"$ONLY"
for ((round = 1; round <= RUNS; ++round)); do
    ways=("${WAYS[@]}")
    modes=(warm cold)
    if ((round % 2 == 0)); then
        ways=() modes=(cold warm)
        for ((i = ${#WAYS[@]} - 1; i >= 0; --i)); do ways+=("${WAYS[i]}"); done
    fi
    for mode in "${modes[@]}"; do
        for way in "${ways[@]}"; do run_one "$mode" "$way" "$round"; done
    done
done
unmount_volume

# ----------------------------------------------------------------- tables
echo "## cirrova-status of $ENTRIES entries: a walk of the mount against a scan of the volume"
echo
echo "- volume: sync_volume --seed $SEED, $ENTRIES entries: $(cat "$MADE")"
echo "- \$MFT: $(awk '{ n++; b += $2 } END { printf "%d runs, %.1f MiB", n, b / 1048576 }' "$WORK/runs")"
echo "- image: $IMAGE ($(df --output=fstype "$IMAGE" | tail -n 1))"
echo "- driver: $(ntfs-3g --version 2>&1 | head -n 1)"
echo "- CPUs: $(nproc --all), load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
python3 "$ROOT/bench/status_table.py" "$RESULTS"
[ -z "$KEEP_RESULTS" ] || echo "Raw results: $KEEP_RESULTS" >&2
