#!/usr/bin/env bash
# Without PROGRAM (dpkg-shlibdeps, of dpkg-dev; file), cpack makes no
# Debian package, and says to install PACKAGE: a package without its
# library dependencies would install where its programs cannot start.
# Usage: cpack-needs-test.sh CPACK BUILD_DIR OUT_DIR PROGRAM PACKAGE
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

CPACK=$1
BUILD=$2
OUT=$3
PROGRAM=$4
PACKAGE=$5

[ "$(id -u)" -eq 0 ] || skip "hiding $PROGRAM needs root"
rm -rf "$OUT"
mkdir -p "$OUT"
# PROGRAM made absent for cpack alone: wherever cpack looks (PATH and the
# system's directories), the file there is not a program.
program=$(command -v "$PROGRAM") || fail "no $PROGRAM to hide (package $PACKAGE)"
: >"$OUT/not-a-program"
cd "$BUILD"
if output=$(unshare --mount --propagation private -- sh -c \
    'mount --bind "$1" "$2" && shift 2 && exec "$@"' hide "$OUT/not-a-program" "$(realpath "$program")" \
    "$CPACK" -G DEB -B "$OUT/package" 2>&1); then
    fail "cpack made a package without $PROGRAM:"$'\n'"$output"
fi
echo "$output"
grep -qF "Install $PACKAGE, then run cpack again." <<<"$output" || fail "cpack did not say what to install"
[ -z "$(find "$OUT/package" -name '*.deb' 2>/dev/null)" ] || fail "a package was left in $OUT/package"
echo "Without $PROGRAM cpack refuses, and names $PACKAGE"
