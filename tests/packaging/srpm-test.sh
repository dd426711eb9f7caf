#!/usr/bin/env bash
# What a distribution rebuilds the RPM from: a source tarball made from the
# tree and the spec file give a source RPM (rpmbuild -bs) holding just the
# two; rpmbuild finds the spec in the tarball (as rpmbuild -ta does); the
# spec's %prep unpacks the tarball into a tree that CMake configures; and
# rpmlint accepts the spec and the source RPM.
# Usage: srpm-test.sh CMAKE SOURCE_DIR VERSION WORK_DIR RPMLINT_CONFIG [RPMLINT]
# Exits 77 (skipped) after the other checks when rpmlint is not installed.
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR

CMAKE=$1
SOURCE=$2
VERSION=$3
WORK=$4
RPMLINT_CONFIG=$5
RPMLINT=${6:-}
SPEC=$SOURCE/packaging/cirrova.spec
TARBALL=$WORK/SOURCES/cirrova-$VERSION.tar.gz
SRPM=$WORK/SRPMS/cirrova-$VERSION-1.src.rpm

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$WORK"
mkdir -p "$WORK/SOURCES"
# The tree without its version control and without any CMake build
# directory in it, whatever its name, under the top directory %prep expects.
tar -C "$SOURCE" --exclude-vcs --exclude-tag-all=CMakeCache.txt \
    --owner=0 --group=0 --numeric-owner --transform "s,^\.,cirrova-$VERSION," \
    -czf "$TARBALL" .

# A distribution's build system names the packager; so does this test.
rpmbuild() {
    command rpmbuild --define "_topdir $WORK" \
        --define 'packager The Cirrova test suite <cirrova@users.noreply.example>' "$@"
}
rpmbuild -bs "$SPEC"
[ -f "$SRPM" ] || fail "rpmbuild -bs made no $SRPM: $(ls "$WORK/SRPMS")"
held=$(rpm -qlp "$SRPM")
[ "$held" = "cirrova-$VERSION.tar.gz"$'\n'"cirrova.spec" ] ||
    fail "the source RPM holds:"$'\n'"$held"
rm "$SRPM"
rpmbuild -ts "$TARBALL"
[ -f "$SRPM" ] || fail "rpmbuild -ts found no spec file in the tarball"

# %prep alone needs none of the build's packages.
rpmbuild -bp --nodeps "$SPEC"
tree=$WORK/BUILD/cirrova-$VERSION
"$CMAKE" -S "$tree" -B "$WORK/configured" -DCIRROVA_TESTS=OFF -DCIRROVA_BENCHMARKS=OFF >"$WORK/configure.log" ||
    fail "the unpacked tarball does not configure:"$'\n'"$(cat "$WORK/configure.log")"
echo "%prep unpacked a tree that configures"

if [ -z "$RPMLINT" ]; then
    echo "SKIP: rpmlint is not installed (Debian package rpmlint); the other checks passed"
    exit 77
fi
out=$("$RPMLINT" -c "$RPMLINT_CONFIG" "$SPEC" "$SRPM") || true
echo "$out"
# What the configuration accepts is filtered out; anything left fails.
grep -q ' 0 errors, 0 warnings,' <<<"$out" || fail "rpmlint reports what $RPMLINT_CONFIG does not explain"
echo "rpmlint: nothing but what $RPMLINT_CONFIG explains"
