#!/usr/bin/env python3
"""What the driver does with placeholders that users meet, through a real
driver: the limits README and cirrova(7) state, each shown here.

Usage: limits_test.py DRIVER SAMPLE PLUGIN README MANPAGE

Each check mounts a fresh sample volume (written by SAMPLE) with DRIVER
(ntfs-3g or lowntfs-3g) and the built PLUGIN, in a sandbox (scripts/sandbox),
with the mount options it is about: acl against permissions, the named
streams' interfaces, posix_nlink, delay_mtime, default_permissions and
inherit; and chmod, touch and an editor's save (sed -i) on the default
mount. README (README.md) and MANPAGE (cirrova.7.in) must name each of them.
Exits 77 (skipped) without root or a usable /dev/fuse.
"""

import contextlib
import errno
import os
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path[:0] = [os.path.join(ROOT, "scripts", "sandbox"),
                os.path.join(ROOT, "tests", "support"),
                os.path.join(ROOT, "tests", "tools", "status")]
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import sandbox  # noqa: E402
from desktop_test import OTHER, USER, as_user  # noqa: E402
from checks import check, failures  # noqa: E402
import user_docs  # noqa: E402

OFFLINE, REPARSE_POINT = 0x1000, 0x400
PAST = 1_000_000_000  # 2001-09-09: a time no write sets
NOTES = b"Shopping: bread, milk, coffee.\n"  # the sample's OneDrive/notes.txt


class Volumes:
    """Fresh sample volumes, mounted by one driver."""

    def __init__(self, work, driver, sample):
        self.work, self.driver, self.sample = work, driver, sample
        self.image = os.path.join(work, "sample.ntfs")
        self.mnt = os.path.join(work, "mnt")
        os.makedirs(self.mnt, exist_ok=True)
        self.name = os.path.basename(driver)

    def fresh(self):
        subprocess.run([self.sample, "--force", self.image], capture_output=True, check=True)

    @contextlib.contextmanager
    def mounted(self, options="", fresh=True):
        """The volume mounted with `options`, a fresh one unless told; yields
        a function giving paths on it."""
        if fresh:
            self.fresh()
        mount = sandbox.Driver(self.driver, self.image, self.mnt,
                               os.path.join(self.work, "driver.log"), options)
        mount.start()
        try:
            yield lambda name: os.path.join(self.mnt, name)
        finally:
            check(mount.stop() == "", f"-o {options}: the driver did not stop cleanly")

    def start_fails(self, options):
        """Why the driver refuses `options` ("" if it mounts)."""
        self.fresh()
        mount = sandbox.Driver(self.driver, self.image, self.mnt,
                               os.path.join(self.work, "refused.log"), options)
        try:
            mount.start()
        except RuntimeError as e:
            return str(e)
        mount.stop()
        return ""


def append(path, data=b"x"):
    with open(path, "ab") as f:
        return f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode()


def error_of(action):
    """The errno name an action fails with, or None."""
    try:
        action()
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
    return None


def attributes(path):
    return struct.unpack("<I", os.getxattr(path, "system.ntfs_attrib"))[0]


def check_acl(volumes):
    """With -o acl the driver checks permissions itself, then lets the
    plugin's answer replace its refusal: another user reads, changes and
    lists placeholders of mode 0600 and 0700; plain files stay refused.
    With -o permissions the kernel checks the modes, and refuses all four."""
    for options, shared in (("acl", True), ("permissions", False)):
        what = f"{volumes.name} -o {options}"
        with volumes.mounted(options) as at:
            os.chmod(at("OneDrive/notes.txt"), 0o600)
            os.chmod(at("OneDrive/Documents"), 0o700)
            os.chmod(at("plain/hello.txt"), 0o600)
            modes = [oct(os.stat(at(p)).st_mode & 0o777)
                     for p in ("OneDrive/notes.txt", "OneDrive/Documents", "plain/hello.txt")]
            check(modes == ["0o600", "0o700", "0o600"], f"{what}: chmod gave {modes}")
            got = {
                "read": as_user(OTHER, lambda: read(at("OneDrive/notes.txt"))),
                "append": as_user(OTHER, lambda: append(at("OneDrive/notes.txt"))),
                "list": as_user(OTHER, lambda: sorted(os.listdir(at("OneDrive/Documents")))),
                "read plain": as_user(OTHER, lambda: read(at("plain/hello.txt"))),
            }
            documents = sorted(os.listdir(at("OneDrive/Documents")))
            expected = ({"read": NOTES.decode(), "append": 1, "list": documents,
                         "read plain": "EACCES"} if shared else
                        {"read": "EACCES", "append": "EACCES", "list": "EACCES",
                         "read plain": "EACCES"})
            check(got == expected, f"{what}: another user got {got}")


