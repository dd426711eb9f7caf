#!/usr/bin/env bash
# Builds the plugin against an older generation of the ntfs-3g headers, made
# from the installed ones: plugin.h cut to its first nine slots ("nine"), or
# without the plugin interface ("none": an empty plugin.h, which hides the
# installed one). Then runs the in-process tests on the result.
#   build-against.sh nine|none SOURCE_DIR PLUGIN_TESTS WORK_DIR
set -euo pipefail
kind=$1 source=$2 tests=$3 work=$4

rm -rf "$work"
mkdir -p "$work/include"
cp -r "$(pkg-config --variable=includedir libntfs-3g)/ntfs-3g" "$work/include/"
plugin_h=$work/include/ntfs-3g/plugin.h
case $kind in
nine)
    # Drop create, link and unlink: the table as drivers before 2017.3.23AR.6 knew it.
    python3 - "$plugin_h" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path).read()
cut = re.sub(r"\n\t/\*\n\t \*\tCreate a new file.*?(?=\n} plugin_operations_t;)", "", text,
             flags=re.S)
if cut == text or "(*unlink)" in cut or "(*readdir)" not in cut:
    sys.exit("cannot cut plugin.h to nine slots")
open(path, "w").write(cut)
PY
    slots=9
    ;;
none)
    : >"$plugin_h"
    slots=0
    ;;
*)
    echo "unknown header generation: $kind" >&2
    exit 2
    ;;
esac

cmake -S "$source" -B "$work/build" -DCIRROVA_TESTS=OFF \
    -DCIRROVA_NTFS3G_INCLUDE_DIR="$work/include" >"$work/configure.log"
if ! grep -q "ntfs-3g plugin header: $slots slots" "$work/configure.log"; then
    echo "the build did not see a $slots-slot header:" >&2
    cat "$work/configure.log" >&2
    exit 1
fi
cmake --build "$work/build" --target cirrova
CIRROVA_PLUGIN="$work/build/ntfs-plugin-9000001a.so" "$tests"
