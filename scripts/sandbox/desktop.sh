# What a desktop has, for the suites that mount as a file manager does: the
# system bus (dbus-daemon), systemd-udevd, polkitd and udisksd, started in a
# sandbox (sandbox.sh, which sources this file) and ended with it.
#
# Nothing reaches the host. /run and /media are tmpfs of the sandbox's own
# mount namespace, and so is the desktop user's entry in /etc/passwd where
# the machine has none. The bus reads a configuration of ours that activates no
# service, so nothing it would start on demand (logind, say) runs; polkit
# reads a rule directory of ours, which lets the desktop user do what udisks
# offers. systemd-udevd sees the uevents of the whole machine, so it is
# confined three ways: its /dev is a directory of the sandbox holding only
# null and the sandbox's loop devices, so it can change no node or link of
# the host's /dev; one rule file of ours replaces the system's rule
# directories, so it runs no program, loads no module and writes no sysfs
# attribute, and only imports blkid's properties for the loop devices whose
# backing file is in the sandbox; and the sandbox's network namespace keeps
# its messages to this sandbox's udisksd.

DESKTOP_UDEVD_PATHS=(/lib/systemd/systemd-udevd /usr/lib/systemd/systemd-udevd)
DESKTOP_POLKITD_PATHS=(/usr/lib/polkit-1/polkitd /usr/libexec/polkitd)
DESKTOP_UDISKSD_PATHS=(/usr/libexec/udisks2/udisksd /usr/lib/udisks2/udisksd)
DESKTOP_RULE_DIRS=(/etc/udev/rules.d /usr/local/lib/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d)

desktop_first_of() {
    local path
    for path in "$@"; do
        [ -x "$path" ] && { echo "$path"; return 0; }
    done
    return 1
}

# Why udisks cannot run here, or nothing when it can.
desktop_missing() {
    local uid=$1 tool
    for tool in dbus-daemon dbus-send udevadm udisksctl; do
        command -v "$tool" >/dev/null || { echo "$tool is missing"; return; }
    done
    desktop_first_of "${DESKTOP_UDEVD_PATHS[@]}" >/dev/null || { echo "systemd-udevd is missing"; return; }
    desktop_first_of "${DESKTOP_POLKITD_PATHS[@]}" >/dev/null || { echo "polkitd is missing"; return; }
    desktop_first_of "${DESKTOP_UDISKSD_PATHS[@]}" >/dev/null ||
        echo "udisksd is missing: Debian package udisks2"
}

# udisks mounts below /media/NAME, for a user with a name: where no user
# has UID (a fresh root, say), the sandbox gets one, in copies of
# /etc/passwd and /etc/group bound over them in its mount namespace only.
desktop_user() {
    local uid=$1 dir
    getent passwd "$uid" >/dev/null && return 0
    dir=$(desktop_dir)
    cp /etc/passwd "$dir/passwd" && cp /etc/group "$dir/group" || return 1
    echo "cirrova-desktop:x:$uid:$uid:Cirrova desktop user:/nonexistent:/usr/sbin/nologin" \
        >>"$dir/passwd"
    getent group "$uid" >/dev/null || echo "cirrova-desktop:x:$uid:" >>"$dir/group"
    mount --bind "$dir/passwd" /etc/passwd && mount --bind "$dir/group" /etc/group
}

# Whether PID runs (and is not a zombie, which its parent has yet to reap).
desktop_alive() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
    [ "${state:0:1}" != Z ]
}

desktop_dir() {
    printf '%s/.desktop' "$CIRROVA_SANDBOX"
}

# Waits until NAME is owned on the system bus.
desktop_wait_name() {
    local i
    for ((i = 0; i < SANDBOX_GUARD_TICKS; ++i)); do
        dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true' &&
            return 0
        sleep 0.01
    done
    sandbox_error "$1 did not appear on the system bus"
    return 1
}

# desktop_service NAME COMMAND...: starts COMMAND in the background, its
# output in NAME.log, its pid in NAME.pid.
desktop_service() {
    local dir name=$1
    dir=$(desktop_dir)
    shift
    "$@" </dev/null >"$dir/$name.log" 2>&1 &
    echo $! >"$dir/$name.pid"
}

desktop_failed() {
    local dir log
    dir=$(desktop_dir)
    sandbox_error "the desktop's services did not start: $1"
    for log in "$dir"/*.log; do
        [ -s "$log" ] && { echo "--- ${log##*/}"; tail -n 20 "$log"; } >&2
    done
    return 1
}

desktop_config() {
    local dir=$1 user=$2
    mkdir -p "$dir/polkit" "$dir/rules" "$dir/dev" || return 1
    cat >"$dir/bus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <user>messagebus</user>
  <auth>EXTERNAL</auth>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
  <includedir>/etc/dbus-1/system.d</includedir>
</busconfig>
EOF
    cat >"$dir/polkit/50-cirrova-sandbox.rules" <<EOF
// The sandbox's desktop user may do all that udisks offers.
polkit.addRule(function (action, subject) {
    if (action.id.indexOf("org.freedesktop.udisks2.") == 0 && subject.user == "$user")
        return polkit.Result.YES;
});
EOF
    cat >"$dir/rules/90-cirrova-sandbox.rules" <<EOF
# Only the sandbox's own loop devices: their file system's properties.
SUBSYSTEM=="block", KERNEL=="loop[0-9]*", ATTR{loop/backing_file}=="$CIRROVA_SANDBOX/*", IMPORT{builtin}="blkid"
EOF
    mknod -m 0666 "$dir/dev/null" c 1 3
}