def check_streams(volumes):
    """Named streams of placeholders: through the default interface, as
    extended attributes user.NAME, they work; through
    streams_interface=windows (FILE:NAME) they can be neither read nor
    written, where lowntfs-3g does not refuse that option outright."""
    with volumes.mounted() as at:
        for name in ("OneDrive/report.txt", "plain/hello.txt"):
            os.setxattr(at(name), "user.note", b"a named stream")
            check(os.getxattr(at(name), "user.note") == b"a named stream",
                  f"{volumes.name}: the stream of {name} through the default interface")
    if volumes.name == "lowntfs-3g":
        refused = volumes.start_fails("streams_interface=windows")
        check("Invalid named data streams access interface" in refused,
              f"lowntfs-3g took streams_interface=windows: {refused}")
        return
    with volumes.mounted("streams_interface=windows", fresh=False) as at:
        def stream(name, flags, io):
            fd = os.open(at(name + ":note"), flags)
            try:
                return io(fd)
            finally:
                os.close(fd)

        reading = (os.O_RDONLY, lambda fd: os.read(fd, 100))
        writing = (os.O_WRONLY | os.O_APPEND, lambda fd: os.write(fd, b"!"))
        for how, (flags, io) in (("read", reading), ("write", writing)):
            got = error_of(lambda: stream("OneDrive/report.txt", flags, io))
            check(got == "EINVAL", f"{volumes.name}: {how} of a placeholder's stream gave {got}")
        check(stream("plain/hello.txt", *reading) == b"a named stream",
              f"{volumes.name}: a plain file's stream through FILE:NAME")
    with volumes.mounted(fresh=False) as at:
        check(os.getxattr(at("OneDrive/report.txt"), "user.note") == b"a named stream",
              f"{volumes.name}: the placeholder's stream changed")


def check_posix_nlink(volumes):
    """posix_nlink counts the subdirectories of plain directories only."""
    with volumes.mounted("posix_nlink") as at:
        for name in ("plain/a", "plain/b", "OneDrive/Documents/a", "OneDrive/Documents/b"):
            os.mkdir(at(name))
        got = {name: os.stat(at(name)).st_nlink for name in ("plain", "OneDrive/Documents")}
        check(got == {"plain": 4, "OneDrive/Documents": 1},
              f"{volumes.name} -o posix_nlink: link counts {got}")


def check_delay_mtime(volumes):
    """With delay_mtime, closing a file written to sets its modification
    time, whatever was set since the write: for plain files, not for
    placeholders, whose time the write set. Without it, neither. The times
    are read from the volume, mounted again."""
    with volumes.mounted("delay_mtime") as at:
        os.utime(at("OneDrive/notes.txt"), (PAST, PAST))
        written = time.time()
        append(at("OneDrive/notes.txt"))
    with volumes.mounted(fresh=False) as at:
        mtime = os.stat(at("OneDrive/notes.txt")).st_mtime
        check(mtime >= written - 1, f"{volumes.name} -o delay_mtime: a write left mtime {mtime}")
    for options in ("delay_mtime", ""):
        what = f"{volumes.name} -o {options or 'defaults'}"
        closed = {}
        with volumes.mounted(options) as at:
            for name in ("plain/hello.txt", "OneDrive/report.txt"):
                fd = os.open(at(name), os.O_WRONLY | os.O_APPEND)
                os.write(fd, b"more\n")
                os.utime(at(name), (PAST, PAST))
                closed[name] = time.time()
                os.close(fd)
        with volumes.mounted(fresh=False) as at:
            for name, at_close in closed.items():
                mtime = os.stat(at(name)).st_mtime
                set_at_close = name.startswith("plain/") and options == "delay_mtime"
                check(mtime >= at_close - 1 if set_at_close else mtime == PAST,
                      f"{what}: {name}: mtime {mtime} after the close")


