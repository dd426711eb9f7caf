#!/usr/bin/env bash
# Which Debian package is for which release, as users install it: the
# package built on Debian 12 is the one for Debian 12 and 13. In a fresh
# Debian 12 root and a fresh Debian 13 root (copies of minimal roots made
# once with debootstrap, scripts/roots/debian-root), apt installs it with
# that release's ntfs-3g, and the sample volume mounts through both of that
# release's drivers with the installed plugin and tools; the Debian 12 one
# is then upgraded to Debian 13 and the sample mounts again. Installing it
# pulls in no desktop. A package built on Debian 13 is refused by apt on
# Debian 12. Of the file managers' packages given, apt would install the
# emblems and the GNOME Files extension with GNOME Files on both releases,
# and each Dolphin plugin with Dolphin on the release of its KDE Frameworks
# (+kf5: Debian 12, +kf6: Debian 13), refusing it on the other.
# Usage: releases-test.sh WORK_DIR DEB_BUILT_ON_12 [DEB_BUILT_ON_13 [DESKTOP_DEB...]]
# Needs root and Debian's archive.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

# ------------------------------------------------------- inside a root
if [ "${1:-}" = --in-root ]; then
    shift
    export DEBIAN_FRONTEND=noninteractive
    apt() { apt-get -o DPkg::Lock::Timeout=600 -q "$@"; }
    case $1 in
    install)
        apt update >/dev/null
        apt install -y --no-install-recommends "$2" >/tmp/install.log 2>&1 ||
            fail "apt-get install $2:"$'\n'"$(tail -n 20 /tmp/install.log)"
        echo "installed with $(dpkg-query -W -f='ntfs-3g ${Version}' ntfs-3g)," \
            "$(dpkg-query -W -f='${Package} ${Version}\n' 'libntfs-3g*' | awk 'NF == 2')"
        ;;
    refuse)
        apt update >/dev/null
        if output=$(apt install -y --no-install-recommends "$2" 2>&1); then
            fail "apt-get installed $2 on $(cat /etc/debian_version)"
        fi
        grep -E "Depends: .* but (it is not installable|[^ ]+ is to be installed)" <<<"$output" ||
            fail "apt-get refused $2 otherwise than on its dependencies:"$'\n'"$output"
        ! dpkg-query -W -f='${Status}' cirrova 2>/dev/null | grep -q "ok installed" ||
            fail "the package is installed"
        ;;
    nodesktop)
        # Nothing of GNOME, KDE, GTK or Qt came with the plugin's package.
        desktop=$(dpkg-query -W -f='${Package}\n' |
            grep -E '^(nautilus|dolphin|kio|gnome-|lib(gtk|qt|kf)[0-9-]|libnautilus|gir1\.2-(gtk|nautilus))' || true)
        [ -z "$desktop" ] || fail "installing the plugin's package pulled in:"$'\n'"$desktop"
        echo "the plugin's package pulled in no desktop ($(dpkg-query -W | wc -l) packages installed)"
        ;;
    pulls)
        # pulls "PACKAGE..." DEB...: apt would install the DEBs with each PACKAGE.
        needed=$2
        shift 2
        output=$(apt install -s --no-install-recommends "$@" 2>&1) ||
            fail "apt-get would not install ${*##*/}:"$'\n'"$output"
        for package in $needed; do
            grep -q "^Inst $package " <<<"$output" || fail "apt-get would install ${*##*/} without $package"
        done
        echo "apt-get would install ${*##*/} with $(grep -c '^Inst ' <<<"$output") packages, $needed among them"
        ;;
    refuses)
        # refuses PACKAGE DEB...: apt would not install the DEBs, for want of PACKAGE.
        needed=$2
        shift 2
        output=$(apt install -s --no-install-recommends "$@" 2>&1) && fail "apt-get would install ${*##*/}"
        grep -E "Depends: $needed .* but (it is not (installable|going to be installed)|[^ ]+ is to be installed)" \
            <<<"$output" ||
            fail "apt-get refused ${*##*/} otherwise than for want of $needed:"$'\n'"$output"
        echo "apt-get would not install ${*##*/}: no $needed it can use here"
        ;;
    upgrade)
        sed -i "s/\b$2\b/$3/g" /etc/apt/sources.list
        apt update >/dev/null
        apt full-upgrade -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
            >/tmp/upgrade.log 2>&1 || fail "the upgrade to $3:"$'\n'"$(tail -n 20 /tmp/upgrade.log)"
        dpkg-query -W -f='${Status}' cirrova | grep -q "install ok installed" ||
            fail "after the upgrade the package is not installed: $(dpkg-query -W -f='${Status}' cirrova)"
        echo "upgraded to Debian $(cat /etc/debian_version): $(dpkg-query -W -f='ntfs-3g ${Version}' ntfs-3g)," \
            "$(dpkg-query -W -f='${Package} ${Version}\n' 'libntfs-3g*' | awk 'NF == 2')"
        ;;
    mount)
        # The installed tools start, and the installed plugin serves the
        # sample through each driver.
        cirrova-sample --force /tmp/sample.ntfs >/dev/null
        online=$(cirrova-sample --list | grep -c ' online-only ')
        mkdir -p /mnt/sample
        for driver in ntfs-3g lowntfs-3g; do
            "$driver" -o no_detach /tmp/sample.ntfs /mnt/sample 2>/tmp/driver.log &
            pid=$!
            for _ in $(seq 200); do
                mountpoint -q /mnt/sample && break
                kill -0 "$pid" 2>/dev/null || fail "$driver did not mount: $(cat /tmp/driver.log)"
                sleep 0.1
            done
            mountpoint -q /mnt/sample || fail "$driver did not mount in 20 s"
            printf 'Shopping: bread, milk, coffee.\n' | cmp - /mnt/sample/OneDrive/notes.txt ||
                fail "$driver: notes.txt reads wrong"
            if error=$(cat /mnt/sample/OneDrive/online-only.docx 2>&1 >/dev/null); then
                fail "$driver: reading online-only.docx succeeded"
            fi
            [[ $error == *"Object is remote"* ]] || fail "$driver: online-only.docx: $error"
            report=$(cirrova-status -r -q /mnt/sample/OneDrive) || fail "$driver: cirrova-status: $report"
            [ "$(grep -c '^online-only ' <<<"$report")" -eq "$online" ] ||
                fail "$driver: cirrova-status does not list the $online online-only files:"$'\n'"$report"
            umount /mnt/sample
            wait "$pid" || fail "$driver exited with status $?: $(cat /tmp/driver.log)"
            grep -q "Cirrova plugin" /tmp/driver.log || fail "$driver did not load the plugin"
            echo "$driver $(dpkg-query -W -f='${Version}' ntfs-3g): notes.txt reads," \
                "online-only.docx gives \"$error\", cirrova-status lists $online online-only"
        done
        ;;
    esac
    exit 0
