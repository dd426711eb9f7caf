"""cirrova-status's command line, which needs no mount: wrong options,
--help, --version, the man page, paths that are not there, and a tree the
kernel's ntfs3 seems to have mounted."""

import json
import os
import re
import subprocess
import tempfile

from checks import check
from recipes import source_text
from tree import FOREIGN, run


def check_wrong_options(status):
    """A wrong option or option argument: exit 2, a message, nothing on stdout."""
    for args in (["--list"], ["--list", "bogus"], ["--list", "local,"], ["-0"], ["-0", "--json"],
                 ["--json", "--list", "local"], ["--bogus"], ["-x"]):
        result = run([status, *args, "."])
        check(result.returncode == 2 and b"cirrova-status" in result.stderr,
              f"{args}: exit {result.returncode}: {result.stderr}")
        check(result.stdout == b"", f"{args}: wrote {result.stdout}")


def check_help_states(status):
    """--help explains every state."""
    help = run([status, "--help"])
    check(help.returncode == 0, f"--help: exit {help.returncode}")
    for state in (b"plain", b"plain-dir", b"cloud-dir", b"local", b"partial", b"online-only",
                  b"damaged-dir", b"reparse", b"reparse-dir"):
        check(b"\n  " + state + b" " in help.stdout, f"--help does not explain {state}")


# Every option, as --help and the man page must describe it.
OPTIONS = [("-r", "--recursive"), (None, "--json"), (None, "--list"), ("-0", "--null"),
           ("-h", "--human-readable"), ("-q", "--quiet"), (None, "--help"), (None, "--version")]


def check_version(status):
    """--version as coreutils writes it."""
    version = run([status, "--version"])
    first = f"cirrova-status (Cirrova) {os.environ.get('CIRROVA_VERSION')}\nCopyright (C) "
    check(version.returncode == 0 and version.stdout.startswith(first.encode())
          and b"\nLicense GPLv2+" in version.stdout, f"--version: {version.stdout}")


def check_options_described(status):
    """Every option described by --help and the man page."""
    help = run([status, "--help"]).stdout.decode()
    man = source_text("packaging", "cirrova-status.1.in").replace("\\-", "-")
    for short, long in OPTIONS:
        shown = f"  {short}, {long}" if short else f"      {long}"
        check(re.search(rf"^{re.escape(shown)}\b", help, re.M), f"--help lacks '{shown}'")
        roff = f'{short} ", " {long}' if short else long
        check(re.search(rf"^\.BI? ?R? ?{re.escape(roff)}\b", man, re.M),
              f"the man page lacks '{roff}'")


def check_missing_path(status):
    """A path that is not there: an error and no empty table."""
    missing = "/nonexistent/cirrova-status-test"
    for args in ([], ["-r"], ["--list", "local"]):
        result = run([status, *args, missing])
        check(result.returncode == 1 and result.stdout == b"" and
              b"No such file or directory" in result.stderr,
              f"{args} missing: exit {result.returncode}: {result.stdout} {result.stderr}")
    result = run([status, "--json", missing])
    document = json.loads(result.stdout)
    check(result.returncode == 1 and document["entries"] == [] and
          [e["path"] for e in document["errors"]] == [missing], f"--json missing: {document}")


def check_kernel_driver(status, fake_statfs):
    """A file system ntfs3 mounted that gives no system.ntfs_attrib is said
    once to be ntfs3's, with what to do, not as one without ntfs-3g's
    attributes; the walk goes on. One of the "ntfs" type that gives none is
    the kernel's old read-only driver's, said so. This machine has neither:
    statfs is made to report them for a tmpfs."""
    for magic, message in (
            ("7366746e", b"mounted by the kernel's ntfs3 driver, which does not use ntfs-3g "
                         b"plugins"),
            ("5346544e", b"mounted by the kernel's old read-only ntfs driver, which does not use "
                         b"ntfs-3g plugins")):
        check_kernel_driver_of(status, fake_statfs, magic, message)


def check_kernel_driver_of(status, fake_statfs, magic, message):
    """check_kernel_driver for the type `magic`, of which `message` is said."""
    with tempfile.TemporaryDirectory(prefix="cirrova-ntfs3.") as root:
        os.makedirs(os.path.join(root, "OneDrive", "Documents"))
        for name in ("OneDrive/notes.txt", "OneDrive/Documents/letter.txt"):
            open(os.path.join(root, name), "wb").close()
        os.symlink("notes.txt", os.path.join(root, "OneDrive", "link"))
        ntfs3 = dict(os.environ, LD_PRELOAD=fake_statfs, CIRROVA_FAKE_FS_TYPE=magic,
                     CIRROVA_FAKE_FS_ROOT=os.path.realpath(root))
        result = subprocess.run([status, "-r", "--json", root], env=ntfs3, capture_output=True)
        check(result.returncode == 1, f"{magic}: exit {result.returncode}")
        check(result.stderr.count(message) == 1 and b"mount -t ntfs-3g" in result.stderr
              and FOREIGN.encode() not in result.stderr, f"{magic}: {result.stderr}")
        document = json.loads(result.stdout)
        check([e["path"] for e in document["errors"]] == [root]
              and message.decode() in document["errors"][0]["error"],
              f"{magic}: {document['errors']}")
        check(document["summary"]["not_on_ntfs_3g"] == 6 and document["entries"] == [],
              f"{magic}: {document['summary']} {document['entries']}")
        # Anywhere else, the same tree is only off ntfs-3g.
        other = subprocess.run([status, "-r", root], capture_output=True)
        check(FOREIGN.encode() in other.stderr and message not in other.stderr,
              f"tmpfs: {other.stderr}")
