#!/usr/bin/env bash
# Builds the RPM into WORK_DIR/out: a build of the plugin and the tools of
# its own in WORK_DIR/build (emptied first), configured with the RPM's
# plugin directory, then cpack -G RPM.
# Usage: build-rpm.sh CMAKE CPACK SOURCE_DIR WORK_DIR PLUGIN_DIR JOBS [CMAKE_OPTION...]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
report_errors

CMAKE=$1
CPACK=$2
SOURCE=$3
WORK=$4
PLUGIN_DIR=$5
JOBS=$6
shift 6

rm -rf "$WORK"
# Configuring warns that this driver loads plugins from elsewhere: expected.
"$CMAKE" -S "$SOURCE" -B "$WORK/build" "$@" -DCIRROVA_TESTS=OFF -DCIRROVA_BENCHMARKS=OFF \
    -DCIRROVA_PLUGIN_DIR="$PLUGIN_DIR"
"$CMAKE" --build "$WORK/build" -j "$JOBS"
bash "$(dirname "${BASH_SOURCE[0]}")/build-package.sh" "$CPACK" "$WORK/build" "$WORK/out" RPM
