#!/usr/bin/env bash
# The file managers' packages as a user installs them: apt installs them,
# with the plugin's package, into this system, which holds GNOME Files and
# Dolphin; then the emblems are in the icon theme's cache, the extension is
# in the directory nautilus-python loads extensions from and loads as it
# does, GSettings gives the extension's vendor default for Nautilus's list
# columns, and a real Dolphin, under Xvfb, loads the installed overlay
# plugin. Purged at the end, after which the default is Nautilus's own again.
# Runs only in the desktop leg's own root (tests/matrix/chroot/arch-tests
# desktop-RELEASE sets CIRROVA_LEG), as root: anywhere else it would install
# packages into a system that is not the test's.
# Usage: desktop-install-test.sh DEB_DIR PLUGIN_DEB PACKAGE...
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

DEB_DIR=$1
PLUGIN_DEB=$2
shift 2
PACKAGES=("$@")

[[ ${CIRROVA_LEG:-} == desktop-* ]] ||
    skip "it installs packages into the system: it runs in the desktop leg's root only (./run desktop RELEASE)"
[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
for program in apt-get gsettings xvfb-run dbus-run-session; do
    command -v "$program" >/dev/null || skip "$program is missing"
done
[ -f "$PLUGIN_DEB" ] || fail "$PLUGIN_DEB is missing (Package.build makes it)"
debs=("$PLUGIN_DEB")
for package in "${PACKAGES[@]}"; do
    deb=("$DEB_DIR/${package}"_*.deb)
    [ ${#deb[@]} -eq 1 ] && [ -f "${deb[0]}" ] || fail "not one $package package in $DEB_DIR: ${deb[*]}"
    debs+=("${deb[0]}")
done

work=$(mktemp -d /tmp/cirrova-desktop-install.XXXXXX)
export DEBIAN_FRONTEND=noninteractive HOME=$work/home
mkdir -p "$HOME"
installed=(cirrova "${PACKAGES[@]}")
cleanup() {
    [ -z "${dolphin_group:-}" ] || kill -- "-$dolphin_group" 2>/dev/null || true
    apt-get -o DPkg::Lock::Timeout=600 purge -y -q "${installed[@]}" >"$work/purge.log" 2>&1 ||
        echo "purging ${installed[*]} failed: $(tail -n 5 "$work/purge.log")" >&2
}
for package in "${installed[@]}"; do
    ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
        fail "$package is installed already: this test installs and purges it"
done
trap 'cleanup; rm -rf "$work"' EXIT

# The default columns with no user setting (the memory backend reads none).
columns() { GSETTINGS_BACKEND=memory gsettings get org.gnome.nautilus.list-view default-visible-columns; }
before=$(columns)

apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 ||
    fail "apt-get install:"$'\n'"$(tail -n 30 "$work/install.log")"
# apt installs what they need from this release's archive: here that is all
# there already, so only the packages themselves are new.
new=$(sed -n '/^The following NEW packages will be installed:/,/^[^ ]/p' "$work/install.log" |
    sed '1d;$d' | tr -s ' \n' '\n' | sed '/^$/d' | sort | tr '\n' ' ')
[ "$new" = "$(printf '%s\n' "${installed[@]}" | sort | tr '\n' ' ')" ] ||
    fail "apt installed $new, not ${installed[*]}"
for package in "${installed[@]}"; do
    dpkg-query -W -f='${Status}' "$package" | grep -q "install ok installed" || fail "$package is not installed"
    echo "installed: $(dpkg-query -W -f='${Package} ${Version} (${Architecture})' "$package")"
done

for package in "${PACKAGES[@]}"; do
    case $package in
    cirrova-emblems)
        # Debian's trigger on the icon directories rebuilt the theme's cache
        # (where there is one to rebuild: gtk-update-icon-cache).
        cache=/usr/share/icons/hicolor/icon-theme.cache
        if [ -f "$cache" ]; then
            for svg in $(dpkg -L cirrova-emblems | grep '\.svg$'); do
                name=$(basename "$svg" .svg)
                grep -aqF "$name" "$cache" || fail "$cache does not list $name"
            done
            echo "cirrova-emblems: $cache lists its $(dpkg -L cirrova-emblems | grep -c '\.svg$') emblems"
        else
            echo "cirrova-emblems: no icon cache for hicolor here (no gtk-update-icon-cache): the theme is read as it is"
        fi
        ;;
    cirrova-nautilus)
        extension=$(dpkg -L cirrova-nautilus | grep '\.py$')
        # The directory python3-nautilus gives for system-wide extensions.
        dpkg -L python3-nautilus | grep -qxF "$(dirname "$extension")" ||
            fail "$extension is not in a directory python3-nautilus ships: $(dpkg -L python3-nautilus | grep extensions)"
        # Loaded as nautilus-python loads it: the module, then its
        # providers, the subclasses of Nautilus's provider interfaces.
        # -B: no byte code beside it, which the purge would leave behind.
        providers=$(/usr/bin/python3 -B - "$extension" <<'EOF'
import importlib.machinery
import inspect
import sys
import types

import gi

gi.require_version("Nautilus", "4.0")
from gi.repository import Nautilus  # noqa: E402

loader = importlib.machinery.SourceFileLoader("cirrova_nautilus", sys.argv[1])
module = types.ModuleType(loader.name)
module.__file__ = sys.argv[1]
loader.exec_module(module)
interfaces = (Nautilus.ColumnProvider, Nautilus.InfoProvider, Nautilus.MenuProvider)
print(" ".join(sorted(name for name, value in inspect.getmembers(module, inspect.isclass)
                      if issubclass(value, interfaces) and value.__module__ == module.__name__)))
EOF
        ) || fail "$extension does not load: $providers"
        [ -n "$providers" ] || fail "$extension defines no Nautilus provider"
        echo "cirrova-nautilus: $extension loads, with providers $providers"
        # Debian's trigger compiled the schemas with the vendor override.
        override=$(dpkg -L cirrova-nautilus | grep '\.gschema\.override$')
        value=$(sed -n 's/^default-visible-columns *= *//p' "$override")
        expected=$(/usr/bin/python3 -c 'import sys
from gi.repository import GLib
print(GLib.Variant.parse(GLib.VariantType("as"), sys.argv[1], None, None).print_(False))' "$value")
        [ "$(columns)" = "$expected" ] ||
            fail "gsettings gives $(columns), not the override's $expected (before the install: $before)"
        echo "cirrova-nautilus: default-visible-columns is $expected (before the install: $before)"
        ;;
    cirrova-dolphin)
        plugin=$(dpkg -L cirrova-dolphin | grep '\.so$')
        # Qt says which libraries it loads; Dolphin loads the overlay
        # plugins KIO finds as its view comes up.
        setsid env QT_DEBUG_PLUGINS=1 xvfb-run -a dbus-run-session -- dolphin "$work" \
            >"$work/dolphin.log" 2>&1 &
        dolphin_group=$!
        for _ in $(seq 600); do
            grep -F "$plugin" "$work/dolphin.log" | grep -qF 'loaded library' && break
            kill -0 "$dolphin_group" 2>/dev/null || break
            sleep 0.1
        done
        grep -F "$plugin" "$work/dolphin.log" | grep -F 'loaded library' ||
            fail "Dolphin did not load $plugin:"$'\n'"$(grep -i 'overlayicon\|error' "$work/dolphin.log" | tail -n 20)"
        kill -- "-$dolphin_group" 2>/dev/null || true
        wait "$dolphin_group" 2>/dev/null || true
        dolphin_group=
        echo "cirrova-dolphin: Dolphin $(dpkg-query -W -f='${Version}' dolphin) loads $plugin"
        ;;
    esac
done

cleanup
trap 'rm -rf "$work"' EXIT
for package in "${installed[@]}"; do
    ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || fail "$package is still installed"
done
[ "$(columns)" = "$before" ] || fail "after the purge, gsettings gives $(columns), not $before"
echo "purged: the default columns are Nautilus's own again"
