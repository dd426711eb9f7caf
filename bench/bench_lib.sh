# What the driver benchmarks share, sourced after scripts/sandbox/sandbox.sh:
# the tools they need, CPU pinning and the driver's CPU time.

# Skips (exit 77) unless each of the given commands is there.
need_commands() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "${0##*/}: skipped: needs $tool" >&2; exit 77; }
    done
}

# After pin_cpus (with two CPUs or more), the driver runs on the last and
# this script, with the workloads it starts, on the one before it: fewer
# migrations, less noise from the rest of the machine.
DRIVER_CPU=
DRIVER_PID=
pin_cpus() {
    command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ] || return 0
    DRIVER_CPU=$(($(nproc) - 1))
    taskset -cp $(($(nproc) - 2)) $$ >/dev/null
}

# bench_mount COMMAND...: starts the driver (the caller passes the image,
# $MNT and the options) and waits for the mount; sets DRIVER_PID.
bench_mount() {
    [ -z "$DRIVER_CPU" ] || set -- taskset -c "$DRIVER_CPU" "$@"
    DRIVER_PID=$(sandbox_mount "$MNT" "$LOG" "$@") || fail "the driver did not mount the volume"
}

bench_unmount() {
    sandbox_unmount "$MNT" || fail "the driver did not stop cleanly"
    DRIVER_PID=
}

# CPU time the driver has used so far, in milliseconds (the scheduler's
# nanosecond count, summed over its threads).
driver_cpu_ms() {
    cat /proc/"$DRIVER_PID"/task/*/sched 2>/dev/null |
        awk '$1 == "se.sum_exec_runtime" { t += $3 } END { printf "%.6f\n", t }'
}
