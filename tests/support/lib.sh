# What the shell tests share, sourced by each (tests/packaging/*.sh):
#   . "$(dirname "${BASH_SOURCE[0]}")/../support/lib.sh"
# A test fails with status 1 and says why on stderr; it skips with status
# 77, which CTest counts as skipped (SKIP_RETURN_CODE 77), saying why on
# stdout.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

skip() {
    echo "SKIP: $*"
    exit 77
}

# Under set -e, names the command that stopped the script, with its line
# and status, which set -e alone does not say.
report_errors() {
    trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
}