fi

# ------------------------------------------------------- on the host
# A wrong command line gets the header's lines from "Usage:" on.
[ $# -ge 2 ] || { sed -n '/^# Usage:/,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
WORK=$1
DEB12=$(realpath "$2")
DEB13=${3:+$(realpath "$3")}
DESKTOP_DEBS=("${@:4}")
here=$(dirname "$(realpath "$0")")
debian_root=$here/../../scripts/roots/debian-root
roots=${CIRROVA_ROOTS:-/var/tmp/cirrova-roots}
[ -f "$DEB12" ] || fail "$DEB12 is missing"

# fresh NAME RELEASE: a copy of RELEASE's minimal root (made once, kept, and
# never changed) in WORK/NAME.
fresh() {
    local base=$roots/$2-amd64-base
    (
        flock 9
        "$debian_root" make --release "$2" "$base" 2>/dev/null
    ) 9>"$base.lock" || fail "no minimal $2 root: scripts/roots/debian-root make --release $2 $base"
    rm -rf "${WORK:?}/$1"
    cp -a "$base" "$WORK/$1"
}

# in_root NAME STEP ARG...: STEP of this script in WORK/NAME, with the packages
# at /packages and the tree (this script and the shell library) at /tree.
in_root() {
    local name=$1
    shift
    "$debian_root" run --bind "$WORK/packages:/packages" --bind "$here/../..:/tree" "$WORK/$name" \
        bash /tree/tests/packaging/releases-test.sh --in-root "$@" 2>&1 | sed "s/^/$name: /"
}

rm -rf "$WORK"
mkdir -p "$WORK/packages/12"
cp "$DEB12" "$WORK/packages/12/"
deb12=/packages/12/${DEB12##*/}
# The file managers' packages, at /packages/desktop in the roots.
mkdir -p "$WORK/packages/desktop"
gnome=() dolphin12=() dolphin13=()
for deb in "${DESKTOP_DEBS[@]}"; do
    cp "$deb" "$WORK/packages/desktop/"
    deb=/packages/desktop/${deb##*/}
    case ${deb##*/} in
    cirrova-emblems_* | cirrova-nautilus_*) gnome+=("$deb") ;;
    cirrova-dolphin_*+kf5_*) dolphin12+=("$deb") ;;
    cirrova-dolphin_*+kf6_*) dolphin13+=("$deb") ;;
    *) fail "$deb is none of the file managers' packages" ;;
    esac
