#!/usr/bin/env bash
# Placeholders against plain files and directories through the real drivers
# (ntfs-3g and lowntfs-3g over FUSE), on one sparse image in the sandbox's
# tmpfs (see scripts/sandbox/sandbox.sh for why in memory).
#
#   bench/driver_bench.sh [--short] [--pairs N] [--scale-pairs N]
#                         [--only data,meta,scale] [--tests T1,T2]
#                         [--drivers "ntfs-3g lowntfs-3g"] [--results FILE]
#                         [--plugin SO] [--tools DIR]
#
# data:  fio sequential read and write of a placeholder file against a plain
#        file of the same size on the same volume (--tests picks some of
#        read_128k_direct, read_4k_direct, read_128k_buffered,
#        read_4k_buffered, write_128k, write_4k).
# meta:  create, stat, list and unlink of many entries in a placeholder
#        directory against a plain directory (bench/meta_bench).
# scale: the same metadata phases at 1,000, 10,000 and 100,000 entries, and
#        reads of 1 MiB, 64 MiB and 1 GiB files.
#
# Each measurement runs on a fresh mount, so the kernel's page cache and
# dentry cache of the FUSE file system hold nothing (the image itself is in
# memory: the numbers are the drivers' CPU path, not a disk's). A pair is a
# placeholder run and a plain run, one after the other; the first of the two
# changes from pair to pair. The two files (or directories) of a test, a and
# b, swap roles every two pairs: where a file's data lies in memory shifts
# its speed by several percent, as much for two plain files, and the swap
# cancels that. The driver's CPU time is measured too. Prints the tables
# (placeholder/plain ratios over the pairs: min, median, max); --results FILE
# keeps the raw results. --short: tiny sizes, one pair, to prove it runs.
# Needs root, /dev/fuse and fio (exit 77 otherwise). Nothing here fails on a
# time.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PLUGIN=$ROOT/build-bench/ntfs-plugin-9000001a.so
TOOLS=$ROOT/build-bench/bench
PAIRS=8
SCALE_PAIRS=4
ONLY=data,meta,scale
DRIVERS="ntfs-3g lowntfs-3g"
RESULTS=
TESTS=
SHORT=
ARGS=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
    --short) SHORT=1 ;;
    --pairs) PAIRS=$2; shift ;;
    --scale-pairs) SCALE_PAIRS=$2; shift ;;
    --only) ONLY=$2; shift ;;
    --tests) TESTS=$2; shift ;;
    --drivers) DRIVERS=$2; shift ;;
    --results) RESULTS=$(realpath -m "$2"); shift ;;
    --plugin) PLUGIN=$(realpath -m "$2"); shift ;;
    --tools) TOOLS=$(realpath -m "$2"); shift ;;
    -h | --help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "driver_bench.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done

. "$ROOT/scripts/sandbox/sandbox.sh"
. "$ROOT/bench/bench_lib.sh"
need_commands fio python3
[ -f "$PLUGIN" ] || fail "$PLUGIN is missing: build first"
for tool in bench_volume meta_bench; do
    [ -x "$TOOLS/$tool" ] || fail "$TOOLS/$tool is missing: build the bench targets first"
done
for d in $DRIVERS; do need_commands "/usr/bin/$d"; done

# ----------------------------------------------------------------- sizes
# Scale files as NAME:MIB.
if [ -n "$SHORT" ]; then
    PAIRS=1 SCALE_PAIRS=1
    IMAGE_MIB=5120 # big_writes needs a volume of at least 4 GiB
    DATA_MIB=8 DATA_4K_MIB=8
    META_ENTRIES=100
    SCALE_ENTRIES="100"
    SCALE_FILES="1m:1"
else
    IMAGE_MIB=8192
    DATA_MIB=512
    DATA_4K_MIB=128 # 4 KiB requests: 32,768 of them per run
    META_ENTRIES=10000
    SCALE_ENTRIES="1000 10000 100000"
    SCALE_FILES="1m:1 64m:64 1g:1024"
