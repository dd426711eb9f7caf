# What the shell scripts share: the tests (tests/packaging/*.sh source it as
#   . "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"),
# and, through scripts/sandbox/sandbox.sh, the demo and the benchmarks.
# A script fails with status 1 and says why on stderr; a test skips with
# status 77, which CTest counts as skipped (SKIP_RETURN_CODE 77), saying why
# on stdout.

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
