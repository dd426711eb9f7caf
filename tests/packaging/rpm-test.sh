#!/usr/bin/env bash
# The RPM holds exactly the expected files with their modes, owned by root,
# none of them a configuration file; its name follows the RPM convention;
# it needs ntfs-3g and otherwise only the libraries its files link, with
# every symbol version they need from glibc and libstdc++ (built on Debian
# 12, none newer than Enterprise Linux 9 has); its header fields are those
# of the spec file; and rpmlint accepts it.
# Usage: rpm-test.sh RPM VERSION SPEC_FILE RPMLINT_CONFIG [RPMLINT]
# Exits 77 (skipped) after the other checks when rpmlint is not installed.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
report_errors

RPM=$1
VERSION=$2
SPEC_FILE=$3
RPMLINT_CONFIG=$4
RPMLINT=${5:-}
# Where the driver loads plugins from on Fedora, openSUSE and Enterprise
# Linux, whose libntfs-3g is in /usr/lib64.
PLUGIN_DIR=/usr/lib64/ntfs-3g

[ -f "$RPM" ] || fail "$RPM is missing (the Rpm.build test makes it)"
query() { rpm -qp --qf "$1" "$RPM"; }

name=$(query '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm')
[ "$name" = "cirrova-$VERSION-1.$(uname -m).rpm" ] || fail "the package is $name"
[ "${RPM##*/}" = "$name" ] || fail "the file is named ${RPM##*/}, not $name"

# Mode, owner, path and rpm's flags of every file and directory: d for
# documentation, l for the license; a configuration file would show c. The
# package owns its plugin directory and none of the system's.
expected=$(sort -k3 <<EOF
drwxr-xr-x root/root $PLUGIN_DIR
-rwxr-xr-x root/root $PLUGIN_DIR/ntfs-plugin-9000001a.so
-rwxr-xr-x root/root /usr/bin/cirrova-sample
-rwxr-xr-x root/root /usr/bin/cirrova-status
-rwxr-xr-x root/root /usr/lib/udev/cirrova-probe
-rw-r--r-- root/root /usr/lib/udev/rules.d/70-cirrova.rules
-rw-r--r-- root/root /usr/share/man/man1/cirrova-sample.1.gz d
-rw-r--r-- root/root /usr/share/man/man1/cirrova-status.1.gz d
-rw-r--r-- root/root /usr/share/man/man7/cirrova.7.gz d
drwxr-xr-x root/root /usr/share/doc/cirrova
-rw-r--r-- root/root /usr/share/doc/cirrova/README.md d
drwxr-xr-x root/root /usr/share/licenses/cirrova
-rw-r--r-- root/root /usr/share/licenses/cirrova/copyright l
EOF
)
contents=$(query '[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} %{FILENAMES} %{FILEFLAGS:fflags}\n]' |
    sed 's/ $//' | sort -k3)
echo "$contents"
[ "$contents" = "$expected" ] ||
    fail "the package's files differ from the expected ones:"$'\n'"$(diff <(echo "$expected") <(echo "$contents"))"

# Beside the driver, only what rpm found the files to link (sonames), the
# shell of the %post and %postun scriptlets, and rpm's own features.
requires=$(rpm -qp --requires "$RPM")
echo "Requires:"$'\n'"$requires"
declared=$(grep -Ev '^(lib[^ ]*\.so[^ ]*|rpmlib\(.*|rtld\(GNU_HASH\))( |$)' <<<"$requires" || true)
others=$(grep -vx /bin/sh <<<"$declared" || true)
[ "$others" = 'ntfs-3g >= 2017.3.23AR.6' ] ||
    fail "the requirements beside the libraries are not exactly ntfs-3g >= 2017.3.23AR.6:"$'\n'"$others"

