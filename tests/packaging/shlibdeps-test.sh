#!/usr/bin/env bash
# Without dpkg-shlibdeps (dpkg-dev), cpack makes no Debian package, and says
# what to install: a package without its library dependencies would install
# where its programs cannot start.
# Usage: shlibdeps-test.sh CPACK BUILD_DIR OUT_DIR
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

CPACK=$1
BUILD=$2
OUT=$3

[ "$(id -u)" -eq 0 ] || skip "hiding dpkg-shlibdeps needs root"
rm -rf "$OUT"
mkdir -p "$OUT"
# dpkg-shlibdeps made absent for cpack alone: wherever cpack looks (PATH and
# the system's directories), the file there is not a program.
shlibdeps=$(command -v dpkg-shlibdeps) || fail "no dpkg-shlibdeps to hide (package dpkg-dev)"
: >"$OUT/not-a-program"
cd "$BUILD"
if output=$(unshare --mount --propagation private -- sh -c \
    'mount --bind "$1" "$2" && shift 2 && exec "$@"' hide "$OUT/not-a-program" "$(realpath "$shlibdeps")" \
    "$CPACK" -G DEB -B "$OUT/package" 2>&1); then
    fail "cpack made a package without dpkg-shlibdeps:"$'\n'"$output"
fi
echo "$output"
grep -qF "Install dpkg-dev, then run cpack again." <<<"$output" || fail "cpack did not say what to install"
[ -z "$(find "$OUT/package" -name '*.deb' 2>/dev/null)" ] || fail "a package was left in $OUT/package"
echo "Without dpkg-shlibdeps cpack refuses, and names dpkg-dev"
