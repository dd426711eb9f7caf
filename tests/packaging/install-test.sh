#!/usr/bin/env bash
# `cmake --install` with DESTDIR puts exactly the expected files there, the
# manifest names them, and the uninstall target with the same DESTDIR removes
# them all, leaving only directories.
# Usage: install-test.sh CMAKE BUILD_DIR EXPECTED_PATH...
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
report_errors

CMAKE=$1
BUILD=$2
shift 2
MANIFEST=$BUILD/install_manifest.txt

WORK=$(mktemp -d /tmp/cirrova-install-test.XXXXXX)
ROOT=$WORK/root
# The build's manifest belongs to its last real installation: put it back.
[ -e "$MANIFEST" ] && cp -p "$MANIFEST" "$WORK/manifest"
cleanup() {
    local status=$?
    if [ -e "$WORK/manifest" ]; then cp -p "$WORK/manifest" "$MANIFEST"; else rm -f "$MANIFEST"; fi
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

expected=$(printf '%s\n' "$@" | sort)
files_in() { (cd "$1" && find . ! -type d | sed 's/^\.//' | sort); }
DESTDIR=$ROOT "$CMAKE" --install "$BUILD"
installed=$(files_in "$ROOT")
echo "Installed under DESTDIR:"
echo "$installed"
[ "$installed" = "$expected" ] ||
    fail "installed files differ from the expected ones:"$'\n'"$(diff <(echo "$expected") <(echo "$installed"))"
[ "$(sort "$MANIFEST")" = "$expected" ] ||
    fail "$MANIFEST does not list exactly the installed paths:"$'\n'"$(cat "$MANIFEST")"
# udev finds a program named without a path in /usr/lib/udev only: the
# installed rule runs the installed probe, by its path.
rules=$(grep '/rules\.d/70-cirrova\.rules$' <<<"$expected")
probe=$(sed -n 's/^IMPORT{program}="\([^ "]*\) \$devnode"$/\1/p' "$ROOT$rules")
[[ $probe == /* ]] && [ -x "$ROOT$probe" ] ||
    fail "$rules runs '$probe', which is not a program the installation holds"
echo "$rules runs $probe"

DESTDIR=$ROOT "$CMAKE" --build "$BUILD" --target uninstall
left=$(files_in "$ROOT")
[ -z "$left" ] || fail "left after uninstall:"$'\n'"$left"
echo "Uninstall removed every file."
