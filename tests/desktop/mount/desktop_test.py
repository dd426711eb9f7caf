#!/usr/bin/env python3
"""A Windows disk as a desktop user meets it, through a real driver.

Usage: desktop_test.py DRIVER STATUS SAMPLE PLUGIN README

The sample volume (written by SAMPLE) sits on a loop device in a sandbox
(scripts/sandbox) with the built PLUGIN, and is mounted as a file manager
mounts it. Where DRIVER is the one udisks runs (mount.ntfs: ntfs-3g) and
udisks is installed, udisks itself mounts it, as the test user (uid 1000)
asks it with udisksctl, with the options and at the place it chooses;
otherwise DRIVER is started with udisks' options. The output says which.

As that user: listing, reading and copying local content and cirrova-status
(STATUS) work; writing, truncating, creating and removing in placeholders
give EACCES, the offline file EREMOTE; README's recipes for finding what is
local, moving a sync folder off Windows and writing to placeholders run as
written there and do what it says. The same with umask=077; then a volume
Windows left hibernated: read-only, read as it is on the disk, every change
EROFS, and README's way out of it. The commands README gives for telling
the driver and mounting with ntfs-3g run as written, an fstab line included.
Exits 77 (skipped) without root or a usable /dev/fuse.
"""

import errno
import json
import os
import pwd
import re
import shlex
import shutil
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path[:0] = [os.path.join(ROOT, "scripts", "sandbox"),
                os.path.join(ROOT, "tests", "support"),
                os.path.join(ROOT, "tests", "tools", "status")]
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import sandbox  # noqa: E402
from checks import check, failures  # noqa: E402
import user_docs  # noqa: E402
from mounted import check_unread_folder  # noqa: E402
from recipes import (as_uid, check_backup, check_copy_recipes, check_fetch,  # noqa: E402
                     check_not_executable, check_owners_only, modes_below, recipe)
from tree import (content_of, copied_tree, expected_entries, json_entries,  # noqa: E402
                  table_entries, with_content)

USER, OTHER = 1000, 1001
# What udisks 2.9.4 gives mount.ntfs for the user who asks: its own
# rw,nodev,nosuid, and its built-in options for NTFS. The imitation gives
# the driver the same.
UDISKS = f"rw,nodev,nosuid,uid={USER},gid={USER},windows_names,uhelper=udisks2"
UDISKS_OWN = {f"uid={USER}", f"gid={USER}", "windows_names"}

# The commands README gives, as written there; they run with its example
# paths moved to this disk's and its example device and UUID replaced.
FINDMNT = "findmnt -no FSTYPE,OPTIONS /media/me/Windows"
TEE = 'echo "one more line" | sudo tee -a /media/me/Windows/Users/me/OneDrive/notes.txt'
REMOUNT = ["sudo umount /media/me/Windows",
           "sudo mkdir -p /mnt/windows",
           "sudo mount -t ntfs-3g /dev/sdb2 /mnt/windows",
           'echo "one more line" >> /mnt/windows/Users/me/OneDrive/notes.txt']
PERMISSIONS = "sudo mount -t ntfs-3g -o permissions /dev/sdb2 /mnt/windows"
BLKID = "sudo blkid /dev/sdb2"
PLUGIN_LOADED = "grep -l ntfs-plugin-9000001a /proc/[0-9]*/maps"
FSTAB = ("UUID=0123456789ABCDEF  /mnt/windows  ntfs-3g  uid=1000,gid=1000,umask=022,windows_names,nofail"
         "  0  0")
FSTAB_MOUNT = "sudo mount /mnt/windows"
COPY = ["cp -a /media/me/Windows/Users/me/OneDrive/Pictures ~/",
        "chmod -R u+w ~/Pictures"]
COPY_WRITABLE = "rsync -a --chmod=u+w,go-w,Fa-x /media/me/Windows/Users/me/OneDrive/Pictures ~/"
# "Finding what is local before copying", from the disk's top.
FINDING = ["cd /mnt/windows/Users/me",
           "cirrova-status -r OneDrive           # a table: state, pin, size, path, and totals",
           "cirrova-status -r -h OneDrive        # sizes as ls -lh writes them (4.9K, 20K, 4.0M)",
           "cirrova-status -r --json OneDrive    # the same for scripts"]
# "Read-only file system": mounting a hibernated disk read-write.
REMOVE_HIBERFILE = ["sudo umount /media/me/Windows",
                    "sudo mount -t ntfs-3g -o remove_hiberfile /dev/sdb2 /mnt/windows"]
