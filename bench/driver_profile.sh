#!/usr/bin/env bash
# Where a request's instructions go in the driver process: the driver runs
# under callgrind, once for the placeholder and once for the plain file or
# directory, with the same workload on each, and the profile is split into
# the plugin, the library work it asks for, the driver's own reparse
# handling and the rest (bench/callgrind_split.py).
#
#   bench/driver_profile.sh [--driver ntfs-3g|lowntfs-3g] [--workload W]
#                           [--mib N] [--entries N] [--keep DIR] [--row]
#                           [--plugin SO] [--tools DIR]
#
# Workloads: read_4k_direct, read_128k_direct (fio, O_DIRECT, so that every
# read reaches the driver), read_128k_buffered (the kernel's readahead makes
# the requests), write_4k, write_128k (fio), create, stat, list, unlink
# (bench/meta_bench; stat, list and unlink find their entries made
# beforehand by an uninstrumented mount). valgrind will not start the setuid driver: a plain
# copy of it, which has the same compiled-in plugin directory, runs under
# it with -o no_detach. Only the workload is instrumented (callgrind_control
# switches instrumentation on after the mount). --keep DIR keeps the
# profiles; --row prints only a line of the summary table
# (callgrind_split.py --row-header prints its head). Needs root, /dev/fuse,
# valgrind and fio (exit 77 otherwise).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PLUGIN=$ROOT/build-bench/ntfs-plugin-9000001a.so
TOOLS=$ROOT/build-bench/bench
DRIVER=ntfs-3g
WORKLOAD=read_4k_direct
MIB=16
ENTRIES=2000
KEEP=
ROW=
ARGS=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
    --driver) DRIVER=$2; shift ;;
    --workload) WORKLOAD=$2; shift ;;
    --mib) MIB=$2; shift ;;
    --entries) ENTRIES=$2; shift ;;
    --keep) KEEP=$(realpath -m "$2"); shift ;;
    --row) ROW=1 ;;
    --plugin) PLUGIN=$(realpath -m "$2"); shift ;;
    --tools) TOOLS=$(realpath -m "$2"); shift ;;
    -h | --help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "driver_profile.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done

. "$ROOT/scripts/sandbox/sandbox.sh"
. "$ROOT/bench/bench_lib.sh"
need_commands fio valgrind callgrind_control python3 "/usr/bin/$DRIVER"
[ -f "$PLUGIN" ] || fail "$PLUGIN is missing: build first"
for tool in bench_volume meta_bench; do
    [ -x "$TOOLS/$tool" ] || fail "$TOOLS/$tool is missing: build the bench targets first"
done
case "$WORKLOAD" in
read_*_direct | read_*_buffered | write_*)
    OPS=$(( MIB * 1024 / $(sed 's/^[a-z]*_\([0-9]*\)k.*/\1/' <<<"$WORKLOAD") )) ;;
create | stat | list | unlink) OPS=$ENTRIES ;;
*) fail "unknown workload $WORKLOAD" ;;
esac
sandbox_enter --plugin "$PLUGIN" --scratch-mib $(( 2 * MIB + 600 )) -- "${ARGS[@]}"
pin_cpus

IMAGE=$WORK/volume.img
"$TOOLS/bench_volume" "$IMAGE" 5120 cloud-file cloud.dat "$MIB" plain-file plain.dat "$MIB" \
    cloud-dir cloud plain-dir plain || fail "cannot make the image"
# Not setuid, so that valgrind runs it.
install -m 0755 "/usr/bin/$DRIVER" "$WORK/$DRIVER"
OPTIONS=no_detach,big_writes

workload() { # KIND
    local bs
    case "$WORKLOAD" in
    read_*_direct | read_*_buffered)
        bs=${WORKLOAD#read_}; bs=${bs%_*}
        fio --name=profile --filename="$MNT/$1.dat" --rw=read --bs="$bs" \
            --direct=$([ "${WORKLOAD##*_}" = direct ] && echo 1 || echo 0) \
            --size="${MIB}M" --ioengine=psync --output-format=terse >/dev/null ;;
    write_*)
        bs=${WORKLOAD#write_}
        fio --name=profile --filename="$MNT/$1.dat" --rw=write --bs="$bs" --direct=0 \
            --size="${MIB}M" --ioengine=psync --fallocate=none --output-format=terse >/dev/null ;;
    create | stat | list | unlink)
        "$TOOLS/meta_bench" "$WORKLOAD" "$MNT/$1" "$ENTRIES" >/dev/null ;;
    esac
}

for kind in cloud plain; do
    if [ "$WORKLOAD" = stat ] || [ "$WORKLOAD" = list ] || [ "$WORKLOAD" = unlink ]; then
        bench_mount "/usr/bin/$DRIVER" -o "$OPTIONS" "$IMAGE" "$MNT"
        "$TOOLS/meta_bench" create "$MNT/$kind" "$ENTRIES" >/dev/null
        bench_unmount
    fi
    bench_mount valgrind -q --tool=callgrind --instr-atstart=no \
        --compress-strings=no --compress-pos=no \
        --callgrind-out-file="$WORK/$kind.callgrind" \
        "$WORK/$DRIVER" -o "$OPTIONS" "$IMAGE" "$MNT"
    callgrind_control -i on "$DRIVER_PID" >/dev/null 2>&1
    workload "$kind"
    callgrind_control -i off "$DRIVER_PID" >/dev/null 2>&1
    bench_unmount
done

if [ -n "$ROW" ]; then
    python3 "$ROOT/bench/callgrind_split.py" --row "$DRIVER $WORKLOAD" "$OPS" \
        "$WORK/cloud.callgrind" "$WORK/plain.callgrind"
else
    echo "#### $DRIVER, $WORKLOAD ($OPS requests on each side)"
    echo
    python3 "$ROOT/bench/callgrind_split.py" "$OPS" "$WORK/cloud.callgrind" "$WORK/plain.callgrind"
fi
if [ -n "$KEEP" ]; then
    mkdir -p "$KEEP"
    cp "$WORK/cloud.callgrind" "$KEEP/$DRIVER-$WORKLOAD-placeholder.callgrind"
    cp "$WORK/plain.callgrind" "$KEEP/$DRIVER-$WORKLOAD-plain.callgrind"
    echo "Profiles kept in $KEEP" >&2
fi