def check_editor_save(volumes):
    """An editor's save that writes a new file and renames it over the old
    one (sed -i) leaves a plain file in the placeholder's place."""
    with volumes.mounted() as at:
        name = at("OneDrive/notes.txt")
        check(attributes(name) & REPARSE_POINT, f"{volumes.name}: notes.txt is no placeholder")
        saved = subprocess.run(["sed", "-i", "s/bread/rye bread/", name], capture_output=True)
        check(saved.returncode == 0, f"{volumes.name}: sed -i: {saved.stderr}")
        check(read(name) == NOTES.decode().replace("bread", "rye bread"),
              f"{volumes.name}: sed -i: notes.txt holds {read(name)!r}")
        check(not attributes(name) & REPARSE_POINT and
              error_of(lambda: os.getxattr(name, "system.ntfs_reparse_data")) == "ENODATA",
              f"{volumes.name}: after sed -i, notes.txt is still a placeholder")
        check(os.stat(name).st_mode & 0o777 == 0o777, f"{volumes.name}: after sed -i, the mode")


def check_chmod_and_touch(volumes):
    """Without -o permissions chmod changes nothing and reports success;
    touch sets an offline file's times, and its content stays untouched."""
    offline = "/OneDrive/online-only.docx"
    volumes.fresh()
    content = subprocess.run(["ntfscat", volumes.image, offline], capture_output=True,
                             check=True).stdout
    with volumes.mounted(fresh=False) as at:
        for name, mode in (("OneDrive/notes.txt", 0o555), ("plain/hello.txt", 0o777)):
            check(error_of(lambda: os.chmod(at(name), 0o600)) is None,
                  f"{volumes.name}: chmod of {name} failed")
            got = os.stat(at(name)).st_mode & 0o777
            check(got == mode, f"{volumes.name}: chmod 0600 made {name} {oct(got)}")
        name = at(offline[1:])
        check(error_of(lambda: os.utime(name, (PAST, PAST))) is None,
              f"{volumes.name}: touch of the offline file failed")
        check(os.stat(name).st_mtime == PAST, f"{volumes.name}: touch did not set the time")
        check(error_of(lambda: read(name)) == "EREMOTE" and attributes(name) & OFFLINE,
              f"{volumes.name}: after touch, the offline file is no longer offline")
    with volumes.mounted(fresh=False) as at:
        check(os.stat(at(offline[1:])).st_mtime == PAST, f"{volumes.name}: touch's time was lost")
    after = subprocess.run(["ntfscat", volumes.image, offline], capture_output=True,
                           check=True).stdout
    check(after == content, f"{volumes.name}: touch changed the offline file's content")


def check_permission_options(volumes):
    """default_permissions turns the kernel's checks on, as uid=, gid= and
    the masks do: the user cannot write to a placeholder (r-x), only to a
    plain file. inherit alone turns nothing on: everyone writes."""
    for options, checked in (("default_permissions", True), ("inherit", False)):
        what = f"{volumes.name} -o {options}"
        with volumes.mounted(options) as at:
            got = as_user(USER, lambda: append(at("OneDrive/report.txt")))
            check(got == ("EACCES" if checked else 1), f"{what}: writing a placeholder gave {got}")
            got = as_user(USER, lambda: append(at("plain/hello.txt")))
            check(got == 1, f"{what}: writing a plain file gave {got}")


# What README and cirrova(7) must name, for the checks above.
NAMED = ["-o acl", "-o permissions", "streams_interface=windows", "posix_nlink", "delay_mtime",
         "default_permissions", "inherit", "sed -i", "chmod", "touch",
         "Operation not supported"]


def check_documents(readme, manpage):
    with open(manpage) as f:
        documents = {user_docs.NAMES: user_docs.text(readme), os.path.basename(manpage): f.read()}
    for name, text in documents.items():
        for roff in ("\\%", "\\fB", "\\fR", "\\fI"):
            text = text.replace(roff, "")
        text = text.replace("\\-", "-")
        text = " ".join(text.split())
        for phrase in NAMED:
            check(phrase in text, f"{name} does not name {phrase}")


def main(argv):
    if len(argv) != 6:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    driver, sample, plugin, readme, manpage = argv[1:]
    work = sandbox.enter(plugin)
    os.chmod(work, 0o711)  # the sandbox's scratch is root's alone
    check_documents(readme, manpage)
    volumes = Volumes(work, driver, sample)
    for check_limit in (check_acl, check_streams, check_posix_nlink, check_delay_mtime,
                        check_editor_save, check_chmod_and_touch, check_permission_options):
        check_limit(volumes)
    print(f"{len(failures)} failures" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
