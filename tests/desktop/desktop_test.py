#!/usr/bin/env python3
"""A Windows disk as a desktop user meets it, through a real driver.

Usage: desktop_test.py DRIVER STATUS SAMPLE PLUGIN README

The sample volume (written by SAMPLE) sits on a loop device and is mounted by
DRIVER (ntfs-3g or lowntfs-3g) with the built PLUGIN inside a sandbox
(tests/sandbox), as a file manager mounts it: udisks' options
uid=1000,gid=1000,windows_names, then with umask=077 too. As that user
(uid 1000), listing, reading and copying local content and cirrova-status
(STATUS) work; writing, truncating, creating and removing in placeholders
give EACCES, the offline file EREMOTE. Then the commands README gives for
telling the driver, mounting with ntfs-3g and writing to placeholders run
as written there, and do what it says. Exits 77 (skipped) without root or
a usable /dev/fuse.
"""

import errno
import json
import os
import re
import shutil
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
sys.path.insert(0, os.path.join(HERE, "..", "status"))
import sandbox  # noqa: E402
from status_test import (check, content_of, copied_tree, expected_entries, failures,  # noqa: E402
                         json_entries, with_content)

USER, OTHER = 1000, 1001
# udisks 2.9.4's built-in options for NTFS, for the user who mounts.
UDISKS = f"uid={USER},gid={USER},windows_names"

# The commands README gives, as written there; they run with its example
# paths moved into the sandbox and its example device and UUID replaced.
FINDMNT = "findmnt -no FSTYPE,OPTIONS /media/me/Windows"
TEE = 'echo "one more line" | sudo tee -a /media/me/Windows/Users/me/OneDrive/notes.txt'
REMOUNT = ["sudo umount /media/me/Windows",
           "sudo mkdir -p /mnt/windows",
           "sudo mount -t ntfs-3g /dev/sdb2 /mnt/windows",
           'echo "one more line" >> /mnt/windows/Users/me/OneDrive/notes.txt']
PERMISSIONS = "sudo mount -t ntfs-3g -o permissions /dev/sdb2 /mnt/windows"
BLKID = "sudo blkid /dev/sdb2"
FSTAB = "UUID=0123456789ABCDEF  /mnt/windows  ntfs-3g  uid=1000,gid=1000,windows_names,nofail  0  0"
FSTAB_MOUNT = "sudo mount /mnt/windows"
COPY = ["cp -a /media/me/Windows/Users/me/OneDrive/Pictures ~/Pictures",
        "chmod -R u+w ~/Pictures"]
LINE = b"one more line\n"