LINE = b"one more line\n"
# What libntfs-3g reads of hiberfil.sys: a header of 4096 bytes, whose
# first four say that Windows hibernated.
HIBERFIL = b"hibr" + bytes(4092)
READ_ONLY_NOTE = b": on a volume mounted read-only"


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
    env = dict(os.environ, HOME=home) if home else None
    return subprocess.run([*as_uid(uid), "bash", "-c", command], cwd=cwd, env=env,
                          capture_output=True)


def mounts_of(device):
    """[(mount point, options)] of what is mounted from `device`."""
    found = []
    with open("/proc/self/mountinfo", "rb") as f:
        for line in f:
            fields, _, rest = line.rstrip(b"\n").partition(b" - ")
            fields, rest = fields.split(b" "), rest.split(b" ")
            if rest[1].decode() == device:
                point = re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), fields[4])
                found.append((os.fsdecode(point), fields[5].decode().split(",")))
    return found


def driver_options(device, path):
    """The -o options of the driver that serves `path` from `device`."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [os.fsdecode(a) for a in f.read().split(b"\0")[:-1]]
        except OSError:
            continue
        if argv and argv[0].endswith(("ntfs-3g", "mount.ntfs")) and device in argv and \
                path in argv and "-o" in argv[:-1]:
            return set(argv[argv.index("-o") + 1].split(","))
    return set()


class FileManager:
    """Mounts a loop device as a file manager does. Where udisks runs in the
    sandbox and runs this driver, udisks mounts it as the user asks it
    (udisksctl mount); otherwise the driver starts with udisks' options, at
    the place udisks would choose."""

    def __init__(self, work, driver, udisks_runs_it):
        self.work, self.driver = work, driver
        why = (sandbox.udisks_missing() if udisks_runs_it
               else f"udisks runs mount.ntfs, not {os.path.basename(driver)}")
        self.udisks = not why
        try:
            self.user = pwd.getpwuid(USER).pw_name
        except KeyError:
            self.user = str(USER)
        self.how = (f"udisks (udisksctl mount, as uid {USER})" if self.udisks else
                    f"{os.path.basename(driver)} started with udisks' options ({why})")

    def mount(self, device, what, options=""):
        return Mount(self, device, what, options)


class Mount:
    """One file manager's mount of a device, at `path`."""

    def __init__(self, manager, device, what, options):
        self.manager, self.device = manager, device
        label = subprocess.run(["blkid", "-o", "value", "-s", "LABEL", device],
                               capture_output=True, text=True).stdout.strip()
        self.place = os.path.join("/media", manager.user, label)
        self.driver = None
        if manager.udisks:
            extra = ["-o", options] if options else []
            asked = subprocess.run([*as_uid(USER), "udisksctl", "mount", "--no-user-interaction",
                                    "-b", device, *extra], capture_output=True, text=True)
            if asked.returncode != 0:
                raise RuntimeError(f"{what}: udisksctl mount: {asked.stdout}{asked.stderr}")
            self.path = mounts_of(device)[0][0]
            check(asked.stdout.startswith(f"Mounted {device} at {self.path}"),
                  f"{what}: udisksctl said {asked.stdout}")
        else:
            # The place udisks would choose, in the sandbox.
            self.path = os.path.join(manager.work, self.place.lstrip("/"))
            os.makedirs(self.path, exist_ok=True)
            for parent in ("media", os.path.join("media", manager.user)):
                os.chmod(os.path.join(manager.work, parent), 0o755)
            self.driver = sandbox.Driver(manager.driver, device, self.path,
                                         os.path.join(manager.work, f"{what}.log"),
                                         UDISKS + ("," + options if options else ""))
            self.driver.start()

    def log(self):
        """What the driver wrote, when it ran in the foreground; None when
        udisks started it in the background (its messages go to syslog)."""
        return self.driver.read_log() if self.driver else None

    def unmount(self, line=None):
        """Unmounts with a README command line, or as the user does; waits for
        the driver to exit. What went wrong, or ""."""
        if line:
            command = ["bash", "-c", line]
        elif self.manager.udisks:
            command = [*as_uid(USER), "udisksctl", "unmount", "--no-user-interaction", "-b",
                       self.device]
        else:
            command = []
        if self.driver:
            return self.driver.stop(command)
        return sandbox.unmount(self.path, command)


