#!/usr/bin/env bash
# What a distribution rebuilds the RPM from: a source tarball made from the
# tree and the spec file give a source RPM (rpmbuild -bs) holding just the
# two; rpmbuild finds the spec file in the tarball (as rpmbuild -ta does);
# the spec file builds a binary RPM whose files are exactly those it lists,
# and refuses to build for a libdir other than libntfs-3g's; and rpmlint
# accepts the spec file and the source RPM.
# With CIRROVA_QT6_PLUGIN_DIR set (Qt 6's plugin directory, where KDE
# Frameworks 6 are installed), the spec file builds the Dolphin plugin's
# subpackage too; without it, --without dolphin.
# Usage: srpm-test.sh CMAKE JOBS SOURCE_DIR VERSION WORK_DIR RPMLINT_CONFIG [RPMLINT]
# Exits 77 (skipped) after the other checks when rpmlint is not installed.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
report_errors

CMAKE=$1
JOBS=$2
SOURCE=$3
VERSION=$4
WORK=$5
RPMLINT_CONFIG=$6
RPMLINT=${7:-}
SPEC_FILE=$SOURCE/packaging/cirrova.spec
TARBALL=$WORK/SOURCES/cirrova-$VERSION.tar.gz
SRPM=$WORK/SRPMS/cirrova-$VERSION-1.src.rpm

rm -rf "$WORK"
mkdir -p "$WORK/SOURCES"
# The tree without its version control, any CMake build directory in it,
# whatever its name, or the copies of the tree that `./run arch` keeps (in
# directories tagged as caches), under the top directory %prep expects.
tar -C "$SOURCE" --exclude-vcs --exclude-tag-all=CMakeCache.txt --exclude-caches-all \
    --owner=0 --group=0 --numeric-owner --transform "s,^\.,cirrova-$VERSION," \
    -czf "$TARBALL" .

# A distribution's build system names the packager; so does this test.
rpmbuild() {
    command rpmbuild --define "_topdir $WORK" \
        --define 'packager The Cirrova test suite <cirrova@users.noreply.example>' "$@"
}
rpmbuild -bs "$SPEC_FILE"
[ -f "$SRPM" ] || fail "rpmbuild -bs made no $SRPM: $(ls "$WORK/SRPMS")"
held=$(rpm -qlp "$SRPM")
[ "$held" = "cirrova-$VERSION.tar.gz"$'\n'"cirrova.spec" ] ||
    fail "the source RPM holds:"$'\n'"$held"
rm "$SRPM"
rpmbuild -ts "$TARBALL"
[ -f "$SRPM" ] || fail "rpmbuild -ts found no spec file in the tarball"

# The build itself, with what this Debian machine lacks supplied: its
# rpm has no CMake macros, so these do what the distributions' do for this
# build (configure for the prefix, build, install into the build root, run
# ctest in the build with the arguments given), nor Qt's macros (the
# plugin directory of Qt 6);
# its rpm database lists none of the build requirements
# (--nodeps), which Debian's packages provide; and its libntfs-3g is not in
# rpm's %_libdir, /usr/lib64, but in its own multiarch directory.
if [ -n "${CIRROVA_QT6_PLUGIN_DIR:-}" ]; then
    dolphin=(--with dolphin --define "_qt6_plugindir $CIRROVA_QT6_PLUGIN_DIR")
else
    dolphin=(--without dolphin)
fi
binary() {
    rpmbuild --nodeps "${dolphin[@]}" \
        --define "cmake $CMAKE -S . -B rpm-build -DCMAKE_INSTALL_PREFIX:PATH=%{_prefix}" \
        --define "cmake_build $CMAKE --build rpm-build -j $JOBS" \
        --define "cmake_install DESTDIR=%{buildroot} $CMAKE --install rpm-build" \
        --define "ctest $(dirname "$CMAKE")/ctest --test-dir rpm-build --output-on-failure -j $JOBS" \
        "$@" "$SPEC_FILE"
}
libdir=$(pkg-config --variable=libdir libntfs-3g)
# rpmbuild fails on an installed file the spec file does not list, or a listed
# one not installed.
binary -bb --define "_libdir $libdir" >"$WORK/build.log" 2>&1 ||
    fail "the spec file does not build:"$'\n'"$(tail -n 40 "$WORK/build.log")"
# %check ran the in-process tests, and only those.
checked=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$WORK/build.log")
[ "${checked:-0}" -gt 0 ] || fail "%check ran no tests:"$'\n'"$(grep -A3 '%check\|ctest' "$WORK/build.log" | tail -n 20)"
! grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: (e2e|Status|Desktop|Package|Rpm|Install|HeaderGeneration|Memcheck)\.' \
    "$WORK/build.log" || fail "%check ran tests that need root, FUSE or the packaging tools"
echo "%check ran the $checked in-process tests"
RPM=$(echo "$WORK"/RPMS/*/cirrova-"$VERSION"-1.*.rpm)
# grep reads the whole list: with -q it could stop early and, under pipefail,
# fail rpm on a broken pipe.
rpm -qlp "$RPM" | grep -xF "$libdir/ntfs-3g/ntfs-plugin-9000001a.so" >/dev/null ||
    fail "the spec file's package has no plugin in $libdir/ntfs-3g:"$'\n'"$(rpm -qlp "$RPM")"
for scriptlet in postinstall postuninstall; do
    rpm -qp --scripts "$RPM" | grep -A3 "^$scriptlet scriptlet" | grep -F 'udevadm control --reload' >/dev/null ||
        fail "the spec file's package does not reload udev's rules in its $scriptlet scriptlet"
done
[ -z "$(rpm -qcp "$RPM")" ] || fail "the spec file's package has configuration files: $(rpm -qcp "$RPM")"
echo "The spec file builds, its plugin in $libdir/ntfs-3g"
# With rpm's own %_libdir the driver here would not find the plugin.
if binary -bc >"$WORK/refused.log" 2>&1; then
    fail "the spec file built for %_libdir $(rpm --eval %_libdir), not libntfs-3g's $libdir"
fi
grep -F "libntfs-3g's libdir is $libdir, not $(rpm --eval %_libdir)" "$WORK/refused.log" ||
    fail "the spec file failed otherwise than on the libdir:"$'\n'"$(tail -n 20 "$WORK/refused.log")"

if [ -z "$RPMLINT" ]; then
    skip "rpmlint is not installed (Debian package rpmlint); the other checks passed"
fi
out=$("$RPMLINT" -c "$RPMLINT_CONFIG" "$SPEC_FILE" "$SRPM") || true
echo "$out"
# What the configuration accepts is filtered out; anything left fails.
grep -q ' 0 errors, 0 warnings,' <<<"$out" || fail "rpmlint reports what $RPMLINT_CONFIG does not explain"
echo "rpmlint: nothing but what $RPMLINT_CONFIG explains"