def as_user(uid, action):
    """What `action` returns when run as `uid` (and its group), in a child
    process: an object for JSON, or errno name of the OSError it raised."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            try:
                result = action()
            except OSError as e:
                result = errno.errorcode.get(e.errno, str(e.errno))
            os.write(write, json.dumps(result).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as r:
        answer = r.read()
    os.waitpid(pid, 0)
    return json.loads(answer) if answer else "the child failed"


def shell(command, uid=None, cwd=None, home=None):
    """Runs a shell command line, as root or as `uid`."""
    prefix = [] if uid is None else ["setpriv", f"--reuid={uid}", f"--regid={uid}",
                                     "--clear-groups"]
    env = dict(os.environ, HOME=home) if home else None
    return subprocess.run([*prefix, "bash", "-c", command], cwd=cwd, env=env,
                          capture_output=True)


class Disk:
    """The sample volume on a loop device, and the places README names moved
    into the sandbox."""

    def __init__(self, work, sample, driver):
        self.work = work
        os.chmod(work, 0o711)  # the sandbox's scratch is root's alone
        self.image = os.path.join(work, "sample.ntfs")
        made = subprocess.run([sample, self.image], capture_output=True)
        assert made.returncode == 0, made.stdout + made.stderr
        # mkntfs draws the serial number, the UUID that fstab names, from
        # the clock's seconds: volumes made at once (the tests through both
        # drivers) would share it.
        subprocess.run(["ntfslabel", f"--new-serial={os.urandom(8).hex()}", self.image],
                       capture_output=True, check=True)
        self.device = subprocess.run(["losetup", "--find", "--show", self.image],
                                     capture_output=True, check=True).stdout.decode().strip()
        self.desktop = os.path.join(work, "media/me/Windows")
        self.mnt = os.path.join(work, "mnt/windows")
        self.home = os.path.join(work, "home")
        for path in (self.desktop, self.home):
            os.makedirs(path)
        for path in ("media", "media/me", "media/me/Windows"):
            os.chmod(os.path.join(work, path), 0o755)
        os.chown(self.home, USER, USER)
        # The type the README's commands name, for this driver's binary.
        self.type = os.path.basename(driver)

    def command(self, line):
        """A README command line, for this disk."""
        places = {"/media/me/Windows/Users/me": self.desktop, "/media/me/Windows": self.desktop,
                  "/mnt/windows/Users/me": self.mnt, "/mnt/windows": self.mnt,
                  "/dev/sdb2": self.device}
        line = re.sub("|".join(map(re.escape, places)), lambda m: places[m.group(0)], line)
        return re.sub(r"(-t |  )ntfs-3g( |  )", rf"\g<1>{self.type}\g<2>", line)

    def close(self):
        subprocess.run(["losetup", "--detach", self.device])


# ---------------------------------------------------------------- the checks


def mode_of(path):
    st = os.lstat(path)
    return [stat.filemode(st.st_mode), st.st_uid, st.st_gid]


def check_modes(root, placeholder, plain, owner, what):
    """Placeholders show r-x, plain entries rwx, both less the mask, owned
    by `owner`."""
    expected = {
        "OneDrive": "d" + placeholder, "OneDrive/notes.txt": "-" + placeholder,
        "OneDrive/online-only.docx": "-" + placeholder, "plain": "d" + plain,
        "plain/hello.txt": "-" + plain,
    }
    got = as_user(USER, lambda: {p: mode_of(os.path.join(root, p)) for p in expected})
    for path, mode in expected.items():
        check(got.get(path) == [mode, owner, owner], f"{what}: {path} is {got.get(path)}, not {mode}")


# What the user tries in placeholders, and must be refused.
def refused(root):
    def p(name):
        return os.path.join(root, "OneDrive", name)

    return {
        "append": lambda: open(p("notes.txt"), "ab").close(),
        "write": lambda: os.close(os.open(p("report.txt"), os.O_WRONLY)),
        "truncate": lambda: os.truncate(p("report.txt"), 0),
        "create": lambda: os.close(os.open(p("new.txt"), os.O_WRONLY | os.O_CREAT, 0o644)),
        "mkdir": lambda: os.mkdir(p("new folder")),
        "unlink": lambda: os.unlink(p("empty.txt")),
        "rmdir": lambda: os.rmdir(p("Pictures")),
        "rename": lambda: os.rename(p("report.txt"), p("renamed.txt")),
        "link": lambda: os.link(os.path.join(root, "plain", "hello.txt"), p("hello.txt")),
    }


def check_refusals(root, what):
    for name, action in refused(root).items():
        result = as_user(USER, action)
        check(result == "EACCES", f"{what}: {name} in a placeholder gave {result}, not EACCES")
    offline = as_user(USER, lambda: open(os.path.join(root, "OneDrive/online-only.docx"),
                                         "rb").read(1).decode())
    check(offline == "EREMOTE", f"{what}: reading the offline file gave {offline}")


def check_reading_and_copies(disk, entries, status, what):
    root, dest = disk.desktop, os.path.join(disk.home, what)
    # What root reads of the files whose content is on the disk.
    expected = content_of(root, with_content(entries))
    read = as_user(USER, lambda: {os.fsdecode(p): open(os.path.join(os.fsencode(root), p),
                                                       "rb").read().hex() for p in expected})
    check(read == {os.fsdecode(p): c.hex() for p, (_, c) in expected.items()},
          f"{what}: the user reads other content than root")

    listed = f"{status} -r --list local,plain -0 ."
    for tool, command in (
            ("rsync", f"{listed} | rsync -a --from0 --files-from=- . {dest}/rsync"),
            ("tar", f"{listed} | tar --null -T - -cf {dest}/local.tar"
                    f" && mkdir {dest}/tar && tar -xf {dest}/local.tar -C {dest}/tar")):
        copied = shell(f"mkdir -p {dest} && {command}", USER, cwd=root)
        check(copied.returncode == 0, f"{what}: {tool} as the user: {copied.stderr}")
        check(copied_tree(os.path.join(dest, tool)) == expected,
              f"{what}: {tool}'s copy differs from the local content")

    report = shell(f"{status} -r --json .", USER, cwd=root)
    check(report.returncode == 0, f"{what}: cirrova-status as the user: {report.stderr}")
    check(json_entries(json.loads(report.stdout)) == entries,
          f"{what}: cirrova-status as the user classifies otherwise")


def check_copy_keeps_modes(disk, what):
    """cp -a of placeholders gives read-only copies; README's chmod frees them."""
    copy, free = (disk.command(c) for c in COPY)
    copied = shell(copy, USER, home=disk.home)
    check(copied.returncode == 0, f"{what}: {copy}: {copied.stderr}")
    pictures = os.path.join(disk.home, "Pictures")
    check(as_user(USER, lambda: mode_of(pictures)[0]) == "dr-xr-xr-x", f"{what}: the copy's mode")
    check(shell(f"rm -r {pictures}", USER).returncode != 0,
          f"{what}: a read-only copy was removed")
    check(shell(free, USER, home=disk.home).returncode == 0, f"{what}: {free}")
    removed = shell(f"rm -r {pictures}", USER)
    check(removed.returncode == 0, f"{what}: after chmod, rm -r: {removed.stderr}")


