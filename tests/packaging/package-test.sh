#!/usr/bin/env bash
# The package holds exactly the expected files with their modes, owned by
# root, has the expected control fields, and lintian finds no error in it.
# Usage: package-test.sh DEB_DIR VERSION ARCH PLUGIN_PATH README [LINTIAN]
# Exits 77 (skipped) after the other checks when lintian is not installed.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
report_errors

DEB_DIR=$1
VERSION=$2
ARCH=$3
PLUGIN=$4
README=$5
LINTIAN=${6:-}
DEB=$DEB_DIR/cirrova_${VERSION}_${ARCH}.deb

[ -f "$DEB" ] || fail "$DEB is missing (the Package.build test makes it)"

# Mode and path of every file; each of their directories comes out 0755.
files=(
    "-rw-r--r-- $PLUGIN"
    "-rwxr-xr-x /usr/bin/cirrova-sample"
    "-rwxr-xr-x /usr/bin/cirrova-status"
    "-rwxr-xr-x /usr/lib/udev/cirrova-probe"
    "-rw-r--r-- /usr/lib/udev/rules.d/70-cirrova.rules"
    "-rw-r--r-- /usr/share/man/man1/cirrova-sample.1.gz"
    "-rw-r--r-- /usr/share/man/man1/cirrova-status.1.gz"
    "-rw-r--r-- /usr/share/man/man7/cirrova.7.gz"
    "-rw-r--r-- /usr/share/doc/cirrova/copyright"
    "-rw-r--r-- /usr/share/doc/cirrova/changelog.gz"
    "-rw-r--r-- /usr/share/doc/cirrova/README.md.gz"
)
expected=$(
    for entry in "${files[@]}"; do
        path=${entry#* }
        echo "${entry%% *} root/root .$path"
        while path=$(dirname "$path") && [ "$path" != / ]; do
            echo "drwxr-xr-x root/root .$path/"
        done
    done | sort -u -k3
)
contents=$(dpkg-deb -c "$DEB" | awk '{ print $1, $2, $6 }' | sort -u -k3)
echo "$contents"
[ "$contents" = "$expected" ] ||
    fail "the package's files differ from the expected ones:"$'\n'"$(diff <(echo "$expected") <(echo "$contents"))"

field() { dpkg-deb -f "$DEB" "$1"; }
# postinst and postrm have udevd read the udev rule again at once. (grep
# reads all it is given: with -q it could stop early and, under pipefail,
# fail tar on a broken pipe.)
for script in postinst postrm; do
    dpkg-deb --ctrl-tarfile "$DEB" | tar -tvf - "./$script" | grep '^-rwxr-xr-x root/root ' >/dev/null ||
        fail "the package has no $script of mode 0755 owned by root"
    dpkg-deb --ctrl-tarfile "$DEB" | tar -xOf - "./$script" | grep -F 'udevadm control --reload' >/dev/null ||
        fail "its $script does not reload udev's rules"
done
echo "postinst and postrm reload udev's rules"
[ "$(field Package)" = cirrova ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), not $VERSION"
[ "$(field Architecture)" = "$ARCH" ] || fail "Architecture: $(field Architecture), not $ARCH"
# The driver's minimum, beside what dpkg-shlibdeps found.
depends=$(field Depends)
echo "Depends: $depends"
grep -qxF 'ntfs-3g (>= 1:2017.3.23AR.6)' <<<"${depends//, /$'\n'}" ||
    fail "Depends lacks ntfs-3g (>= 1:2017.3.23AR.6)"
# The libraries the programs link, libc and libstdc++ at the versions they
# need, so that the package installs only where they start.
for library in 'libc6 \(>= [^)]+\)' 'libstdc\+\+6 \(>= [^)]+\)' 'libntfs-3g[0-9a-z]*( \(>= [^)]+\))?'; do
    grep -qE "^$library$" <<<"${depends//, /$'\n'}" ||
        fail "Depends has no $library: was dpkg-shlibdeps missing?"
done

# The plugin's own manual page, as `man 7 cirrova` shows it once installed,
# without a warning from man, and the user guide beside it.
UNPACKED=$(mktemp -d /tmp/cirrova-package-test.XXXXXX)
trap 'rm -rf "$UNPACKED"' EXIT
dpkg -x "$DEB" "$UNPACKED"
page=$(MANWIDTH=80 man --manpath="$UNPACKED/usr/share/man" 7 cirrova 2>&1) ||
    fail "man 7 cirrova: $page"
grep -q "cirrova - ntfs-3g plugin for Windows cloud-sync placeholders" <<<"$page" ||
    fail "man 7 cirrova shows: $page"
warnings=$(MANWIDTH=80 man --warnings -l "$UNPACKED/usr/share/man/man7/cirrova.7.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns about cirrova.7: $warnings"
zcmp "$UNPACKED/usr/share/doc/cirrova/README.md.gz" "$README" || fail "the installed README differs"
echo "man 7 cirrova renders; the README is the user guide"
# udev finds a program the rule names without a path in /usr/lib/udev only:
# the rule names the probe the package holds by its path.
probe=$(sed -n 's/^IMPORT{program}="\([^ "]*\) \$devnode"$/\1/p' "$UNPACKED/usr/lib/udev/rules.d/70-cirrova.rules")
[ "$probe" = /usr/lib/udev/cirrova-probe ] && [ -x "$UNPACKED$probe" ] ||
    fail "the udev rule runs '$probe', not the package's /usr/lib/udev/cirrova-probe"
echo "the udev rule runs the package's $probe"

if [ -z "$LINTIAN" ]; then
    skip "lintian is not installed (Debian package lintian); the other checks passed"
fi
# Errors fail; warnings and notes are shown.
verdict=$("$LINTIAN" --fail-on error --display-info --display-experimental "$DEB") ||
    fail "lintian reports errors:"$'\n'"$verdict"
echo "$verdict"
# On i386 and armhf a program without it fails on files of 2 GiB and more.
! grep -F binary-file-built-without-LFS-support <<<"$verdict" ||
    fail "a program of the package is built without large-file support"
echo "lintian: no errors, and every program has large-file support"
