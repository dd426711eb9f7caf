"""What the Python tests share beside the sandbox: failures noted as they
come (a test goes on after one, so that its log shows them all), what a
machine lacks for a test, and the exit status at the end."""

import shutil
import sys

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return condition


def lacking(programs):
    """The first of `programs` (name: Debian package) not on PATH, said as a
    reason to skip, or ""."""
    for program, package in programs.items():
        if not shutil.which(program):
            return f"{program} is missing (Debian package {package})"
    return ""


def verdict():
    """The exit status for the failures noted: 1 after saying how many, or 0
    after saying that all passed."""
    if failures:
        print(f"{len(failures)} failures", file=sys.stderr)
        return 1
    print("all checks passed")
    return 0