def check_desktop_mount(disk, driver, status, entries):
    """The file manager's mount, as its user."""
    what = "desktop mount"
    mount = sandbox.Driver(driver, disk.device, disk.desktop,
                           os.path.join(disk.work, "desktop.log"), UDISKS)
    mount.start()
    try:
        shown = shell(disk.command(FINDMNT), USER)
        fstype, options = shown.stdout.decode().split()
        check(fstype == "fuseblk" and "default_permissions" in options.split(","),
              f"{FINDMNT}: {shown.stdout}")
        check_modes(disk.desktop, "r-xr-xr-x", "rwxrwxrwx", USER, what)
        check_refusals(disk.desktop, what)
        check_reading_and_copies(disk, entries, status, "desktop")
        check_copy_keeps_modes(disk, what)
        plain = as_user(USER, lambda: open(os.path.join(disk.desktop, "plain/hello.txt"),
                                           "ab").write(LINE))
        check(plain == len(LINE), f"{what}: appending to a plain file gave {plain}")

        # One change as root.
        notes = os.path.join(disk.desktop, "OneDrive/notes.txt")
        with open(notes, "rb") as f:
            before = f.read()
        changed = shell(disk.command(TEE))
        check(changed.returncode == 0, f"{TEE}: {changed.stderr}")
        with open(notes, "rb") as f:
            check(f.read() == before + LINE, f"{TEE}: notes.txt did not get the line")
    finally:
        # README unmounts it, first of the commands that mount again.
        shell(disk.command(REMOUNT[0]))
        check(mount.stop() == "", "the desktop mount's driver did not stop cleanly")
    log = mount.read_log()
    check("Cirrova plugin " in log and "Error in Cirrova" not in log, f"driver log:\n{log}")
    return before + LINE


def check_writable_mounts(disk, notes):
    """Mounted again without the desktop options, or with permissions: the
    user writes to placeholders."""
    for what, commands in (("mount -t", REMOUNT[1:]),
                           ("-o permissions", [PERMISSIONS, REMOUNT[3]])):
        for line in commands:
            user = None if line.startswith("sudo ") else USER
            done = shell(disk.command(line), user)
            check(done.returncode == 0, f"{what}: {line}: {done.stderr}")
        try:
            with open(os.path.join(disk.mnt, "OneDrive/notes.txt"), "rb") as f:
                notes += LINE
                check(f.read() == notes, f"{what}: the user's line is not in notes.txt")
        finally:
            check(sandbox.unmount(disk.mnt) == "", f"{what}: unmount")


