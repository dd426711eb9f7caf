# The one way every suite, the demo and the benchmarks mount volumes
# through the real drivers with a plugin that is not installed. Sourced by
# shell scripts; everything else calls it through cirrova-sandbox, its
# command line.
#
# A sandbox is a private mount namespace and PID namespace: a tmpfs holds
# its scratch files, and an overlay on the driver's library directory puts
# the plugin into the driver's plugin directory there only. Nothing on the
# host changes, and nothing started inside outlives it: when its first
# process ends, the kernel ends every other.
#
# The plugin directory is the one the driver names itself ("Plugin path:"
# in `ntfs-3g --help`), or libntfs-3g's libdir followed by ntfs-3g when it
# names none: the directory an installed plugin goes to.

SANDBOX_TOOL=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/cirrova-sandbox
. "${SANDBOX_TOOL%/*}/desktop.sh"
SANDBOX_PLUGIN_NAME=ntfs-plugin-9000001a.so
# Guards against a hang only: a mount or a driver's exit takes milliseconds.
SANDBOX_GUARD_TICKS=6000 # of 10 ms

sandbox_error() {
    echo "cirrova-sandbox: $*" >&2
}

# fail, for the scripts that source this file.
# shellcheck source=../lib.sh
. "${SANDBOX_TOOL%/*}/../lib.sh"

# 77 tells CTest (and the callers) that the sandbox cannot run here.
sandbox_skip() {
    echo "cirrova-sandbox: skipped: $*" >&2
    exit 77
}

sandbox_plugin_dir() {
    local driver dir
    driver=$(command -v ntfs-3g 2>/dev/null || echo /usr/bin/ntfs-3g)
    # The help exits non-zero.
    dir=$({ "$driver" --help 2>&1 || true; } | sed -n 's/^Plugin path: //p' | head -n 1)
    if [ -z "$dir" ]; then
        dir=$(pkg-config --variable=libdir libntfs-3g 2>/dev/null) || dir=
        [ -n "$dir" ] && dir=$dir/ntfs-3g
    fi
    [ -n "$dir" ] || {
        sandbox_error "cannot tell the driver's plugin directory (no ntfs-3g, no libntfs-3g.pc)"
        return 1
    }
    echo "$dir"
}

# Skips without root or a usable /dev/fuse.
sandbox_check() {
    [ "$(id -u)" -eq 0 ] || sandbox_skip "needs root (it mounts FUSE file systems and an overlay)"
    [ -c /dev/fuse ] || sandbox_skip "needs /dev/fuse"
    { exec 3<>/dev/fuse; } 2>/dev/null || sandbox_skip "/dev/fuse cannot be opened"
    exec 3>&-
    command -v unshare >/dev/null || sandbox_skip "needs unshare (util-linux)"
}