done
emblems=$(printf '%s\n' "${gnome[@]}" | grep /cirrova-emblems_ || true)
# desktop NAME RELEASE_DOLPHIN OTHER_DOLPHIN: the file managers' packages
# in NAME's root.
desktop() {
    local dolphin=${2:-} other=${3:-}
    [ ${#gnome[@]} -eq 0 ] ||
        in_root "$1" pulls "nautilus python3-nautilus python3-gi hicolor-icon-theme" "${gnome[@]}"
    # shellcheck disable=SC2086 # no emblems package: none
    [ -z "$dolphin" ] || in_root "$1" pulls "dolphin hicolor-icon-theme" "$dolphin" $emblems
    # shellcheck disable=SC2086 # no emblems package: none
    [ -z "$other" ] || in_root "$1" refuses dolphin "$other" $emblems
}

# Debian 12, then upgraded to 13; a fresh Debian 13: each at the same time.
(
    fresh bookworm bookworm
    in_root bookworm install "$deb12"
    in_root bookworm nodesktop
    desktop bookworm "${dolphin12[0]:-}" "${dolphin13[0]:-}"
    in_root bookworm mount
    in_root bookworm upgrade bookworm trixie
    in_root bookworm mount
) >"$WORK/bookworm.log" 2>&1 &
upgrade=$!
(
    fresh trixie trixie
    in_root trixie install "$deb12"
    in_root trixie nodesktop
    desktop trixie "${dolphin13[0]:-}" "${dolphin12[0]:-}"
    in_root trixie mount
) >"$WORK/trixie.log" 2>&1 &
fresh_13=$!
status=0
wait "$upgrade" || status=1
wait "$fresh_13" || status=1
cat "$WORK/bookworm.log" "$WORK/trixie.log"
[ $status -eq 0 ] || fail "the Debian 12 package does not serve Debian 12 and 13 (above)"
echo "The package built on Debian 12 installs and works on Debian 12 and 13, and across the upgrade"

if [ -z "$DEB13" ]; then
    echo "No package built on Debian 13 given: its refusal on Debian 12 is not tried"
    exit 0
fi
mkdir -p "$WORK/packages/13"
cp "$DEB13" "$WORK/packages/13/"
fresh bookworm-13 bookworm
in_root bookworm-13 refuse "/packages/13/${DEB13##*/}"
echo "apt refuses the package built on Debian 13 on Debian 12"
rm -rf "${WORK:?}/bookworm" "$WORK/trixie" "$WORK/bookworm-13"