# desktop_start UID: starts the services, for the user of UID; exports
# CIRROVA_UDISKS=1 when they run, else CIRROVA_UDISKS_MISSING with the
# reason. Fails when they are there but do not start.
desktop_start() {
    local uid=$1 missing user dir udevd polkitd udisksd rules i
    missing=$(desktop_missing "$uid")
    if [ -n "$missing" ]; then
        export CIRROVA_UDISKS_MISSING=$missing
        return 0
    fi
    udevd=$(desktop_first_of "${DESKTOP_UDEVD_PATHS[@]}")
    polkitd=$(desktop_first_of "${DESKTOP_POLKITD_PATHS[@]}")
    udisksd=$(desktop_first_of "${DESKTOP_UDISKSD_PATHS[@]}")
    dir=$(desktop_dir)
    mkdir -p "$dir" && desktop_user "$uid" || return 1
    user=$(getent passwd "$uid" | cut -d: -f1)
    mount -t tmpfs -o mode=0755 sandbox-run /run &&
        mount -t tmpfs -o mode=0755 sandbox-media /media &&
        mkdir -p /run/dbus /run/udev && desktop_config "$dir" "$user" &&
        mount --bind "$dir/polkit" /etc/polkit-1/rules.d || return 1

    desktop_service dbus dbus-daemon --nofork --nopidfile --config-file="$dir/bus.conf"
    for ((i = 0; i < SANDBOX_GUARD_TICKS; ++i)); do
        [ -S /run/dbus/system_bus_socket ] && break
        sleep 0.01
    done
    [ -S /run/dbus/system_bus_socket ] || { desktop_failed "no system bus"; return 1; }

    # udevd in a mount namespace of its own, with its /dev and its rules.
    rules=()
    for i in "${DESKTOP_RULE_DIRS[@]}"; do
        [ -d "$i" ] && rules+=("$i")
    done
    desktop_service udevd env SYSTEMD_LOG_TARGET=console unshare --mount --propagation private \
        "$BASH" -c 'dir=$1; shift; mount --bind "$dir/dev" /dev || exit 1
            for d in "${@:2}"; do mount --bind "$dir/rules" "$d" || exit 1; done
            exec "$1"' - "$dir" "$udevd" "${rules[@]}"
    for ((i = 0; i < SANDBOX_GUARD_TICKS; ++i)); do
        udevadm control --ping 2>/dev/null && break
        sleep 0.01
    done
    udevadm control --ping 2>/dev/null || { desktop_failed "systemd-udevd does not answer"; return 1; }

    desktop_service polkitd "$polkitd" --no-debug
    desktop_wait_name org.freedesktop.PolicyKit1 || { desktop_failed polkitd; return 1; }
    desktop_service udisksd "$udisksd"
    desktop_wait_name org.freedesktop.UDisks2 || { desktop_failed udisksd; return 1; }
    export CIRROVA_UDISKS=1
}

# Stops the services, each by its pid, the last started first.
desktop_stop() {
    local dir name pid i
    dir=$(desktop_dir)
    for name in udisksd polkitd udevd dbus; do
        [ -s "$dir/$name.pid" ] || continue
        pid=$(cat "$dir/$name.pid")
        kill -TERM "$pid" 2>/dev/null || continue
        for ((i = 0; i < SANDBOX_GUARD_TICKS; ++i)); do
            desktop_alive "$pid" || break
            sleep 0.01
        done
        desktop_alive "$pid" && { sandbox_error "$name did not stop"; kill -KILL "$pid"; }
        rm -f "$dir/$name.pid"
    done
}

# A loop device DEVICE was attached in the sandbox: udevd gets its node and
# reads its file system, and udisks is waited for until it knows of it.
desktop_loop_added() {
    local dev=$1 dir number type i
    dir=$(desktop_dir)
    [ -n "${CIRROVA_UDISKS:-}" ] || return 0
    number=$(cat "/sys/class/block/${dev##*/}/dev") || return 1
    mknod -m 0600 "$dir/dev/${dev##*/}" b "${number%:*}" "${number#*:}" || return 1
    # The kernel's own event may have come before the node.
    udevadm trigger --action=change "/sys/class/block/${dev##*/}" && udevadm settle || return 1
    type=$(udevadm info --query=property --name="$dev" | sed -n 's/^ID_FS_TYPE=//p')
    [ -n "$type" ] || return 0
    for ((i = 0; i < SANDBOX_GUARD_TICKS; ++i)); do
        udisksctl info -b "$dev" 2>/dev/null | grep -Eq "^ +IdType: +$type\$" && return 0
        sleep 0.01
    done
    sandbox_error "udisks did not see the $type file system of $dev"
    return 1
}

desktop_loop_removed() {
    rm -f "$(desktop_dir)/dev/${1##*/}"
}
