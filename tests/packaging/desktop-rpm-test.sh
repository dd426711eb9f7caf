#!/usr/bin/env bash
# The file managers' RPM subpackages that packaging/cirrova.spec builds
# (the Rpm.source test builds them): cirrova-emblems and cirrova-nautilus
# (noarch) and, where it was built with the Dolphin plugin, cirrova-dolphin;
# each holds exactly its files, requires and recommends what it should, has
# no scriptlet (the distributions' file triggers update the icon cache and
# compile the GSettings schemas), and rpmlint accepts it.
# Usage: desktop-rpm-test.sh TOPDIR VERSION RPMLINT_CONFIG [RPMLINT]
# Exits 77 (skipped) after the other checks when rpmlint is not installed.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
report_errors

TOPDIR=$1
VERSION=$2
RPMLINT_CONFIG=$3
RPMLINT=${4:-}

packages=(cirrova-emblems cirrova-nautilus)
if [ -n "${CIRROVA_QT6_PLUGIN_DIR:-}" ]; then
    packages+=(cirrova-dolphin)
fi
emblems=/usr/share/icons/hicolor/scalable/emblems
rpms=()
for package in "${packages[@]}"; do
    recommends=cirrova
    case $package in
    cirrova-emblems)
        arch=noarch requires="hicolor-icon-theme" recommends=""
        files=()
        for state in cloud-folder damaged local online-only partial pinned reparse unpinned zeros; do
            files+=("$emblems/emblem-cirrova-$state.svg")
        done
        ;;
    cirrova-nautilus)
        arch=noarch requires="cirrova-emblems = $VERSION-1 nautilus nautilus-python"
        files=(/usr/share/glib-2.0/schemas/90_cirrova-nautilus.gschema.override
            /usr/share/nautilus-python/extensions/cirrova-nautilus.py)
        ;;
    cirrova-dolphin)
        arch=$(rpm --eval %_arch) requires="cirrova-emblems = $VERSION-1 dolphin"
        files=("$CIRROVA_QT6_PLUGIN_DIR/kf6/overlayicon/*.so")
        ;;
    esac
    rpm=$TOPDIR/RPMS/$arch/$package-$VERSION-1.$arch.rpm
    [ -f "$rpm" ] || fail "$rpm is missing (the Rpm.source test builds it): $(ls "$TOPDIR"/RPMS/*)"
    rpms+=("$rpm")
    echo "=== $rpm"
    # The license, in the distribution's license directory (Debian's rpm
    # names it with the version).
    expected=$(printf '%s\n' "${files[@]}" "/usr/share/licenses/$package/copyright" "/usr/share/licenses/$package" |
        sort)
    contents=$(rpm -qlp "$rpm" | sed -E "s,^/usr/share/licenses/$package-$VERSION(/|$),/usr/share/licenses/$package\\1," |
        sed -E 's,^(.*/overlayicon/)[^/]+\.so$,\1*.so,' | sort)
    echo "$contents"
    [ "$contents" = "$expected" ] ||
        fail "$package's files differ from the expected ones:"$'\n'"$(diff <(echo "$expected") <(echo "$contents"))"
    # What it requires beyond rpm's own features, and the shared libraries
    # the Dolphin plugin links (rpm's dependency generator finds them).
    required=$(rpm -qp --requires "$rpm" | grep -Ev '^(rpmlib|rtld)\(|\.so' | sort | tr '\n' ' ')
    [ "$required" = "$requires " ] || fail "$package requires $required, not $requires"
    if [ "$package" = cirrova-dolphin ]; then
        rpm -qp --requires "$rpm" | grep -E '^libKF6KIO(Core|Widgets)\.so\.6' >/dev/null ||
            fail "$package does not require KF6 KIO: $(rpm -qp --requires "$rpm" | tr '\n' ' ')"
    fi
    [ "$(rpm -qp --recommends "$rpm")" = "$recommends" ] ||
        fail "$package recommends $(rpm -qp --recommends "$rpm"), not $recommends"
    [ -z "$(rpm -qp --scripts --filetriggers "$rpm")" ] ||
        fail "$package has scriptlets:"$'\n'"$(rpm -qp --scripts --filetriggers "$rpm")"
    echo "requires $required; recommends ${recommends:-nothing}; no scriptlets"
done

if [ -z "$RPMLINT" ]; then
    skip "rpmlint is not installed (Debian package rpmlint); the other checks passed"
fi
out=$("$RPMLINT" -c "$RPMLINT_CONFIG" "${rpms[@]}") || true
echo "$out"
# What the configuration accepts is filtered out; anything left fails.
grep -q ' 0 errors, 0 warnings,' <<<"$out" || fail "rpmlint reports what $RPMLINT_CONFIG does not explain"
echo "rpmlint: nothing but what $RPMLINT_CONFIG explains"