# mountinfo writes space, tab, newline and backslash in octal.
sandbox_escaped() {
    local s=${1//\\/\\134}
    s=${s// /\\040}
    s=${s//$'\t'/\\011}
    printf '%s' "${s//$'\n'/\\012}"
}

# The path goes through the environment: awk -v would read its escapes.
sandbox_is_mounted() {
    SANDBOX_PATH=$(sandbox_escaped "$1") awk '$5 == ENVIRON["SANDBOX_PATH"] { found = 1 }
        END { exit !found }' /proc/self/mountinfo
}

# What a driver left in its state directory: MOUNTPOINT.driver holds its pid
# and, once it has exited, its exit status as the shell gives it (128 + the
# signal for one killed).
sandbox_state() {
    printf '%s.driver' "${1%/}"
}

sandbox_status_text() {
    if [ "$1" -gt 128 ]; then echo "killed by signal $(($1 - 128))"; else echo "exited with status $1"; fi
}

# Waits until the driver of MOUNTPOINT has exited; its status on stdout.
sandbox_wait_exit() {
    local state i
    state=$(sandbox_state "$1")
    for ((i = 0; i < SANDBOX_GUARD_TICKS; ++i)); do
        [ -f "$state/status" ] && { cat "$state/status"; return 0; }
        sleep 0.01
    done
    return 1
}

# sandbox_mount MOUNTPOINT LOG COMMAND... : starts COMMAND, a driver that
# mounts MOUNTPOINT in the foreground (-o no_detach), its output appended to
# LOG, and waits until MOUNTPOINT is mounted. Prints the driver's pid.
sandbox_mount() {
    local mnt=${1%/} log=$2 state pid i
    shift 2
    state=$(sandbox_state "$mnt")
    if sandbox_is_mounted "$mnt"; then
        sandbox_error "$mnt is already a mount point"
        return 1
    fi
    rm -rf "$state" && mkdir -p "$state" || return 1
    # A watcher keeps the driver's exit status; it holds none of the
    # caller's descriptors, so a caller reading our output is not kept waiting.
    (
        "$@" </dev/null >>"$log" 2>&1 &
        echo $! >"$state/pid"
        status=0
        wait $! || status=$?
        echo "$status" >"$state/status.new" && mv "$state/status.new" "$state/status"
    ) </dev/null >/dev/null 2>&1 &
    for ((i = 0; i < SANDBOX_GUARD_TICKS; ++i)); do
        if [ -f "$state/status" ]; then
            sandbox_error "${1##*/} $(sandbox_status_text "$(cat "$state/status")") before mounting $mnt:"
            cat "$log" >&2
            return 1
        fi
        if [ -s "$state/pid" ] && sandbox_is_mounted "$mnt"; then
            cat "$state/pid"
            return 0
        fi
        sleep 0.01
    done
    sandbox_error "${1##*/} did not mount $mnt within a minute"
    sandbox_kill "$mnt" KILL >/dev/null 2>&1
    return 1
}

# The drivers serving MOUNTPOINT that went to the background themselves, as
# when mount(8) starts them: the processes whose arguments name it.
sandbox_daemons_of() {
    local cmdline pid
    for cmdline in /proc/[0-9]*/cmdline; do
        pid=${cmdline#/proc/}
        pid=${pid%/cmdline}
        [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] || continue
        case $(head -c 64 "$cmdline" 2>/dev/null | tr '\0' '\n' | head -n 1) in
        *ntfs-3g | *mount.ntfs) ;;
        *) continue ;;
        esac
        tr '\0' '\n' <"$cmdline" 2>/dev/null | grep -qxF -- "$1" && echo "$pid"
    done
}

# sandbox_unmount_daemon MOUNTPOINT [COMMAND...]: unmounts a MOUNTPOINT
# whose driver went to the background, with umount or COMMAND (udisksctl
# unmount, say), and waits for the driver to exit. Its exit status is its
# parent's to see, not ours.
sandbox_unmount_daemon() {
    local mnt=$1 pids i
    shift
    pids=$(sandbox_daemons_of "$mnt")
    [ $# -gt 0 ] || set -- umount "$mnt"
    "$@" || { sandbox_error "cannot unmount $mnt"; return 1; }
    if sandbox_is_mounted "$mnt"; then
        sandbox_error "$mnt is still mounted after: $*"
        return 1
    fi
    for ((i = 0; i < SANDBOX_GUARD_TICKS; ++i)); do
        # shellcheck disable=SC2086
        kill -0 $pids 2>/dev/null || return 0
        sleep 0.01
    done
    sandbox_error "the driver of $mnt did not exit after the unmount"
    return 1
}

# sandbox_unmount MOUNTPOINT [COMMAND...]: unmounts MOUNTPOINT (with
# COMMAND instead of umount, if given) and waits for its driver to write the
# volume back and exit. Fails when the driver does not exit cleanly.
sandbox_unmount() {
    local mnt=${1%/} state status
    shift
    state=$(sandbox_state "$mnt")
    if [ ! -s "$state/pid" ]; then
        sandbox_is_mounted "$mnt" || { sandbox_error "no driver was started on $mnt"; return 1; }
        sandbox_unmount_daemon "$mnt" "$@"
        return
    fi
    [ $# -gt 0 ] || set -- umount "$mnt"
    if sandbox_is_mounted "$mnt" && ! "$@"; then
        sandbox_error "cannot unmount $mnt"
        umount -l "$mnt"
    fi
    if ! status=$(sandbox_wait_exit "$mnt"); then
        sandbox_error "the driver of $mnt did not exit after the unmount"
        kill -KILL "$(cat "$state/pid")" 2>/dev/null
        sandbox_wait_exit "$mnt" >/dev/null
        return 1
    fi
    rm -rf "$state"
    [ "$status" -eq 0 ] || { sandbox_error "the driver of $mnt $(sandbox_status_text "$status")"; return 1; }
}

# sandbox_kill MOUNTPOINT [SIGNAL]: kills the driver with SIGNAL (KILL by
# default), as a crash would, waits for it and detaches its dead mount,
# whose requests fail with ENOTCONN. Fails unless the signal ended it.
sandbox_kill() {
    local mnt=${1%/} signal=${2:-KILL} state status number
    state=$(sandbox_state "$mnt")
    [ -s "$state/pid" ] || { sandbox_error "no driver was started on $mnt"; return 1; }
    kill -"$signal" "$(cat "$state/pid")" || return 1
    status=$(sandbox_wait_exit "$mnt") || { sandbox_error "the driver of $mnt did not die"; return 1; }
    if sandbox_is_mounted "$mnt" && ! umount -l "$mnt"; then
        sandbox_error "cannot detach $mnt"
        return 1
    fi
    rm -rf "$state"
    if [[ $signal =~ ^[0-9]+$ ]]; then number=$signal; else number=$(kill -l "${signal#SIG}"); fi
    [ "$status" -eq $((128 + number)) ] ||
        { sandbox_error "the driver of $mnt $(sandbox_status_text "$status"), not by SIG$signal"; return 1; }
}

# Loop devices. Each is held open by a process of the sandbox, and detached
# at once: the kernel then only marks it to be cleared at its last close,
# which comes however the sandbox ends, killed included.
sandbox_loops() {
    printf '%s/.loops' "$CIRROVA_SANDBOX"
}

# sandbox_attach IMAGE: puts IMAGE, a file in the sandbox, on a free loop
# device and prints the device's name.
sandbox_attach() {
    local image dev name holder i
    image=$(realpath -- "$1") || return 1
    case $image in
    "$CIRROVA_SANDBOX"/*) ;;
    *) sandbox_error "attach: $image is not in the sandbox"; return 1 ;;
    esac
    mkdir -p "$(sandbox_loops)" || return 1
    dev=$(losetup --find --show -- "$image") || return 1
    name=${dev##*/}
    # shellcheck disable=SC2217 # it only holds the device open
    sleep infinity <"$dev" >/dev/null 2>&1 &
    holder=$!
    printf '%s\n%s\n' "$holder" "$image" >"$(sandbox_loops)/$name"
    for ((i = 0; i < SANDBOX_GUARD_TICKS; ++i)); do
        [ "$(readlink "/proc/$holder/fd/0")" = "$dev" ] && break
        sleep 0.01
    done
    losetup --detach "$dev"
    if [ "$(cat "/sys/class/block/$name/loop/autoclear" 2>/dev/null)" != 1 ]; then
        sandbox_error "$dev is not held: it would outlive the sandbox"
        sandbox_detach "$dev"
        return 1
    fi
    desktop_loop_added "$dev" || { sandbox_detach "$dev"; return 1; }
    echo "$dev"
}

# The image a loop device of the sandbox serves, or nothing once detached.
sandbox_backing_file() {
    cat "/sys/class/block/${1##*/}/loop/backing_file" 2>/dev/null
}

# sandbox_detach DEVICE: lets go of a loop device of the sandbox and waits
# until the kernel has detached it, which it does once nothing has it open
# (unmount first).
sandbox_detach() {
    local dev=$1 entry holder image i
    entry=$(sandbox_loops)/${dev##*/}
    [ -f "$entry" ] || { sandbox_error "detach: $dev was not attached in this sandbox"; return 1; }
    { read -r holder && read -r image; } <"$entry"
    kill "$holder" 2>/dev/null
    for ((i = 0; i < SANDBOX_GUARD_TICKS; ++i)); do
        [ "$(sandbox_backing_file "$dev")" = "$image" ] || break
        sleep 0.01
    done
    rm -f "$entry"
    desktop_loop_removed "$dev"
    [ "$(sandbox_backing_file "$dev")" != "$image" ] ||
        { sandbox_error "$dev is still in use: it is detached once that ends"; return 1; }
}

# Unmounts what is still mounted from the sandbox's loop devices (a file
# manager's mounts, say), then detaches them.
sandbox_detach_all() {
    local entry dev mnt
    [ -d "$(sandbox_loops)" ] || return 0
    for entry in "$(sandbox_loops)"/*; do
        [ -f "$entry" ] || continue
        dev=/dev/${entry##*/}
        findmnt -rn -S "$dev" -o TARGET | while IFS= read -r mnt; do
            # findmnt writes unusual characters as \xHH.
            sandbox_unmount_daemon "$(printf '%b' "$mnt")" 2>/dev/null
        done
        sandbox_detach "$dev"
    done
}

# Stops whatever drivers are still running under SCRATCH, gracefully first.
sandbox_stop_all() {
    local state
    find "$1" -xdev -type d -name '*.driver' -print0 2>/dev/null |
        while IFS= read -r -d '' state; do
            [ -s "$state/pid" ] || continue
            sandbox_unmount "${state%.driver}" 2>/dev/null ||
                sandbox_kill "${state%.driver}" KILL 2>/dev/null
        done
}

# sandbox_run [--plugin FILE] [--scratch-mib N] [--desktop UID] -- COMMAND...:
# runs COMMAND in a new sandbox and exits with its status. FILE goes into
# the driver's plugin directory there. With --desktop, the sandbox also has
# a network namespace of its own and runs what a desktop has (desktop.sh),
# udisks for the user of UID among it. COMMAND finds, in its environment:
#   CIRROVA_SANDBOX       the scratch directory, a tmpfs of N MiB (default
#                         1024) that vanishes with the sandbox
#   CIRROVA_PLUGIN_DIR    the driver's plugin directory; the plugin in it can
#                         be replaced between mounts
#   CIRROVA_SANDBOX_TOOL  this command line, for mount, unmount, kill,
#                         attach and detach
#   CIRROVA_UDISKS        with --desktop, 1 when udisks runs; otherwise
#   CIRROVA_UDISKS_MISSING  says why it cannot here
sandbox_run() {
    local plugin= scratch_mib=1024 desktop=
    while [ $# -gt 0 ]; do
        case $1 in
        --plugin) plugin=$2; shift 2 ;;
        --scratch-mib) scratch_mib=$2; shift 2 ;;
        --desktop) desktop=$2; shift 2 ;;
        --) shift; break ;;
        *) sandbox_error "run: unknown option $1"; exit 2 ;;
        esac
    done
    [ $# -gt 0 ] || { sandbox_error "run: no command"; exit 2; }
    [ -z "$plugin" ] || [ -f "$plugin" ] || { sandbox_error "no plugin $plugin"; exit 1; }
    if [ -z "${CIRROVA_SANDBOX_INSIDE:-}" ]; then
        sandbox_check
        # In the new PID namespace this script is the first process.
        CIRROVA_SANDBOX_INSIDE=1 exec unshare --mount --propagation private --pid --fork \
            --kill-child --mount-proc ${desktop:+--net} "$BASH" "$SANDBOX_TOOL" run \
            ${plugin:+--plugin "$(realpath "$plugin")"} --scratch-mib "$scratch_mib" \
            ${desktop:+--desktop "$desktop"} -- "$@"
    fi
    unset CIRROVA_SANDBOX_INSIDE

    local plugin_dir libdir scratch status=0
    plugin_dir=$(sandbox_plugin_dir) || exit 1
    libdir=$(dirname "$plugin_dir")
    [ -d "$libdir" ] || { sandbox_error "the driver's library directory $libdir is missing"; exit 1; }
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/cirrova-sandbox.XXXXXX") || exit 1
    # Images made here stay in memory: on disk their pages could leave the
    # page cache, and reading them would measure the disk, not the drivers.
    if ! mount -t tmpfs -o "size=${scratch_mib}m,mode=0700" cirrova-sandbox "$scratch"; then
        rmdir "$scratch"
        exit 1
    fi
    mkdir "$scratch/.overlay" "$scratch/.overlay/upper" "$scratch/.overlay/work" &&
        mkdir -p "$scratch/.overlay/upper/${plugin_dir##*/}" || exit 1
    [ -z "$plugin" ] || cp "$plugin" "$scratch/.overlay/upper/${plugin_dir##*/}/$SANDBOX_PLUGIN_NAME" ||
        exit 1
    if ! mount -t overlay overlay \
        -o "lowerdir=$libdir,upperdir=$scratch/.overlay/upper,workdir=$scratch/.overlay/work" "$libdir"; then
        sandbox_error "cannot lay an overlay on $libdir"
        exit 1
    fi

    export CIRROVA_SANDBOX=$scratch CIRROVA_PLUGIN_DIR=$plugin_dir CIRROVA_SANDBOX_TOOL=$SANDBOX_TOOL
    if [ -n "$desktop" ] && ! desktop_start "$desktop"; then
        status=1
    else
        "$@" &
        # Signals meant for the sandbox end the command, which is then waited for.
        trap 'kill -TERM $! 2>/dev/null' INT TERM
        while :; do
            wait $! && status=0 || status=$?
            kill -0 $! 2>/dev/null || break
        done
        trap - INT TERM
    fi

    sandbox_stop_all "$scratch"
    sandbox_detach_all
    desktop_stop
    cd /
    # Processes may still map libraries through the overlay: detach lazily.
    umount -l "$libdir"
    umount -l "$scratch"
    rmdir "$scratch"
    exit "$status"
}

# For shell scripts: sandbox_enter [--plugin FILE] [--scratch-mib N] -- "$@"
# runs the calling script again inside a new sandbox, with the arguments it
# was given, unless it already is inside one. There it sets WORK (the
# scratch directory), PLUGIN_DIR, MNT (an empty mount point in WORK) and
# LOG (a file in WORK for the driver's output).
sandbox_enter() {
    if [ -z "${CIRROVA_SANDBOX:-}" ]; then
        local options=()
        while [ $# -gt 0 ] && [ "$1" != -- ]; do
            options+=("$1")
            shift
        done
        shift
        exec "$SANDBOX_TOOL" run "${options[@]}" -- "$BASH" "$0" "$@"
    fi
    WORK=$CIRROVA_SANDBOX
    PLUGIN_DIR=$CIRROVA_PLUGIN_DIR
    MNT=$WORK/mnt
    LOG=$WORK/driver.log
    mkdir -p "$MNT"
}