def check_fstab(disk):
    """README's fstab line, in an fstab laid over /etc/fstab, then mount."""
    uuid = shell(disk.command(BLKID)).stdout.decode()
    found = re.search(r'UUID="([0-9A-F]+)"', uuid)
    if not check(found, f"{BLKID}: {uuid}"):
        return
    fstab = os.path.join(disk.work, "fstab")
    with open(fstab, "w") as f:
        f.write(disk.command(FSTAB).replace("0123456789ABCDEF", found.group(1)) + "\n")
    subprocess.run(["mount", "--bind", fstab, "/etc/fstab"], check=True)
    try:
        mounted = shell(disk.command(FSTAB_MOUNT))
        if not check(mounted.returncode == 0, f"{FSTAB_MOUNT}: {mounted.stderr}"):
            return
        try:
            shown = shell(f"findmnt -no FSTYPE {disk.mnt}").stdout.decode().strip()
            check(shown == "fuseblk", f"fstab: the mount is {shown}")
            check_modes(disk.mnt, "r-xr-xr-x", "rwxrwxrwx", USER, "fstab")
            check_refusals(disk.mnt, "fstab")
        finally:
            check(sandbox.unmount(disk.mnt) == "", "fstab: unmount")
    finally:
        subprocess.run(["umount", "/etc/fstab"])


def check_private_mount(disk, driver):
    """With umask=077 only the owner gets in; placeholders stay read-only."""
    what = "umask=077"
    mount = sandbox.Driver(driver, disk.device, disk.desktop,
                           os.path.join(disk.work, "private.log"), UDISKS + ",umask=077")
    mount.start()
    try:
        check_modes(disk.desktop, "r-x------", "rwx------", USER, what)
        check_refusals(disk.desktop, what)
        notes = os.path.join(disk.desktop, "OneDrive/notes.txt")
        check(isinstance(as_user(USER, lambda: open(notes).read()), str), f"{what}: owner reads")
        other = as_user(OTHER, lambda: os.listdir(disk.desktop))
        check(other == "EACCES", f"{what}: another user listing the disk got {other}")
    finally:
        check(mount.stop() == "", f"{what}: the driver did not stop cleanly")


def check_without_plugin(disk, driver, status):
    """On a file manager's mount (fuseblk) with no plugin where the driver
    looks, cirrova-status says so, not that the kernel mounted the disk."""
    os.remove(os.path.join(sandbox.plugin_dir(), sandbox.PLUGIN_NAME))
    mount = sandbox.Driver(driver, disk.device, disk.desktop,
                           os.path.join(disk.work, "no-plugin.log"), UDISKS)
    mount.start()
    try:
        report = shell(f"{status} -r .", USER, cwd=disk.desktop)
        check(report.returncode == 1 and b"the driver has no plugin" in report.stderr
              and b"kernel" not in report.stderr, f"no plugin: {report.stderr}")
    finally:
        check(mount.stop() == "", "no plugin: the driver did not stop cleanly")


def check_readme_says(readme):
    """Every command run here is in README as written."""
    with open(readme) as f:
        text = f.read()
    for line in [FINDMNT, TEE, *REMOUNT, PERMISSIONS, BLKID, FSTAB, FSTAB_MOUNT, *COPY]:
        check(line in text, f"README does not give: {line}")


def main(argv):
    if len(argv) != 6:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    driver, status, sample, plugin, readme = argv[1:]
    for tool in ("losetup", "setpriv", "sudo", "rsync", "findmnt", "blkid", "ntfslabel"):
        if not shutil.which(tool):
            print(f"FAIL: {tool} is missing", file=sys.stderr)
            return 1
    work = sandbox.enter(plugin)
    check_readme_says(readme)
    entries = expected_entries(sample)
    disk = Disk(work, sample, driver)
    # The user runs a copy: the build's directory may be root's alone.
    os.makedirs(os.path.join(work, "bin"), mode=0o755)
    status = shutil.copy(status, os.path.join(work, "bin", "cirrova-status"))
    try:
        notes = check_desktop_mount(disk, driver, status, entries)
        check_writable_mounts(disk, notes)
        check_fstab(disk)
        check_private_mount(disk, driver)
        check_without_plugin(disk, driver, status)
    finally:
        disk.close()
    print(f"{len(failures)} failures" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
