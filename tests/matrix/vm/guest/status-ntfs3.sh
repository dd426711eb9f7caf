#!/bin/bash
# cirrova-status on the sample volume as the kernel's ntfs3 mounted it, run
# in the Debian 13 VM as the desktop user: status-ntfs3.sh MOUNTPOINT.
# MOUNTPOINT holds cirrova-sample's default volume, mounted by ntfs3 and
# writable; cirrova-status and cirrova-sample are on PATH. Checks the
# classification against cirrova-sample --list, the warning that ntfs3
# serves online-only files as zeros with its counts, --list online-only,
# the exit status, and what a folder made through ntfs3 inside a placeholder
# folder is then said to be. Prints "ok - ..." or "FAIL - ..." for each;
# exits 0 when all hold, 1 otherwise, 2 on a wrong call.
set -uo pipefail
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: status-ntfs3.sh MOUNTPOINT" >&2
    exit 2
fi
cd "$1" || exit 2
failed=0
work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT

check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok - $what"
    else
        echo "FAIL - $what"
        failed=1
    fi
}
is() { [ "$1" = "$2" ] || { echo "  got: $1" >&2; echo "  expected: $2" >&2; false; }; }
holds() { grep -qF -- "$2" "$1" || { echo "  not in $1: $2" >&2; sed 's/^/  | /' "$1" >&2; false; }; }

check "the volume is ntfs3's" is "$(findmnt -n -o FSTYPE -T .)" ntfs3

# What ntfs3 gives without the reparse tag: a local placeholder is
# 'reparse', a placeholder folder 'reparse-dir'.
cirrova-sample --list >"$work/sample" || { echo "FAIL - cirrova-sample --list"; exit 1; }
{
    echo "plain-dir - ."
    while read -r _ _ _ _ _ state pin path; do
        case $state in
        cloud-dir) state=reparse-dir ;;
        local) state=reparse ;;
        esac
        echo "$state $pin .$path"
    done <"$work/sample"
} | sort >"$work/expected"
count() { awk -v s="$1" '$6 == s { n++ } END { print n + 0 }' "$work/sample"; }
bytes() { awk -v s="$1" '$6 == s { b += $4 } END { print b + 0 }' "$work/sample"; }
files() { if [ "$1" = 1 ]; then echo "1 $2 file"; else echo "$1 $2 files"; fi; }
kib() { awk -v b="$1" 'BEGIN { printf "%.1f KiB", b / 1024 }'; }
online=$(count online-only) online_bytes=$(bytes online-only)
partial=$(count partial) partial_bytes=$(bytes partial)

cirrova-status -r . >"$work/table" 2>"$work/stderr"
check "the table's exit status is 3 (files that read as zeros)" is "$?" 3
# Rows: STATE (12 columns), PIN (8), SIZE (12), two spaces, PATH.
awk 'NR > 1 && $0 == "" { exit } NR > 1' "$work/table" | while IFS= read -r row; do
    state=${row:0:12} pin=${row:13:8}
    echo "${state%% *} ${pin%% *} ${row:36}"
done | sort >"$work/got"
check "every entry as cirrova-sample --list says, in ntfs3's terms" \
    diff -u "$work/expected" "$work/got"
first=$(head -n 1 "$work/stderr")
check "the warning comes first" is "${first%%: reading*}" \
    "cirrova-status: .: mounted by the kernel's ntfs3 driver, which serves online-only files as zeros"
check "the warning is said once" is "$(grep -c "serves online-only files as zeros" "$work/stderr")" 1
check "the summary counts what reads as zeros" holds "$work/stderr" \
    "cirrova-status: through the kernel's ntfs3 driver, $(files "$online" online-only) ($(kib "$online_bytes")) and $(files "$partial" partial) ($(kib "$partial_bytes")) read as zeros"
check "the summary gives the command that lists them" holds "$work/stderr" \
    "list them with: cirrova-status -r --list online-only,partial ."
