#!/usr/bin/env bash
# A new user on a fresh, minimal Debian 13, as root, following the user's
# documentation on a copy of the tree; each check names the line it holds
# to. In copies of a minimal root (debootstrap's minbase, without sudo,
# file or rsync; scripts/roots/debian-root), at the same time:
#  demo:    README.md's first command, `./run demo`, shows the plugin at
#           work; then docs/install.md's "From source": installed with
#           DESTDIR, every file lands under the prefix but the plugin (in
#           the driver's plugin directory), and the udev rule runs a program
#           the installation holds; installed for real, the tools run, and
#           the uninstall target leaves none of its files;
#  package: docs/install.md's "From the Debian package", its commands as
#           written (as root: without sudo, apt-get for apt): with what its
#           apt line installs, the package builds and installs;
# and in Debian 13's desktop root (the desktop leg's, which holds KDE's
# build files; used under its lock, changed only in /cirrova):
#  desktop: a build configured first without KDE's files found, then with
#           them, and a fresh one, keep the prefix /usr/local; installed
#           with DESTDIR, every file lands under it but the two plugins, and
#           the Dolphin plugin is where KIO finds it with no QT_PLUGIN_PATH
#           (the installation laid over /usr in a private mount namespace,
#           looked up as KIO does, by find-overlay-plugin).
# Usage: new-user-test.sh WORK_DIR
# Exits 77 (skipped) without root, debootstrap or an amd64 machine; the
# desktop part is skipped, saying so, where the desktop root is not made
# (`./run desktop trixie` makes it).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