class Disk:
    """A volume written by the sample tool on a loop device, and the places
    README names moved to it."""

    def __init__(self, work, sample, driver, name="sample.ntfs", prepare=None):
        self.work = work
        self.image = os.path.join(work, name)
        made = subprocess.run([sample, self.image], capture_output=True)
        assert made.returncode == 0, made.stdout + made.stderr
        # mkntfs draws the serial number, the UUID that fstab names, from
        # the clock's seconds: volumes made at once (the tests through both
        # drivers) would share it.
        subprocess.run(["ntfslabel", f"--new-serial={os.urandom(8).hex()}", self.image],
                       capture_output=True, check=True)
        if prepare:
            prepare(self.image)
        self.device = sandbox.attach(self.image)
        self.desktop = None  # where a file manager mounted it
        self.mnt = os.path.join(work, "mnt/windows")
        self.home = os.path.join(work, "home")
        os.makedirs(self.home, exist_ok=True)
        os.chown(self.home, USER, USER)
        # The type the README's commands name, for this driver's binary.
        self.type = os.path.basename(driver)

    def command(self, line):
        """A README command line, for this disk."""
        places = {"/media/me/Windows/Users/me": self.desktop, "/media/me/Windows": self.desktop,
                  "/mnt/windows/Users/me": self.mnt, "/mnt/windows": self.mnt,
                  "/dev/sdb2": self.device}
        line = re.sub("|".join(map(re.escape, places)), lambda m: shlex.quote(places[m.group(0)]),
                      line)
        return re.sub(r"(-t |  )ntfs-3g( |  )", rf"\g<1>{self.type}\g<2>", line)

    def close(self):
        check(sandbox.detach(self.device) == "", f"{self.device} was not detached")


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


def changes(root):
    """Every kind of change, in placeholders and to plain entries."""
    def p(name):
        return os.path.join(root, name)

    return {
        **refused(root),
        "symlink": lambda: os.symlink("hello.txt", p("plain/link")),
        "chmod": lambda: os.chmod(p("OneDrive/notes.txt"), 0o444),
        "touch": lambda: os.utime(p("OneDrive/notes.txt")),
        "setxattr": lambda: os.setxattr(p("OneDrive/notes.txt"), "user.note", b"x"),
        "append to a plain file": lambda: open(p("plain/hello.txt"), "ab").close(),
        "create a plain file": lambda: open(p("plain/new.txt"), "wb").close(),
        "remove a plain file": lambda: os.unlink(p("plain/hello.txt")),
    }


