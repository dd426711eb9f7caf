#!/usr/bin/env bash
# The file managers' Debian packages (cirrova-emblems, cirrova-nautilus and,
# where the Dolphin plugin is built, cirrova-dolphin): each holds exactly its
# files with their modes, owned by root, has its control fields and no
# maintainer script (Debian's triggers update the icon cache and compile the
# GSettings schemas), and lintian finds no error in it.
# Usage: desktop-package-test.sh DEB_DIR VERSION ARCH MULTIARCH KF LINTIAN PACKAGE...
# KF is the KDE Frameworks generation the Dolphin plugin is built for (5 or
# 6), LINTIAN empty when lintian is missing: the script exits 77 (skipped)
# after the other checks.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
report_errors

DEB_DIR=$1
VERSION=$2
ARCH=$3
MULTIARCH=$4
KF=$5
LINTIAN=$6
shift 6

emblems=/usr/share/icons/hicolor/scalable/emblems
# Per package: its version and architecture, Depends and Recommends, and its
# files (mode and path; a path ending in "/*.so" is one shared object, of any
# name, in that directory).
for package in "$@"; do
    version=$VERSION architecture=all recommends=cirrova
    case $package in
    cirrova-emblems)
        depends="hicolor-icon-theme"
        recommends=""
        files=()
        for state in online-only partial local cloud-folder pinned unpinned zeros reparse damaged; do
            files+=("-rw-r--r-- $emblems/emblem-cirrova-$state.svg")
        done
        ;;
    cirrova-nautilus)
        depends="nautilus (>= 43), python3-nautilus (>= 4.0), python3-gi, cirrova-emblems (= $VERSION)"
        files=("-rw-r--r-- /usr/share/nautilus-python/extensions/cirrova-nautilus.py"
            "-rw-r--r-- /usr/share/glib-2.0/schemas/90_cirrova-nautilus.gschema.override")
        ;;
    cirrova-dolphin)
        version=$VERSION+kf$KF architecture=$ARCH
        # A Dolphin of the same KDE Frameworks, then what dpkg-shlibdeps found.
        if [ "$KF" = 6 ]; then depends="dolphin (>= 4:24)"; else depends="dolphin (<< 4:24)"; fi
        depends+=", cirrova-emblems (= $VERSION)"
        files=("-rw-r--r-- /usr/lib/$MULTIARCH/qt$KF/plugins/kf$KF/overlayicon/*.so")
        ;;
    *) fail "no expectations for $package" ;;
    esac
    files+=("-rw-r--r-- /usr/share/doc/$package/copyright" "-rw-r--r-- /usr/share/doc/$package/changelog.gz")
    deb=$DEB_DIR/${package}_${version}_$architecture.deb
    [ -f "$deb" ] || fail "$deb is missing (the Package.desktop_build test makes it): $(ls "$DEB_DIR")"
    echo "=== $deb"

    expected=$(
        for entry in "${files[@]}"; do
            path=${entry#* }
            echo "${entry%% *} root/root .$path"
            while path=$(dirname "$path") && [ "$path" != / ]; do
                echo "drwxr-xr-x root/root .$path/"
            done
        done | sort -u -k3
    )
    contents=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' |
        sed -E 's,^(.* \./usr/lib/[^ ]*/overlayicon/)[^/ ]+\.so$,\1*.so,' | sort -u -k3)
    echo "$contents"
    [ "$contents" = "$expected" ] ||
        fail "$package's files differ from the expected ones:"$'\n'"$(diff <(echo "$expected") <(echo "$contents"))"

    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = "$package" ] || fail "Package: $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "$package: Version: $(field Version), not $version"
    [ "$(field Architecture)" = "$architecture" ] ||
        fail "$package: Architecture: $(field Architecture), not $architecture"
    [ "$(field Recommends)" = "$recommends" ] || fail "$package: Recommends: $(field Recommends), not $recommends"
    echo "Depends: $(field Depends)"
    if [ "$package" = cirrova-dolphin ]; then
        # The libraries the plugin links, with their versions: KIO and Qt
        # of that generation.
        [[ $(field Depends) == "$depends, "* ]] || fail "$package: Depends does not start with $depends"
        for library in "libkf${KF}kio(core|widgets)${KF}[a-z0-9]* \\(>= [^)]+\\)" "libqt${KF}core[a-z0-9]* \\(>= [^)]+\\)"; do
            grep -qE "^$library$" <<<"$(field Depends | sed 's/, /\n/g')" ||
                fail "$package: Depends has no $library: was dpkg-shlibdeps missing?"
        done
    else
        [ "$(field Depends)" = "$depends" ] || fail "$package: Depends: $(field Depends), not $depends"
    fi
    # Only the control file and the checksums: no maintainer scripts, no triggers.
    control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | sort | tr '\n' ' ')
    [ "$control" = "./control ./md5sums " ] || fail "$package's control archive holds: $control"

    if [ -n "$LINTIAN" ]; then
        verdict=$("$LINTIAN" --fail-on error --display-info --display-experimental "$deb") ||
            fail "lintian reports errors in $package:"$'\n'"$verdict"
        echo "$verdict"
        echo "lintian: no errors in $package"
    fi
done
if [ -z "$LINTIAN" ]; then
    skip "lintian is not installed (Debian package lintian); the other checks passed"
fi