UNPACKED=$(mktemp -d /tmp/cirrova-rpm-test.XXXXXX)
trap 'rm -rf "$UNPACKED"' EXIT
# cpio stops reading at the archive's trailer, after which rpm2cpio may
# still write padding (rpm 4.20 does): the rest is read, or rpm2cpio could
# die of SIGPIPE, depending on which of the two ends first.
(cd "$UNPACKED" && rpm2cpio "$RPM" | { cpio -idm --quiet && cat >/dev/null; })
# The udev rule runs the probe the package holds, by its path.
probe=$(sed -n 's/^IMPORT{program}="\([^ "]*\) \$devnode"$/\1/p' "$UNPACKED/usr/lib/udev/rules.d/70-cirrova.rules")
[ "$probe" = /usr/lib/udev/cirrova-probe ] && [ -x "$UNPACKED$probe" ] ||
    fail "the udev rule runs '$probe', not the package's /usr/lib/udev/cirrova-probe"
echo "The udev rule runs the package's $probe"
# Every symbol version a file needs is required, so that rpm refuses the
# package where the programs could not start. The README's oldest systems,
# Enterprise Linux 9 and Fedora 35, have glibc 2.34 and GCC 11's libstdc++
# (GLIBCXX_3.4.29): an RPM built on Debian 12 fits them, one built on a newer
# Debian needs newer libraries and says so.
needed=$(find "$UNPACKED" -type f -perm -u+x -exec objdump -p {} + |
    grep -oE '\b(GLIBC|GLIBCXX)_[0-9.]+$' | sort -uV)
[ -n "$needed" ] || fail "no file of the package needs a symbol version of glibc or libstdc++"
for version in $needed; do
    grep -qF "($version)" <<<"$requires" || fail "the package needs $version but does not require it"
done
newest() { grep "^$1_" <<<"$needed" | sort -V | tail -n 1; }
echo "The package requires the newest symbol versions it needs: $(newest GLIBC), $(newest GLIBCXX)"
within() { [ "$(printf '%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$2" ]; }
if [ "$(. /etc/os-release && echo "$ID $VERSION_ID")" = "debian 12" ]; then
    within "$(newest GLIBC)" GLIBC_2.34 && within "$(newest GLIBCXX)" GLIBCXX_3.4.29 ||
        fail "built on Debian 12, the package needs $(newest GLIBC) and $(newest GLIBCXX), newer than Enterprise Linux 9's"
    echo "It fits Enterprise Linux 9 and Fedora 35 (glibc 2.34, GLIBCXX_3.4.29)"
fi

# Installing and removing it has udevd read the udev rule again at once.
scripts=$(rpm -qp --scripts "$RPM")
for scriptlet in postinstall postuninstall; do
    sed -n "/^$scriptlet scriptlet/,/^[a-z]* scriptlet/p" <<<"$scripts" | grep -F 'udevadm control --reload' >/dev/null ||
        fail "its $scriptlet scriptlet does not reload udev's rules:"$'\n'"$scripts"
done
echo "Its %post and %postun reload udev's rules"

# The fields distributions rebuild from, in the spec file, are the package's
# (those of the source package, which are the plugin's; the spec file's
# other packages are the file managers').
fields='%{NAME} %{VERSION}-%{RELEASE}\n%{SUMMARY}\n%{GROUP}\n%{LICENSE}\n%{URL}\n%{DESCRIPTION}\n'
changelog='[* %{CHANGELOGTIME:day} %{CHANGELOGNAME}\n%{CHANGELOGTEXT}\n]'
for format in "$fields" "$changelog"; do
    diff <(rpmspec -q --srpm --qf "$format" "$SPEC_FILE") <(query "$format") ||
        fail "the package's header differs from $SPEC_FILE (above: < spec file, > package)"
done
diff <(rpmspec -q --qf '[%{=NAME} %{REQUIRENEVRS}\n]' "$SPEC_FILE" | sed -n 's/^cirrova //p') \
    <(echo "$declared") ||
    fail "the package's requirements differ from $SPEC_FILE's"
echo "Name, version, summary, group, license, URL, description, changelog and requirements are the spec file's"

if [ -z "$RPMLINT" ]; then
    skip "rpmlint is not installed (Debian package rpmlint); the other checks passed"
fi
out=$("$RPMLINT" -c "$RPMLINT_CONFIG" "$RPM") || true
echo "$out"
# What the configuration accepts is filtered out; anything left fails.
grep -q ' 0 errors, 0 warnings,' <<<"$out" || fail "rpmlint reports what $RPMLINT_CONFIG does not explain"
echo "rpmlint: nothing but what $RPMLINT_CONFIG explains"