def plugin_loaded_by():
    """The guide's check of which drivers have the plugin loaded, run as
    root: its exit status and the command lines of the processes it names."""
    found = shell(PLUGIN_LOADED)
    lines = []
    for maps in found.stdout.decode().split():
        try:
            with open(os.path.join(os.path.dirname(maps), "cmdline"), "rb") as f:
                lines.append(f.read().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass
    return found.returncode, lines


def check_refusals(root, what):
    for name, action in refused(root).items():
        result = as_user(USER, action)
        check(result == "EACCES", f"{what}: {name} in a placeholder gave {result}, not EACCES")
    check_offline(root, what)


def check_offline(root, what):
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
    """cp -a of placeholders gives read-only copies; README's chmod frees
    them, and its rsync makes them writable in the first place."""
    copy, free = (disk.command(c) for c in COPY)
    # A desktop has ~/Pictures already: the copy goes into it, not below it.
    pictures = os.path.join(disk.home, "Pictures")
    mine = os.path.join(pictures, "mine.txt")
    as_user(USER, lambda: (os.mkdir(pictures), open(mine, "w").close()))
    copied = shell(copy, USER, home=disk.home)
    check(copied.returncode == 0, f"{what}: {copy}: {copied.stderr}")
    source = os.path.join(disk.desktop, "OneDrive/Pictures")
    got = copied_tree(pictures)
    check(not os.path.exists(os.path.join(pictures, "Pictures")) and os.path.exists(mine)
          and {p: c for p, c in got.items() if p != b"./mine.txt"} == copied_tree(source),
          f"{what}: {copy} into an existing ~/Pictures: {sorted(got)}")
    check(as_user(USER, lambda: mode_of(pictures)[0]) == "dr-xr-xr-x", f"{what}: the copy's mode")
    check(shell(f"rm -r {pictures}", USER).returncode != 0,
          f"{what}: a read-only copy was removed")
    check(shell(free, USER, home=disk.home).returncode == 0, f"{what}: {free}")
    removed = shell(f"rm -r {pictures}", USER)
    check(removed.returncode == 0, f"{what}: after chmod, rm -r: {removed.stderr}")

    writable = disk.command(COPY_WRITABLE)
    copied = shell(writable, USER, home=disk.home)
    check(copied.returncode == 0, f"{what}: {writable}: {copied.stderr}")
    check(copied_tree(pictures) == copied_tree(source), f"{what}: {writable}: other content")
    check_owners_only(modes_below(pictures), f"{what}: {writable}")
    check_not_executable(modes_below(pictures), f"{what}: {writable}")
    removed = shell(f"rm -r {pictures}", USER)
    check(removed.returncode == 0, f"{what}: the rsync copy, rm -r: {removed.stderr}")


def below_operand(entries, top):
    """The entries at and below `top`, as a walk from the disk's top names them."""
    return {p[2:]: e for p, e in entries.items()
            if p == b"./" + top or p.startswith(b"./" + top + b"/")}


def check_finding(disk, status, entries):
    """README's "Finding what is local" commands, as the user, from the top
    of the disk (where its `cd` goes)."""
    check("\n".join(FINDING) in README_TEXT, "README does not give the status commands")
    inside = below_operand(entries, b"OneDrive")
    table, human, document = (recipe(status, line, disk.desktop, disk.home, uid=USER)
                              for line in FINDING[1:])
    for line, done in zip(FINDING[1:], (table, human, document)):
        check(done.returncode == 0 and done.stderr == b"",
              f"{line}: exit {done.returncode}: {done.stderr}")
    check(table_entries(table.stdout) == inside, f"{FINDING[1]}: {table.stdout[:400]}")
    rows = human.stdout.split(b"\n\n")[0].split(b"\n")[1:]
    check(len(rows) == len(inside), f"{FINDING[2]}: {human.stdout[:400]}")
    check(json_entries(json.loads(document.stdout)) == inside, f"{FINDING[3]}: other entries")


def check_recipes_as_user(disk, status, entries):
    """"Moving a sync folder off Windows" as the user, in one home: the copy
    of what is local, the fetch of the rest into it, and the backup."""
    home = check_copy_recipes(status, disk.desktop, disk.work, entries, uid=USER)
    check_fetch(status, disk.desktop, disk.work, entries, uid=USER, home=home)
    check_owners_only(modes_below(os.path.join(home, "rescue", "OneDrive")),
                      "the rescued folder")
    check_backup(status, disk.desktop, disk.work, entries, uid=USER)


def check_desktop_mount(disk, manager, status, entries):
    """The file manager's mount, as its user."""
    what = "desktop mount"
    mount = manager.mount(disk.device, "desktop")
    disk.desktop = mount.path
    try:
        if manager.udisks:
            check(mount.path == mount.place, f"udisks mounted at {mount.path}, not {mount.place}")
            given = driver_options(disk.device, mount.path)
            check(UDISKS_OWN <= given, f"udisks gave the driver {sorted(given)}")
        shown = shell(disk.command(FINDMNT), USER)
        fstype, options = shown.stdout.decode().split()
        check(fstype == "fuseblk" and "default_permissions" in options.split(","),
              f"{FINDMNT}: {shown.stdout}")
        check_modes(disk.desktop, "r-xr-xr-x", "rwxrwxrwx", USER, what)
        check_refusals(disk.desktop, what)
        check_reading_and_copies(disk, entries, status, "desktop")
        status_of, drivers = plugin_loaded_by()
        check(status_of == 0 and any(disk.device in line for line in drivers),
              f"{PLUGIN_LOADED}: exit {status_of}, names {drivers}, not the driver of {disk.device}")
        check_finding(disk, status, entries)
        check_recipes_as_user(disk, status, entries)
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
        check(mount.unmount(disk.command(REMOUNT[0])) == "",
              f"{REMOUNT[0]}: the desktop mount's driver did not stop cleanly")
    log = mount.log()
    check(log is None or ("Cirrova plugin " in log and "Error in Cirrova" not in log),
          f"driver log:\n{log}")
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
            check_modes(disk.mnt, "r-xr-xr-x", "rwxr-xr-x", USER, "fstab")
            check_refusals(disk.mnt, "fstab")
            # The plain files are their owner's to change, and no one else's.
            hello = os.path.join(disk.mnt, "plain/hello.txt")
            other = as_user(OTHER, lambda: open(hello, "ab").close())
            check(other == "EACCES", f"fstab: another user appending to a plain file got {other}")
            owner = as_user(USER, lambda: open(hello, "ab").close())
            check(owner is None, f"fstab: the owner appending to a plain file got {owner}")
        finally:
            check(sandbox.unmount(disk.mnt) == "", "fstab: unmount")
    finally:
        subprocess.run(["umount", "/etc/fstab"])


def check_private_mount(disk, manager):
    """With umask=077 only the owner gets in; placeholders stay read-only."""
    what = "umask=077"
    mount = manager.mount(disk.device, "private", "umask=077")
    try:
        check_modes(mount.path, "r-x------", "rwx------", USER, what)
        check_refusals(mount.path, what)
        notes = os.path.join(mount.path, "OneDrive/notes.txt")
        check(isinstance(as_user(USER, lambda: open(notes).read()), str), f"{what}: owner reads")
        # Through a descriptor of the mount's root: the directory udisks makes
        # for its user's mounts keeps other users out already.
        root = os.open(mount.path, os.O_PATH)
        try:
            other = as_user(OTHER, lambda: os.listdir(f"/proc/self/fd/{root}"))
        finally:
            os.close(root)
        check(other == "EACCES", f"{what}: another user listing the disk got {other}")
    finally:
        check(mount.unmount() == "", f"{what}: the driver did not stop cleanly")


def hibernate(driver, work):
    """What a volume holds after Windows hibernated, or shut down with Fast
    Startup: a hiberfil.sys at the root, written here through the driver."""
    def prepare(image):
        mnt = os.path.join(work, "hibernating")
        os.makedirs(mnt, exist_ok=True)
        mount = sandbox.Driver(driver, image, mnt, os.path.join(work, "hibernating.log"))
        mount.start()
        try:
            with open(os.path.join(mnt, "hiberfil.sys"), "wb") as f:
                f.write(HIBERFIL)
        finally:
            check(mount.stop() == "", "hibernating: the driver did not stop cleanly")
    return prepare


def check_hibernated(work, sample, driver, manager, status, entries):
    """A disk Windows left hibernated: ntfs-3g mounts it read-only. Reads
    give what the disk holds, the offline file EREMOTE, every change EROFS,
    as the user and as root; cirrova-status works and says so once. Then
    README's remove_hiberfile mounts it read-write."""
    what = "hibernated"
    disk = Disk(work, sample, driver, "hibernated.ntfs", hibernate(driver, work))
    entries = {**entries, b"./hiberfil.sys": ("plain", None, len(HIBERFIL))}
    try:
        mount = manager.mount(disk.device, "hibernated")
        disk.desktop = mount.path
        try:
            check("ro" in mounts_of(disk.device)[0][1], f"{what}: {mounts_of(disk.device)}")
            log = mount.log()
            check(log is None or ("Windows is hibernated, refused to mount." in log and
                                  "Falling back to read-only mount" in log), f"{what}: {log}")
            # The disk's content, read by libntfs-3g from the image itself.
            on_disk = {p: subprocess.run(["ntfscat", disk.image, os.fsdecode(p[1:])],
                                         capture_output=True, check=True).stdout.hex()
                       for p in with_content(entries)}
            read = as_user(USER, lambda: {os.fsdecode(p): open(os.path.join(
                os.fsencode(mount.path), p), "rb").read().hex() for p in on_disk})
            check(read == {os.fsdecode(p): c for p, c in on_disk.items()},
                  f"{what}: the user reads other content than the disk holds")
            check_offline(mount.path, what)
            for uid in (USER, 0):
                for name, action in changes(mount.path).items():
                    result = as_user(uid, action)
                    check(result == "EROFS", f"{what}: {name} as uid {uid} gave {result}")

            report = shell(f"{status} -r --json .", USER, cwd=mount.path)
            check(report.returncode == 0, f"{what}: cirrova-status: {report.stderr}")
            check(json_entries(json.loads(report.stdout)) == entries,
                  f"{what}: cirrova-status classifies otherwise")
            notes = [line for line in report.stderr.split(b"\n") if READ_ONLY_NOTE in line]
            check(len(notes) == 1 and notes[0].startswith(b"cirrova-status: .: ") and
                  b"nothing on it can be changed, but copying from it works" in notes[0],
                  f"{what}: cirrova-status said {report.stderr}")
            quiet = shell(f"{status} -q -r --list local .", USER, cwd=mount.path)
            check(quiet.returncode == 0 and quiet.stderr == b"", f"{what}: -q: {quiet.stderr}")
        finally:
            check(mount.unmount(disk.command(REMOVE_HIBERFILE[0])) == "",
                  f"{what}: {REMOVE_HIBERFILE[0]}")
        check_remove_hiberfile(disk)
    finally:
        disk.close()


def check_remove_hiberfile(disk):
    """README's remove_hiberfile: read-write, hiberfil.sys gone."""
    what = REMOVE_HIBERFILE[1]
    check("\n".join(REMOVE_HIBERFILE) in README_TEXT, f"README does not give: {what}")
    mounted = shell(disk.command(what))
    if not check(mounted.returncode == 0, f"{what}: {mounted.stderr}"):
        return
    try:
        check("rw" in mounts_of(disk.device)[0][1], f"{what}: {mounts_of(disk.device)}")
        check(not os.path.lexists(os.path.join(disk.mnt, "hiberfil.sys")),
              f"{what}: hiberfil.sys is still there")
        with open(os.path.join(disk.mnt, "plain/hello.txt"), "ab") as f:
            f.write(LINE)
    finally:
        check(sandbox.unmount(disk.mnt) == "", f"{what}: unmount")


def check_without_plugin(disk, manager, status):
    """On a file manager's mount (fuseblk) with no plugin where the driver
    looks, cirrova-status says so, not that the kernel mounted the disk, and
    counts the placeholder folder it could not walk."""
    os.remove(os.path.join(sandbox.plugin_dir(), sandbox.PLUGIN_NAME))
    mount = manager.mount(disk.device, "no-plugin")
    try:
        report = shell(f"{status} -r .", USER, cwd=mount.path)
        check(report.returncode == 1 and b"the driver has no plugin" in report.stderr
              and b"kernel" not in report.stderr, f"no plugin: {report.stderr}")
        check_unread_folder(status, mount.path, "no plugin, as the user", USER)
        # Placeholders were met, and the label still says "Cirrova sample".
        status_of, drivers = plugin_loaded_by()
        check(status_of == 1 and not drivers,
              f"no plugin: {PLUGIN_LOADED}: exit {status_of}, names {drivers}")
    finally:
        check(mount.unmount() == "", "no plugin: the driver did not stop cleanly")


def check_readme_says():
    """Every command run here is in README as written."""
    for line in [FINDMNT, TEE, *REMOUNT, PERMISSIONS, BLKID, FSTAB, FSTAB_MOUNT, *COPY,
                 COPY_WRITABLE, PLUGIN_LOADED]:
        check(line in README_TEXT, f"README does not give: {line}")


def main(argv):
    global README_TEXT
    if len(argv) != 6:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    driver, status, sample, plugin, readme = argv[1:]
    for tool in ("losetup", "setpriv", "sudo", "rsync", "rclone", "findmnt", "blkid", "ntfslabel",
                 "ntfscat"):
        if not shutil.which(tool):
            print(f"FAIL: {tool} is missing", file=sys.stderr)
            return 1
    # udisks mounts NTFS with mount.ntfs, the ntfs-3g binary.
    udisks_runs_it = os.path.realpath(shutil.which("mount.ntfs", path="/sbin:/usr/sbin") or
                                      "/sbin/mount.ntfs") == os.path.realpath(driver)
    work = sandbox.enter(plugin, desktop_uid=USER if udisks_runs_it else None)
    os.chmod(work, 0o711)  # the sandbox's scratch is root's alone
    README_TEXT = user_docs.text(readme)
    manager = FileManager(work, driver, udisks_runs_it)
    print(f"Desktop mounts: {manager.how}", flush=True)
    check_readme_says()
    entries = expected_entries(sample)
    # The user runs a copy: the build's directory may be root's alone.
    os.makedirs(os.path.join(work, "bin"), mode=0o755)
    status = shutil.copy(status, os.path.join(work, "bin", "cirrova-status"))
    disk = Disk(work, sample, driver)
    try:
        notes = check_desktop_mount(disk, manager, status, entries)
        check_writable_mounts(disk, notes)
        check_fstab(disk)
        check_private_mount(disk, manager)
        check_hibernated(work, sample, driver, manager, status, entries)
        check_without_plugin(disk, manager, status)
    finally:
        disk.close()
    print(f"Desktop mounts: {manager.how}")
    print(f"{len(failures)} failures" if failures else "all checks passed")
    return 1 if failures else 0


README_TEXT = ""

if __name__ == "__main__":
    sys.exit(main(sys.argv))