check "the table's totals say it" holds "$work/table" \
    "As zeros:      $(kib "$online_bytes") ($online_bytes bytes) in $(files "$online" online-only) that ntfs3 reads as zeros"

cirrova-status -r --json . >"$work/json" 2>/dev/null
check "--json exits 3" is "$?" 3
check "--json counts what reads as zeros" holds "$work/json" \
    "\"read_as_zeros\": {\"online-only\": {\"count\": $online, \"bytes\": $online_bytes}, \"partial\": {\"count\": $partial, \"bytes\": $partial_bytes}}"
check "--json gives every entry as ntfs3's" \
    is "$(grep -c '"driver": "ntfs3"}' "$work/json")" "$(wc -l <"$work/expected")"

cirrova-status -r --list online-only -0 . >"$work/list" 2>/dev/null
check "--list online-only -0 exits 3" is "$?" 3
tr '\0' '\n' <"$work/list" | sort >"$work/listed"
sed -n 's/^online-only [^ ]* //p' "$work/expected" | sort >"$work/online"
check "--list online-only -0 lists the online-only files" diff -u "$work/online" "$work/listed"
# What the warning says: each reads as zeros, as long as its size.
while IFS= read -r -d '' file; do
    check "$file reads as $(stat -c %s "$file") zero bytes" \
        cmp -s -n "$(stat -c %s "$file")" "$file" /dev/zero
done <"$work/list"

cirrova-status -r plain >/dev/null 2>"$work/plain"
check "plain files only: exit 0" is "$?" 0
check "plain files only: nothing reads as zeros" holds "$work/plain" "nothing here reads as zeros"

# A symbolic link ntfs3 makes is a reparse point it shows as a link: read
# like any entry, and plain.
link=plain/status-ntfs3-link
if ln -s hello.txt "$link"; then
    cirrova-status --json "$link" >"$work/link" 2>"$work/link-stderr"
    check "a symbolic link made through ntfs3 is read: exit 0" is "$?" 0
    link_attributes=$(grep -F "{\"path\": \"$link\"," "$work/link" |
        sed 's/.*"attributes": \([0-9]*\).*/\1/')
    check "and it is plain (attributes ${link_attributes:-none})" \
        holds "$work/link" "{\"path\": \"$link\", \"state\": \"plain\""
    rm "$link" || check "the link made is removed" false
else
    check "ln -s through ntfs3" false
fi

# ntfs3's mkdir in a placeholder folder gives the new folder the
# reparse-point flag, and no reparse point; in a plain folder, not.
damaged=OneDrive/status-ntfs3-newdir plain_dir=plain/status-ntfs3-newdir
if mkdir "$damaged" "$plain_dir"; then
    cirrova-status --json "$damaged" "$plain_dir" >"$work/made" 2>/dev/null
    check "a folder made in a placeholder folder is reparse-dir" \
        holds "$work/made" "{\"path\": \"$damaged\", \"state\": \"reparse-dir\""
    attributes=$(grep -F "{\"path\": \"$damaged\"," "$work/made" |
        sed 's/.*"attributes": \([0-9]*\).*/\1/')
    check "its attributes carry the reparse-point flag (${attributes:-none})" \
        test $((${attributes:-0} & 0x400)) -ne 0
    check "a folder made in a plain folder is plain-dir" \
        holds "$work/made" "{\"path\": \"$plain_dir\", \"state\": \"plain-dir\""
    cirrova-status -r OneDrive >/dev/null 2>"$work/note"
    check "what ntfs3 cannot tell of such folders is said" holds "$work/note" \
        "the reparse-point flag (reparse-dir): placeholder folders, or folders ntfs3 damaged"
    check "and how to find the damaged ones" holds "$work/note" \
        "mount the volume with ntfs-3g and run cirrova-status -r there"
    rmdir "$damaged" "$plain_dir" || check "the folders made are removed" false
else
    check "mkdir through ntfs3" false
fi

exit "$failed"
