#!/usr/bin/env bash
# Builds the Debian package (or, with RPM, the RPM) with cpack into OUT_DIR
# (emptied first), and checks that cpack left the build's install manifest
# as it was. With CONFIGs (CPackConfig-cirrova-nautilus.cmake...), the
# packages those make in place of the plugin's.
# Usage: build-package.sh CPACK BUILD_DIR OUT_DIR [DEB|RPM [CONFIG...]]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
report_errors

CPACK=$1
BUILD=$2
OUT=$3
GENERATOR=${4:-DEB}
shift $(($# < 4 ? $# : 4))
configs=("$@")
MANIFEST=$BUILD/install_manifest.txt

fingerprint() { if [ -e "$MANIFEST" ]; then sha256sum <"$MANIFEST"; else echo absent; fi; }

before=$(fingerprint)
rm -rf "$OUT"
cd "$BUILD"
if [ ${#configs[@]} -eq 0 ]; then
    "$CPACK" -G "$GENERATOR" -B "$OUT"
fi
for config in "${configs[@]}"; do
    "$CPACK" -G "$GENERATOR" -B "$OUT" --config "$config"
done
ls -l "$OUT"/*."${GENERATOR,,}"
if [ "$(fingerprint)" != "$before" ]; then
    fail "cpack changed $MANIFEST, which the uninstall target reads"
fi
