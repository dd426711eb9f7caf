# Mounting through the real drivers with a plugin that is not installed;
# sourced by the demo, the package's mount test and the driver benchmarks.
#
# Everything happens in a private mount namespace: an overlay on
# libntfs-3g's libdir puts the plugin into the driver's plugin directory
# there only, so nothing on the host changes. The caller calls
# enter_namespace "$@" first thing: it re-executes the script inside a new
# namespace, then sets WORK (a scratch directory, removed at exit), MNT and
# LOG, and, when PLUGIN names a plugin file, lays it over the plugin
# directory (without PLUGIN, the caller calls overlay_upper itself).
#
# WORK is a tmpfs of SCRATCH_MIB (default 1024) MiB: images made there stay
# in memory. On disk, their pages could leave the page cache when the
# machine reclaims memory it deems cold, and reads of the image would then
# measure the disk instead of the drivers.
#
# A caller's on_exit function, if defined, runs first at exit, with the
# exit status as its argument.

LIBDIR=
PLUGIN_DIR=
WORK=
MNT=
LOG=
DRIVER_PID=
OVERLAY=
SCRATCH=

fail() {
    echo "${0##*/}: $*" >&2
    exit 1
}

# 77 tells CTest the script was skipped, not passed.
skip() {
    echo "${0##*/}: skipped: $*" >&2
    exit 77
}

# Skips without root or a usable /dev/fuse, or without the given commands.
check_environment() {
    [ "$(id -u)" -eq 0 ] || skip "needs root (it mounts FUSE file systems and an overlay)"
    [ -c /dev/fuse ] || skip "needs /dev/fuse"
    { exec 3<>/dev/fuse; } 2>/dev/null || skip "/dev/fuse cannot be opened"
    exec 3>&-
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || skip "needs $tool"
    done
    [ -z "${PLUGIN:-}" ] || [ -f "$PLUGIN" ] || fail "$PLUGIN is missing: build first"
}

enter_namespace() {
    if [ -z "${CIRROVA_IN_NAMESPACE:-}" ]; then
        # Mounts made from here on vanish with the namespace.
        CIRROVA_IN_NAMESPACE=1 exec unshare -m --propagation private "$BASH" "$0" "$@"
    fi
    # The directory the driver loads plugins from, as it says itself (its
    # help exits non-zero); libntfs-3g's libdir if it says nothing.
    PLUGIN_DIR=$({ /usr/bin/ntfs-3g --help 2>&1 || true; } | sed -n 's/^Plugin path: //p')
    [ -n "$PLUGIN_DIR" ] ||
        PLUGIN_DIR=$(pkg-config --variable=libdir libntfs-3g 2>/dev/null)/ntfs-3g
    LIBDIR=$(dirname "$PLUGIN_DIR")
    [ -d "$LIBDIR" ] || fail "cannot find the driver's library directory"
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/cirrova-${0##*/}.XXXXXX")
    MNT=$WORK/mnt
    LOG=$WORK/driver.log
    trap mount_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    mount -t tmpfs -o "size=${SCRATCH_MIB:-1024}m,mode=0700" cirrova-scratch "$WORK"
    SCRATCH=1
    mkdir "$MNT"
    if [ -n "${PLUGIN:-}" ]; then
        mkdir -p "$WORK/plugin/ntfs-3g"
        cp "$PLUGIN" "$WORK/plugin/ntfs-3g/ntfs-plugin-9000001a.so"
        overlay_upper "$WORK/plugin"
    fi
    [ -z "${PIN_CPUS:-}" ] || pin_cpus
}

# Lays UPPER over the driver's library directory: UPPER/ntfs-3g holds the
# plugin. UPPER must be inside WORK, where the overlay's work directory goes.
overlay_upper() {
    mkdir -p "$WORK/overlay-work"
    mount -t overlay overlay \
        -o "lowerdir=$LIBDIR,upperdir=$1,workdir=$WORK/overlay-work" "$LIBDIR"
    OVERLAY=1
}

is_mounted() {
    awk -v m="$MNT" '$5 == m { found = 1 } END { exit !found }' /proc/self/mountinfo
}

# With PIN_CPUS set and two CPUs or more, the driver runs on the last and
# this script, with the workloads it starts, on the one before it: fewer
# migrations, less noise from the rest of the machine.
DRIVER_CPU=
pin_cpus() {
    command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ] || return 0
    DRIVER_CPU=$(($(nproc) - 1))
    taskset -cp $(($(nproc) - 2)) $$ >/dev/null
}

# mount_volume COMMAND... : starts the driver in the foreground (the caller
# passes the image, $MNT and options), its output appended to $LOG, and
# waits until the volume is mounted.
mount_volume() {
    local name=${1##*/}
    if [ -n "$DRIVER_CPU" ]; then set -- taskset -c "$DRIVER_CPU" "$@"; fi
    "$@" >>"$LOG" 2>&1 &
    DRIVER_PID=$!
    local i
    for i in $(seq 6000); do
        is_mounted && return 0
        kill -0 "$DRIVER_PID" 2>/dev/null || {
            cat "$LOG" >&2
            DRIVER_PID=
            fail "$name exited before mounting"
        }
        sleep 0.01
    done
    fail "$name did not mount within a minute"
}

# CPU time the driver has used so far, in milliseconds (the scheduler's
# nanosecond count, summed over its threads).
driver_cpu_ms() {
    cat /proc/"$DRIVER_PID"/task/*/sched 2>/dev/null |
        awk '$1 == "se.sum_exec_runtime" { t += $3 } END { printf "%.6f\n", t }'
}

# Unmounts and waits for the driver to flush the volume and exit, so that
# the image is complete and can be mounted again.
unmount_volume() {
    [ -n "$DRIVER_PID" ] || return 0
    umount "$MNT" || fail "cannot unmount $MNT"
    local status=0
    wait "$DRIVER_PID" || status=$?
    DRIVER_PID=
    [ "$status" -eq 0 ] || fail "the driver exited with status $status"
}

mount_cleanup() {
    local status=$?
    trap - EXIT INT TERM
    set +e # tear down as much as possible
    cd /
    declare -F on_exit >/dev/null && on_exit "$status"
    if [ -n "$DRIVER_PID" ]; then
        is_mounted && { umount "$MNT" || umount -l "$MNT"; }
        # The driver flushes the volume after the unmount; give it time.
        for _ in $(seq 300); do kill -0 "$DRIVER_PID" 2>/dev/null || break; sleep 0.1; done
        kill "$DRIVER_PID" 2>/dev/null
        wait "$DRIVER_PID" 2>/dev/null
    fi
    # Processes started here map libraries through the overlay: detach it
    # lazily. The namespace ends with this script anyway.
    [ -n "$OVERLAY" ] && umount -l "$LIBDIR"
    [ -n "$SCRATCH" ] && umount -l "$WORK"
    [ -n "$WORK" ] && rm -rf --one-file-system "$WORK"
    exit "$status"
}