fi
# The image's data, its MFT and some room, all held in memory, and as much
# again as one run fills the page cache with (prime_memory).
need_mib=$(( 2 * DATA_MIB + 512 ))
for f in $SCALE_FILES; do need_mib=$(( need_mib + 2 * ${f#*:} )); done
avail_mib=$(awk '$1 == "MemAvailable:" { print int($2 / 1024) }' /proc/meminfo)
[ "$avail_mib" -gt $(( need_mib + DATA_MIB + 2048 )) ] ||
    fail "needs $(( need_mib + DATA_MIB + 2048 )) MiB of available memory, has $avail_mib"
sandbox_enter --plugin "$PLUGIN" --scratch-mib $(( need_mib + DATA_MIB + 64 )) -- "${ARGS[@]}"
pin_cpus
KEEP_RESULTS=$RESULTS
[ -n "$RESULTS" ] || RESULTS=$WORK/results.tsv
: >"$RESULTS"
IMAGE=$WORK/volume.img

# -------------------------------------------------------------- the image
# Everything plain at first; set_roles makes one of each pair a placeholder.
contents=(plain-file a.dat "$DATA_MIB" plain-file b.dat "$DATA_MIB" plain-dir a plain-dir b)
for f in $SCALE_FILES; do
    contents+=(plain-file "a-${f%%:*}.dat" "${f#*:}" plain-file "b-${f%%:*}.dat" "${f#*:}")
done
for n in $SCALE_ENTRIES; do contents+=(plain-dir "a-$n" plain-dir "b-$n"); done
echo "Making a ${IMAGE_MIB} MiB sparse image in $WORK (a tmpfs) ..." >&2
"$TOOLS/bench_volume" "$IMAGE" "$IMAGE_MIB" "${contents[@]}" >&2 ||
    fail "cannot make the image"

# ------------------------------------------------------------ measurement
mount_with() { # DRIVER
    bench_mount "/usr/bin/$1" -o no_detach,big_writes "$IMAGE" "$MNT"
}

record() { # SECTION DRIVER TEST PAIR KIND VALUE
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$RESULTS"
}

# The order of placeholder and plain within pair P: alternates every pair.
kinds_for() { (( $1 % 2 )) && echo "cloud plain" || echo "plain cloud"; }

# Which of a and b is the placeholder in pair P: swaps every two pairs, so
# that over four pairs each name is the placeholder twice, once run first.
cloud_name() { (( ($1 - 1) / 2 % 2 )) && echo b || echo a; }

# name_of KIND PAIR: a or b.
name_of() {
    local cloud
    cloud=$(cloud_name "$2")
    if [ "$1" = cloud ]; then echo "$cloud"; elif [ "$cloud" = a ]; then echo b; else echo a; fi
}

# set_roles PAIR PATTERN...: with the volume unmounted, makes the entries
# PATTERN (with @ standing for a or b) placeholder or plain as pair PAIR
# wants. Directories must be empty.
set_roles() {
    local pair=$1 pattern cloud plain roles=()
    shift
    cloud=$(name_of cloud "$pair") plain=$(name_of plain "$pair")
    for pattern in "$@"; do roles+=("${pattern//@/$cloud}=cloud" "${pattern//@/$plain}=plain"); done
    "$TOOLS/bench_volume" --roles "$IMAGE" "${roles[@]}" || fail "cannot set the roles"
}

# measure UNITS COMMAND...: runs COMMAND against the mounted volume; sets
# OUTPUT to what it printed and CPU_US to the driver's CPU time meanwhile, in
# microseconds per one of UNITS.
measure() {
    local units=$1 before after
    shift
    before=$(driver_cpu_ms)
    OUTPUT=$("$@") || fail "$* failed"
    after=$(driver_cpu_ms)
    CPU_US=$(awk -v a="$after" -v b="$before" -v n="$units" 'BEGIN { printf "%.3f", (a - b) * 1000 / n }')
}

# fio_job FILE RW BS DIRECT MIB [LOOPS]: prints MB/s (10^6 bytes) of one
# job, over the time spent inside its read or write calls (fio's lat_ns,
# which has nanosecond resolution where its runtime has milliseconds).
fio_job() {
    local json
    json=$(fio --name=bench --filename="$1" --rw="$2" --bs="$3" --direct="$4" \
        --size="${5}M" --loops="${6:-1}" --ioengine=psync --fallocate=none \
        --invalidate=1 --output-format=json 2>>"$WORK/fio.log") ||
        { cat "$WORK/fio.log" >&2; return 1; }
    python3 -c 'import json, sys
j = json.loads(sys.stdin.read())["jobs"][0]
side = j["read"] if sys.argv[1].endswith("read") else j["write"]
busy_ns = side["lat_ns"]["mean"] * side["total_ios"]
print("%.2f" % (side["io_bytes"] / busy_ns * 1e3))' "$2" <<<"$json"
}

DATA_TESTS=(
    "read_128k_direct read 128k 1 $DATA_MIB"
    "read_4k_direct read 4k 1 $DATA_4K_MIB"
    "read_128k_buffered read 128k 0 $DATA_MIB"
    "read_4k_buffered read 4k 0 $DATA_MIB"
    "write_128k write 128k 0 $DATA_MIB"
    "write_4k write 4k 0 $DATA_4K_MIB"
)

# Buffered reads and writes fill the FUSE file's page cache with fresh
# pages. Memory the guest freed some time ago may have been handed back to
# the hypervisor (free page reporting), and touching it again is slow: so
# every such run first takes and frees as much memory on the tmpfs, and
# finds it ready.
prime_memory() { # MIB
    dd if=/dev/zero of="$WORK/prime" bs=1M count="$1" status=none
    rm -f "$WORK/prime"
}

run_data() { # DRIVER
    local pair t kind name rw bs direct mib file
    for pair in $(seq "$PAIRS"); do
        set_roles "$pair" "@.dat"
        for t in "${DATA_TESTS[@]}"; do
            read -r name rw bs direct mib <<<"$t"
            [ -z "$TESTS" ] || [[ ",$TESTS," == *",$name,"* ]] || continue
            for kind in $(kinds_for "$pair"); do
                file=$(name_of "$kind" "$pair").dat
                [ "$direct" = 1 ] || prime_memory $(( mib + 64 ))
                mount_with "$1"
                measure "$mib" fio_job "$MNT/$file" "$rw" "$bs" "$direct" "$mib"
                bench_unmount
                record data "$1" "$name" "$pair" "$kind" "$OUTPUT"
                record data-cpu "$1" "$name" "$pair" "$kind" "$CPU_US"
                echo "  $1 pair $pair $name $kind ($file): $OUTPUT MB/s, driver $CPU_US us/MiB" >&2
            done
        done
    done
}

# meta_phases SECTION DRIVER DIR_SUFFIX COUNT PAIRS: each phase on a fresh
# mount; the unlink phase leaves the directories empty for the next pair.
meta_phases() {
    local section=$1 driver=$2 suffix=$3 count=$4 pairs=$5 pair kind phase repeat dir v
    for pair in $(seq "$pairs"); do
        set_roles "$pair" "@$suffix"
        for kind in $(kinds_for "$pair"); do
            dir=$(name_of "$kind" "$pair")$suffix
            for phase in create stat list unlink; do
                repeat=1
                [ "$phase" = list ] && repeat=3
                mount_with "$driver"
                measure $(( count * repeat )) "$TOOLS/meta_bench" "$phase" "$MNT/$dir" "$count" "$repeat"
                bench_unmount
                v=$(awk '{ print $4 }' <<<"$OUTPUT")
                record "$section" "$driver" "$phase@$count" "$pair" "$kind" "$v"
                record "$section-cpu" "$driver" "$phase@$count" "$pair" "$kind" "$CPU_US"
                echo "  $driver pair $pair $phase $count $kind ($dir): $v entries/s, driver $CPU_US us/entry" >&2
            done
        done
    done
}

run_scale_files() { # DRIVER
    local pair f size mib loops kind file patterns=()
    for f in $SCALE_FILES; do patterns+=("@-${f%%:*}.dat"); done
    for pair in $(seq "$SCALE_PAIRS"); do
        set_roles "$pair" "${patterns[@]}"
        for f in $SCALE_FILES; do
            size=${f%%:*} mib=${f#*:}
            # At least 256 MiB read per run; a small file is read again.
            loops=$(( mib >= 256 ? 1 : 256 / mib ))
            for kind in $(kinds_for "$pair"); do
                file=$(name_of "$kind" "$pair")-$size.dat
                mount_with "$1"
                measure $(( mib * loops )) fio_job "$MNT/$file" read 128k 1 "$mib" "$loops"
                bench_unmount
                record scale-read "$1" "read_$size" "$pair" "$kind" "$OUTPUT"
                record scale-read-cpu "$1" "read_$size" "$pair" "$kind" "$CPU_US"
                echo "  $1 pair $pair read $size $kind ($file): $OUTPUT MB/s, driver $CPU_US us/MiB" >&2
            done
        done
    done
}

for driver in $DRIVERS; do
    case ",$ONLY," in *,data,*)
        echo "$driver: data" >&2
        run_data "$driver" ;;
    esac
    case ",$ONLY," in *,meta,*)
        echo "$driver: metadata, $META_ENTRIES entries" >&2
        meta_phases meta "$driver" "" "$META_ENTRIES" "$PAIRS" ;;
    esac
    case ",$ONLY," in *,scale,*)
        echo "$driver: scale" >&2
        for n in $SCALE_ENTRIES; do meta_phases scale "$driver" "-$n" "$n" "$SCALE_PAIRS"; done
        run_scale_files "$driver" ;;
    esac
done

# The volume must still be sound after all of it.
if command -v ntfsfix >/dev/null; then
    ntfsfix -n "$IMAGE" >"$WORK/ntfsfix.log" 2>&1 ||
        { cat "$WORK/ntfsfix.log" >&2; fail "ntfsfix -n found problems"; }
fi

python3 "$ROOT/bench/driver_table.py" "$RESULTS"
[ -z "$KEEP_RESULTS" ] || echo "Raw results: $KEEP_RESULTS" >&2
