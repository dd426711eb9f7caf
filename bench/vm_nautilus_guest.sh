#!/bin/bash
# The job of bench/vm_nautilus.sh, as root in the VM: JOB_DIR holds the
# probe, the extension, its override and the emblems. Prints "fact: ..."
# lines: the seconds from Nautilus's start to the probe loaded and to the
# first window listed, and from the open of the folder to its rows and
# states (CLOCK_MONOTONIC, the probe's clock).
set -uo pipefail
JOB=$1
USER_ID=1000
now() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }
mkdir -p /mnt/sample
mount -t ntfs3 -o uid=$USER_ID,gid=$USER_ID /dev/disk/by-id/virtio-sample /mnt/sample ||
    { echo "fact: mount -t ntfs3 failed"; exit 1; }
echo "fact: the sample through $(findmnt -n -o FSTYPE /mnt/sample)"
folder=/mnt/sample/OneDrive/Documents
count=$(ls -A "$folder" | wc -l)
home=$(mktemp -d /tmp/nautilus-home.XXXXXX)
mkdir -p "$home"/{runtime,services,config/glib-2.0/settings,data/nautilus-python/extensions} \
    "$home/share/icons/hicolor/scalable"
chmod 700 "$home/runtime"
cp "$JOB/nautilus_probe.py" "$home/data/nautilus-python/extensions/"
cp -r "$JOB/emblems" "$home/share/icons/hicolor/scalable/emblems"
columns=$(sed -n 's/^default-visible-columns=//p' "$JOB/90_cirrova-nautilus.gschema.override")
printf '%s\n' "[org/gnome/nautilus/preferences]" "default-folder-viewer='list-view'" \
    "[org/gnome/nautilus/list-view]" "default-visible-columns=$columns" \
    >"$home/config/glib-2.0/settings/keyfile"
cat >"$home/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$home/runtime</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$home/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
chown -R $USER_ID:$USER_ID "$home"
runuser -u user -- Xvfb :5 -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 600); do [ -S /tmp/.X11-unix/X5 ] && break; sleep 0.1; done
start=$(now)
runuser -u user -- env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY=:5 LANG=C.UTF-8 \
    XDG_RUNTIME_DIR="$home/runtime" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" \
    XDG_DATA_HOME="$home/data" XDG_DATA_DIRS="$home/share:/usr/local/share:/usr/share" \
    GSETTINGS_BACKEND=keyfile GTK_A11Y=none NO_AT_BRIDGE=1 GSK_RENDERER=${GSK_RENDERER:-cairo} \
    CIRROVA_PROBE_LOG="$home/probe.log" CIRROVA_PROBE_FIRST="file:///mnt/sample/OneDrive" \
    CIRROVA_PROBE_OPEN="file://$folder" CIRROVA_PROBE_COUNT="$count" \
    CIRROVA_PROBE_WRAP="$JOB/cirrova-nautilus.py" \
    timeout 1200 dbus-run-session --config-file "$home/session.conf" -- \
    nautilus --new-window file:///mnt/sample/OneDrive >"$JOB/nautilus.log" 2>&1
echo "fact: nautilus exited with $?"
kill "$xvfb"
cp "$home/probe.log" "$JOB/" 2>/dev/null
python3 - "$start" "$count" "$home/probe.log" <<'PY'
import sys
start, count = float(sys.argv[1]), int(sys.argv[2])
seen = []
try:
    with open(sys.argv[3]) as f:
        for line in f:
            t, _, rest = line.rstrip("\n").partition(" ")
            name, _, rest = rest.partition(" ")
            seen.append((float(t), name, rest))
except OSError:
    pass
first = lambda name: next((t for t, n, _ in seen if n == name), None)
opened = first("open")
rows = [t for t, n, r in seen if n == "rows" and int(r) >= count]
done = [t for t, n, _ in seen if n == "done"]
def after(t, origin):
    return f"{t - origin:.1f} s" if t is not None and origin is not None else "never"
print(f"fact: Nautilus started to the probe loaded: {after(first('loaded'), start)}")
print(f"fact: Nautilus started to its first window listed: {after(first('first'), start)}")
print(f"fact: open of Documents ({count} entries) to every row: {after(rows[0] if rows else None, opened)}")
print(f"fact: open of Documents to every file's state shown ({len(done)} of {count}): "
      f"{after(max(done) if len(done) >= count else None, opened)}")
PY
