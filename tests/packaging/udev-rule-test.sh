#!/usr/bin/env bash
# The package's udev rule passes `udevadm verify` (systemd 254 and later):
# the host's udevadm if it has the command, otherwise that of a Debian root
# of the project's (scripts/roots/debian-root, e.g. a trixie one with udev),
# run from outside it with that root's loader and libraries, which leaves
# the root as it is.
# Usage: udev-rule-test.sh RULES_FILE [ROOTS_DIR]
# Exits 77 (skipped) when no udevadm at hand has `verify`.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

RULES=$1
ROOTS=${2:-/var/tmp/cirrova-roots}

verify_with() {
    echo "udevadm $("$@" --version) verify $RULES"
    "$@" verify --resolve-names=never "$RULES"
}

if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
    verify_with udevadm
    exit
fi
for root in "$ROOTS"/*/; do
    udevadm=$root/usr/bin/udevadm
    loader=$root/usr/lib64/ld-linux-x86-64.so.2
    [ -x "$udevadm" ] && [ -x "$loader" ] || continue
    run=("$loader" --library-path "$root/usr/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu/systemd" "$udevadm")
    if "${run[@]}" verify --help >/dev/null 2>&1; then
        verify_with "${run[@]}"
        exit
    fi
done
skip "no udevadm with verify (systemd 254 or later): this host's is $(udevadm --version 2>/dev/null || echo missing), and no root in $ROOTS has one (scripts/roots/debian-root --release trixie makes one; install udev in it)"
