#!/usr/bin/env bash
# Instructions per call of each plugin slot against its bare library
# sequence, counted by callgrind: repeatable where times are not.
#
#   bench/callgrind.sh [--short] [--calls N] [--jobs J] [SLOTS_BENCH]
#
# Runs `slots_bench --callgrind=CASE:SIDE` once per case and side under
# valgrind, collecting only the measured calls, and prints a table: Ir per
# call for the handler and the bare sequence, their ratio, and the
# ntfs_attr_open calls per slot call on each side (from anywhere, the
# library's own included). --short: few calls, to prove it runs. Exits 77
# when valgrind is missing.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CALLS=2000
JOBS=$(nproc)
BENCH=$ROOT/build-bench/bench/slots_bench
while [ $# -gt 0 ]; do
    case "$1" in
    --short) CALLS=8 ;;
    --calls) CALLS=$2; shift ;;
    --jobs) JOBS=$2; shift ;;
    -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) BENCH=$1 ;;
    esac
    shift
done

command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 77; }
[ -x "$BENCH" ] || { echo "callgrind.sh: $BENCH is missing: build slots_bench first" >&2; exit 1; }

OUT=$(mktemp -d /tmp/cirrova-callgrind.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

mapfile -t CASES < <("$BENCH" --list)
run_one() { # CASE SIDE
    valgrind -q --tool=callgrind --instr-atstart=no --collect-atstart=no \
        --compress-strings=no --compress-pos=no \
        --callgrind-out-file="$OUT/$1.$2.out" \
        "$BENCH" --callgrind="$1:$2" --calls="$CALLS" >"$OUT/$1.$2.log" 2>&1 ||
        { echo "callgrind.sh: $1 $2 failed:" >&2; cat "$OUT/$1.$2.log" >&2; return 1; }
}

pids=()
for c in "${CASES[@]}"; do
    for side in handler bare; do
        while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
        run_one "$c" "$side" &
        pids+=($!)
    done
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
[ $status -eq 0 ] || exit 1

# calls= in the log line "CASE SIDE calls=N result_sum=S" is the count made;
# totals: in the profile is the instructions collected over them.
python3 - "$OUT" "${CASES[@]}" <<'EOF'
import re, sys
out, cases = sys.argv[1], sys.argv[2:]

def measure(case, side):
    log = open(f"{out}/{case}.{side}.log").read()
    calls = int(re.search(r"calls=(\d+)", log).group(1))
    result = re.search(r"result_sum=(-?\d+)", log).group(1)
    total, opens, callee = 0, 0, None
    for line in open(f"{out}/{case}.{side}.out"):
        if line.startswith("totals:"):
            total = int(line.split()[1])
        elif line.startswith("cfn="):
            callee = line[4:].strip()
        elif line.startswith("calls=") and callee == "ntfs_attr_open":
            opens += int(line[6:].split()[0])
    return total / calls, opens / calls, calls, result

print("| slot | calls | handler Ir/call | bare Ir/call | handler - bare | ratio | attr opens/call (handler, bare) |")
print("|---|---:|---:|---:|---:|---:|---|")
bad = False
for case in cases:
    h, ho, n, hr = measure(case, "handler")
    b, bo, _, br = measure(case, "bare")
    if hr != br:
        bad = True
        print(f"callgrind.sh: {case}: handler and bare results differ", file=sys.stderr)
    print(f"| {case} | {n} | {h:,.1f} | {b:,.1f} | {h - b:+,.1f} | {h / b:.4f} | {ho:g}, {bo:g} |")
sys.exit(1 if bad else 0)
EOF