# The commands of the first sh block after the heading HEADING of the
# Markdown file FILE.
block_after() {
    awk -v heading="$2" '
        $0 == heading { found = 1; next }
        found && /^```sh$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside { print }' "$1"
}

# Every file under DESTDIR, by its installed path, but those given.
installed_but() {
    local destdir=$1
    shift
    (cd "$destdir" && find . ! -type d | sed 's/^\.//' | sort) | grep -vxF -f <(printf '%s\n' "$@") || true
}

# The program the udev rule RULES (under DESTDIR) runs exists there, as
# the docs' line DOCS says.
rule_runs_installed_probe() {
    local destdir=$1 rules=$2 docs=$3 probe
    probe=$(sed -n 's/^IMPORT{program}="\([^ "]*\) \$devnode"$/\1/p' "$destdir$rules")
    [[ $probe == /* ]] && [ -x "$destdir$probe" ] ||
        fail "$docs: $rules runs '$probe', which the installation does not hold"
    echo "$rules runs $probe, which the installation holds"
}

# The files docs/install.md's "From source" lists under PREFIX, but the
# Dolphin plugin.
under_prefix() {
    local p=$1 state
    printf '%s\n' "$p/bin/cirrova-status" "$p/bin/cirrova-sample" \
        "$p/share/man/man1/cirrova-status.1.gz" "$p/share/man/man1/cirrova-sample.1.gz" \
        "$p/share/man/man7/cirrova.7.gz" "$p/lib/udev/cirrova-probe" "$p/lib/udev/rules.d/70-cirrova.rules" \
        "$p/share/nautilus-python/extensions/cirrova-nautilus.py" \
        "$p/share/glib-2.0/schemas/90_cirrova-nautilus.gschema.override"
    for state in online-only partial local cloud-folder pinned unpinned zeros reparse damaged; do
        echo "$p/share/icons/hicolor/scalable/emblems/emblem-cirrova-$state.svg"
    done
}

# The driver's plugin directory, as `ntfs-3g --help` prints it.
driver_plugin_dir() {
    local help
    help=$(ntfs-3g --help 2>&1 || true)
    sed -n 's/^Plugin path: //p' <<<"$help"
}

# ------------------------------------------------------- inside a root
if [ "${1:-}" = --in-root ]; then
    report_errors
    export DEBIAN_FRONTEND=noninteractive
    tree=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../..")
    cd "$tree"
    case $2 in
    demo)
        first=$(block_after README.md '# Cirrova: cloud-sync placeholders for ntfs-3g' | head -n 1)
        [ "$(sed 's/#.*//; s/[[:space:]]*$//' <<<"$first")" = "./run demo" ] ||
            fail "README.md: its first command is '$first', not ./run demo"
        start=$SECONDS
        out=$(./run demo 2>&1) ||
            fail "README.md: \`./run demo\` (install what it needs, build, mount a sample volume) failed on a fresh Debian 13:"$'\n'"$(tail -n 30 <<<"$out")"
        for shown in 'Object is remote' 'written on Linux' 'Unmounted.'; do
            grep -qF "$shown" <<<"$out" ||
                fail "README.md: \`./run demo\` ... shows the plugin at work: no '$shown' in:"$'\n'"$out"
        done
        echo "README.md: ./run demo installed what it needs, built and showed the plugin at work in $((SECONDS - start)) s"

        # docs/install.md: From source, with DESTDIR for the last command.
        recipe=$(block_after docs/install.md '## From source')
        [ "$recipe" = $'cmake -S . -B build\ncmake --build build\nsudo cmake --install build' ] ||
            fail "docs/install.md: From source: the commands are not the ones this test runs:"$'\n'"$recipe"
        cmake -S . -B build >/tmp/configure.log 2>&1 || fail "cmake -S . -B build:"$'\n'"$(tail -n 20 /tmp/configure.log)"
        cmake --build build -j "$(nproc)" >/tmp/build.log 2>&1 || fail "cmake --build build:"$'\n'"$(tail -n 20 /tmp/build.log)"
        DESTDIR=/tmp/destdir cmake --install build >/tmp/install.log 2>&1 ||
            fail "cmake --install build:"$'\n'"$(tail -n 20 /tmp/install.log)"
        plugin=$(driver_plugin_dir)/ntfs-plugin-9000001a.so
        [ -f "/tmp/destdir$plugin" ] ||
            fail "docs/install.md: From source: \"the plugin into the driver's plugin directory ... \"Plugin path:\"\": no $plugin"
        expected=$(under_prefix /usr/local | sort)
        others=$(installed_but /tmp/destdir "$plugin")
        [ "$others" = "$expected" ] ||
            fail "docs/install.md: From source: \"With the default prefix, /usr/local, cmake --install installs\" those files under it, the plugin aside:"$'\n'"$(diff <(echo "$expected") <(echo "$others"))"
        echo "docs/install.md: From source: $(wc -l <<<"$others") files under /usr/local, the plugin in $(dirname "$plugin")"
        rule_runs_installed_probe /tmp/destdir /usr/local/lib/udev/rules.d/70-cirrova.rules \
            "docs/install.md: From source: \"the udev probe and its rule in <prefix>/lib/udev (... which runs the probe by that path)\""
        for said in /tmp/configure.log /tmp/install.log; do
            grep -qF "gsettings set org.gnome.nautilus.list-view default-visible-columns \"['name', 'size', 'date_modified', 'cirrova_availability']\"" "$said" ||
                fail "docs/install.md: From source: \"GLib reads the override only under /usr ... (configuring and installing say so, with the command that shows it for one user\": $said does not:"$'\n'"$(cat "$said")"
        done
        echo "docs/install.md: From source: configuring and installing say the override does nothing under /usr/local, and how to show the column"

        # Installed for real, then removed as the same section says.
        cmake --install build >/tmp/install.log 2>&1 || fail "cmake --install build:"$'\n'"$(tail -n 20 /tmp/install.log)"
        version=$(cirrova-status --version | head -n 1) || fail "docs/install.md: From source: the installed cirrova-status does not run"
        command -v cirrova-status | grep -qx /usr/local/bin/cirrova-status ||
            fail "docs/install.md: From source: cirrova-status is not the one in /usr/local/bin"
        cmake --build build --target uninstall >/tmp/uninstall.log 2>&1 ||
            fail "docs/install.md: From source: cmake --build build --target uninstall:"$'\n'"$(tail -n 20 /tmp/uninstall.log)"
        left=$(while read -r f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done <build/install_manifest.txt)
        [ -z "$left" ] || fail "docs/install.md: From source: \"To uninstall every file that the last cmake --install of that build wrote\": left:"$'\n'"$left"
        echo "docs/install.md: From source: installed, $version ran; the uninstall target removed its $(wc -l <build/install_manifest.txt) files"
        ;;
    package)
        recipe=$(block_after docs/install.md '## From the Debian package')
        grep -q '^sudo apt install cmake ' <<<"$recipe" ||
            fail "docs/install.md: From the Debian package: no apt line in:"$'\n'"$recipe"
        # As root, where sudo is not set up; apt-get as apt, which asks.
        apt-get -o DPkg::Lock::Timeout=600 update -q >/tmp/update.log 2>&1 ||
            fail "apt-get update:"$'\n'"$(tail -n 20 /tmp/update.log)"
        sed 's/^sudo //; s/^apt install /apt-get -o DPkg::Lock::Timeout=600 install -y -q /' <<<"$recipe" >/tmp/recipe.sh
        start=$SECONDS
        if ! bash -ex /tmp/recipe.sh >/tmp/recipe.log 2>&1; then
            fail "docs/install.md: From the Debian package: with what its apt line installs, the package did not build and install (the recipe's end):"$'\n'"$(tail -n 30 /tmp/recipe.log)"
        fi
        dpkg-query -W -f='${Status}' cirrova | grep -q "install ok installed" ||
            fail "docs/install.md: From the Debian package: cirrova is not installed"
        version=$(cirrova-status --version | head -n 1) || fail "docs/install.md: From the Debian package: cirrova-status does not run"
        rule_runs_installed_probe "" /usr/lib/udev/rules.d/70-cirrova.rules \
            "docs/install.md: From the Debian package: \"the udev rule and its probe under /usr/lib/udev\""
        echo "docs/install.md: From the Debian package: built and installed with $(grep -m 1 '^sudo apt install' <<<"$recipe" | cut -d' ' -f4-) in $((SECONDS - start)) s; $version runs"
        ;;
    desktop)
        needed=(cmake g++ make pkg-config ntfs-3g ntfs-3g-dev libfuse-dev extra-cmake-modules qt6-base-dev
            libkf6kio-dev libkf6coreaddons-dev)
        installed=$(dpkg-query -W -f='${Status}\n' "${needed[@]}" 2>/dev/null | grep -c "install ok installed" || true)
        [ "$installed" -eq ${#needed[@]} ] ||
            skip "the desktop root lacks some of ${needed[*]}: \`./run desktop trixie\` installs them"
        qt_plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS)
        dolphin=$qt_plugins/kf6/overlayicon/cirrova-overlay.so
        work=/cirrova
        options=(-DCIRROVA_TESTS=OFF -DCIRROVA_BENCHMARKS=OFF)
        # Each check says what it found, and the others still run.
        failed=0
        check_failed() {
            echo "FAIL: $*" >&2
            failed=1
        }
        # Configured before KDE's build files were found, then again.
        cmake -S . -B "$work/late" "${options[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_ECM=ON >"$work/late.log" 2>&1 ||
            fail "cmake -S . -B late (without ECM):"$'\n'"$(tail -n 20 "$work/late.log")"
        grep -q -- '-- Dolphin overlay plugin: not built' "$work/late.log" || fail "without ECM, the Dolphin plugin is built"
        cmake -S . -B "$work/late" -DCMAKE_DISABLE_FIND_PACKAGE_ECM=OFF >"$work/late.log" 2>&1 ||
            fail "cmake -S . -B late (with ECM):"$'\n'"$(tail -n 20 "$work/late.log")"
        cmake --build "$work/late" -j "$(nproc)" >"$work/build.log" 2>&1 ||
            fail "cmake --build late:"$'\n'"$(tail -n 20 "$work/build.log")"
        rm -rf "$work/destdir"
        DESTDIR=$work/destdir cmake --install "$work/late" >"$work/install.log" 2>&1 ||
            fail "cmake --install late:"$'\n'"$(tail -n 20 "$work/install.log")"
        plugin=$(driver_plugin_dir)/ntfs-plugin-9000001a.so
        expected=$(under_prefix /usr/local | sort)
        others=$(installed_but "$work/destdir" "$plugin" "$dolphin")
        [ "$others" = "$expected" ] ||
            check_failed "docs/install.md: From source: \"With the default prefix, /usr/local, cmake --install installs\" those files under it, the plugin and the Dolphin plugin aside, after a configure without KDE's build files, then with them:"$'\n'"$(diff <(echo "$expected") <(echo "$others"))"
        if [ -f "$work/destdir$dolphin" ]; then
            echo "configured without KDE's build files, then with them: the Dolphin plugin installed to $dolphin"
        else
            check_failed "docs/install.md: From source: \"the Dolphin plugin into Qt's plugin directory, whatever the prefix\": no $dolphin, but:"$'\n'"$(cd "$work/destdir" && find . -name 'cirrova-overlay.so' | sed 's/^\.//')"
        fi
        # KIO's way of finding it, over the installation laid on /usr.
        cmake -S tests/packaging/overlay-finder -B "$work/finder" >"$work/finder.log" 2>&1 &&
            cmake --build "$work/finder" >>"$work/finder.log" 2>&1 ||
            fail "find-overlay-plugin does not build:"$'\n'"$(tail -n 20 "$work/finder.log")"
        if found=$(env -u QT_PLUGIN_PATH unshare --mount --propagation private -- sh -c '
            mount -t overlay cirrova-install -o lowerdir="$1/usr:/usr" /usr && exec "$2" cirrova-overlay' \
            - "$work/destdir" "$work/finder/find-overlay-plugin" 2>&1) &&
            grep -qxF "loaded $dolphin" <<<"$found"; then
            echo "KPluginMetaData::findPlugins found and loaded $dolphin, with no QT_PLUGIN_PATH"
        else
            check_failed "docs/install.md: From source: the Dolphin plugin \"into Qt's plugin directory ... where Dolphin finds it\": KIO's lookup, with no QT_PLUGIN_PATH, does not load $dolphin:"$'\n'"$found"
        fi

        # A fresh build where KDE's build files are: the prefix stays the default.
        cmake -S . -B "$work/fresh" "${options[@]}" >"$work/fresh.log" 2>&1 ||
            fail "cmake -S . -B fresh:"$'\n'"$(tail -n 20 "$work/fresh.log")"
        prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$work/fresh/CMakeCache.txt")
        [ "$prefix" = /usr/local ] ||
            check_failed "docs/install.md: From source: \"With the default prefix, /usr/local\": where KDE's build files are installed, a fresh configure caches $prefix"
        grep -qxF -- "-- Dolphin overlay plugin: KF6, installed to $qt_plugins/kf6/overlayicon" "$work/fresh.log" ||
            check_failed "docs/install.md: From source: \"Configuring says where\" the Dolphin plugin goes, Qt's $qt_plugins/kf6/overlayicon:"$'\n'"$(grep -i dolphin "$work/fresh.log")"
        echo "a fresh configure with KDE's build files: prefix $prefix; $(sed -n 's/^-- Dolphin overlay plugin: //p' "$work/fresh.log")"
        [ $failed -eq 0 ] || exit 1
        ;;
    *) fail "unknown step $2" ;;
    esac
    exit 0
fi

# ------------------------------------------------------- on the host
[ $# -eq 1 ] || { sed -n '/^# Usage:/,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || skip "making and entering Debian roots needs root"
[ "$(dpkg --print-architecture)" = amd64 ] || skip "the roots are amd64 ones: this machine is $(dpkg --print-architecture)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
WORK=$(realpath -m "$1")
here=$(dirname "$(realpath "$0")")
tree=$(realpath "$here/../..")
debian_root=$tree/scripts/roots/debian-root
roots=${CIRROVA_ROOTS:-/var/tmp/cirrova-roots}
base=$roots/trixie-amd64-base
desktop=$roots/trixie-amd64-desktop

rm -rf "$WORK"
mkdir -p "$WORK"
printf 'Signature: 8a477f597d28d172789f06886806bc55\n# new-user-test: roots and a copy of the tree\n' \
    >"$WORK/CACHEDIR.TAG"

# The tree as a checkout holds it: no version control, builds or copies.
copy_tree() {
    mkdir -p "$1"
    tar -C "$tree" --exclude-vcs --exclude-tag-all=CMakeCache.txt --exclude-caches-all -cf - . |
        tar -C "$1" -xf -
}

# A fresh machine: the minimal root (made once, kept, never changed),
# copied, with the tree in /root/cirrova.
(
    flock 9
    "$debian_root" make --release trixie "$base" 2>/dev/null
) 9>"$base.lock" || fail "no minimal Debian 13 root: scripts/roots/debian-root make --release trixie $base"
extra=$(chroot "$base" dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' sudo file rsync cmake 2>/dev/null |
    sed -n 's/^ii *//p' || true)
[ -z "$extra" ] || fail "$base is not a minimal root: it holds $extra"
for name in demo package; do
    cp -a "$base" "$WORK/$name"
    copy_tree "$WORK/$name/root/cirrova"
done
in_root() {
    "$debian_root" run "$WORK/$1" bash /root/cirrova/tests/packaging/new-user-test.sh --in-root "$1" 2>&1 |
        sed "s/^/$1: /"
    return "${PIPESTATUS[0]}"
}
in_desktop() {
    [ -x "$desktop/usr/bin/apt-get" ] ||
        { echo "desktop: SKIP: no Debian 13 desktop root in $desktop: \`./run desktop trixie\` makes it"; return 77; }
    mkdir -p "$WORK/desktop"
    copy_tree "$WORK/desktop/source"
    exec 9>"$desktop.lock"
    flock -n 9 || { echo "desktop: waiting for another run in $desktop"; flock 9; }
    "$debian_root" run --bind "$WORK/desktop:/cirrova" "$desktop" \
        bash /cirrova/source/tests/packaging/new-user-test.sh --in-root desktop 2>&1 | sed "s/^/desktop: /"
    return "${PIPESTATUS[0]}"
}

start=$SECONDS
pids=()
for step in demo package; do
    in_root "$step" >"$WORK/$step.log" 2>&1 &
    pids+=($!)
done
in_desktop >"$WORK/desktop.log" 2>&1 &
pids+=($!)
status=0 skipped=0 i=0
for step in demo package desktop; do
    s=0
    wait "${pids[$i]}" || s=$?
    i=$((i + 1))
    cat "$WORK/$step.log"
    case $s in
    0) ;;
    77) skipped=1 ;;
    *) status=1 ;;
    esac
done
echo "the new user's steps took $((SECONDS - start)) s"
# The roots' copies are large; the logs stay.
rm -rf "$WORK/demo" "$WORK/package"
[ $status -eq 0 ] || exit 1
[ $skipped -eq 0 ] || skip "a part was skipped (above)"
