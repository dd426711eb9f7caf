"""The README's recipes for moving a sync folder off Windows, run as they are
written there: each block must appear in README.md verbatim, so that the two
cannot drift apart. They run with bash from the mounted volume, HOME in the
scratch directory and the built tools first on PATH: the copies of what is
local, the fetch of the rest with rclone, the backup with tar, and the mend
of a damaged folder. The desktop's tests run them as the desktop's user."""

import os
import stat
import subprocess
import tarfile

from checks import check
import user_docs
from tree import (LACKING, added, below, content_of, copied_tree, in_states, listed, run,
                  same_tree, with_content)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")


def source_text(*path):
    with open(os.path.join(ROOT, *path), encoding="utf-8") as f:
        return f.read()


README = user_docs.text()

# Step 2, from the sync folder: copy what is local, then one file.
COPY_RECIPE = """\
set -o pipefail
mkdir -p ~/rescue/OneDrive
cirrova-status -r --list local,plain -0 . | rsync -a --chmod=u+w,go-w,Fa-x --from0 --files-from=- . ~/rescue/OneDrive/
cirrova-status -r --list local,plain -0 . | tar --null -T - --mode=u+w,go-w,a-x -czf ~/rescue/OneDrive.tar.gz
"""
CP_RECIPE = "cp -p --no-preserve=mode Documents/letter.txt ~/rescue/\n"

# What the copy leaves on stderr on the sample volume, as the README shows it.
SAMPLE_SUMMARY = (
    "cirrova-status: left out: 2 online-only files (68.0 KiB) and 1 partial file (19.5 KiB); "
    "list them with: cirrova-status -r --list online-only,partial ."
)

# Step 3, from the sync folder: fetch the rest from the cloud service.
FETCH_RECIPE = """\
cirrova-status -r --list online-only,partial . | cut -c3- > ~/left-out.txt
rclone copy --files-from-raw ~/left-out.txt onedrive: ~/rescue/OneDrive/
cd ~/rescue/OneDrive && xargs -d '\\n' -a ~/left-out.txt ls -d -- > /dev/null
"""

# Backups, from the top of the disk.
BACKUP_RECIPE = """\
cirrova-status -r --list online-only,partial . > ~/exclude.txt
tar --no-wildcards --anchored -X ~/exclude.txt -czf ~/backup.tar.gz .
"""

# The README's mend of a damaged folder, run from the folder that holds it.
MEND_RECIPE = """\
setfattr -h -n system.ntfs_reparse_data -v 0x1a00009000000000 newdir
setfattr -h -x system.ntfs_reparse_data newdir
"""


def as_uid(uid):
    """What runs a command as `uid`, with that number as its group and no
    other; nothing for root (None)."""
    return [] if uid is None else ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def home_of(work, name, uid=None):
    """A home directory in `work`, owned by `uid` (root if None)."""
    home = os.path.join(work, name)
    os.makedirs(home, exist_ok=True)
    if uid is not None:
        os.chown(home, uid, uid)
    return home


def recipe(status, text, cwd, home, env=None, uid=None):
    """Runs README lines with bash -e -o pipefail, as `uid` (root if None),
    HOME being `home`."""
    check(text in README, f"{user_docs.NAMES} does not hold, verbatim:\n{text}")
    tools = os.path.dirname(os.path.abspath(status))
    environment = dict(os.environ, HOME=home, PATH=tools + os.pathsep + os.environ["PATH"])
    environment.update(env or {})
    return subprocess.run([*as_uid(uid), "bash", "-e", "-o", "pipefail", "-c", text], cwd=cwd,
                          env=environment, stdin=subprocess.DEVNULL, capture_output=True)


def check_owners_only(modes, what):
    """Copies are their owner's to change, and no one else's: {path: mode}."""
    wrong = sorted(p for p, m in modes.items()
                   if not stat.S_ISLNK(m) and (not m & stat.S_IWUSR or m & 0o022))
    check(modes and not wrong,
          f"{what}: not writable by the owner alone: "
          f"{[(p, stat.filemode(modes[p])) for p in wrong]}")


def check_not_executable(modes, what):
    """No copied file is executable: documents that showed rwx on the disk
    must not become programs. {path: mode}."""
    wrong = sorted(p for p, m in modes.items() if stat.S_ISREG(m) and m & 0o111)
    check(modes and not wrong,
          f"{what}: executable: {[(p, stat.filemode(modes[p])) for p in wrong]}")


def modes_below(root):
    """{path: mode} of everything below `root`, itself included."""
    modes = {}
    for top, dirs, files in os.walk(os.fsencode(root)):
        for path in [top] + [os.path.join(top, n) for n in files + dirs]:
            modes[path] = os.lstat(path).st_mode
    return modes


def check_copy_recipes(status, mnt, work, entries, uid=None):
    """rsync, tar and cp as the README gives them, run as `uid`, copy exactly
    the local content of the sync folder, writable by its owner alone, and
    the summary is the README's. Returns the home they copied into."""
    folder = os.path.join(mnt, "OneDrive")
    expected = content_of(folder, with_content(below(entries, b"OneDrive")))
    home = home_of(work, "home-copy", uid)
    rescue = os.path.join(home, "rescue")

    copy = recipe(status, COPY_RECIPE, folder, home, uid=uid)
    check(copy.returncode == 0, f"copy recipe: exit {copy.returncode}: {copy.stderr}")
    check(SAMPLE_SUMMARY in README, f"{user_docs.NAMES} does not show the sample volume's summary")
    # The README's quick start copies with the same rsync line.
    check(COPY_RECIPE.splitlines()[2] in user_docs.text_of("README.md"),
          "README.md's quick start does not copy with the guide's rsync line")
    check(copy.stderr.decode(errors="replace").splitlines() == [SAMPLE_SUMMARY] * 2,
          f"copy recipe: messages {copy.stderr}")
    same_tree(copied_tree(os.path.join(rescue, "OneDrive")), expected, "the README's rsync")
    check_owners_only(modes_below(os.path.join(rescue, "OneDrive")), "the README's rsync")
    check_not_executable(modes_below(os.path.join(rescue, "OneDrive")), "the README's rsync")
    unpacked = os.path.join(work, "copy-untarred")
    os.mkdir(unpacked)
    untar = run(["tar", "-xzf", os.path.join(rescue, "OneDrive.tar.gz"), "-C", unpacked])
    check(untar.returncode == 0, f"tar -x: {untar.stderr}")
    same_tree(copied_tree(unpacked), expected, "the README's tar")
    with tarfile.open(os.path.join(rescue, "OneDrive.tar.gz")) as archive:
        members = {m.name: m.mode | (stat.S_IFLNK if m.issym() else
                                     stat.S_IFREG if m.isfile() else 0)
                   for m in archive.getmembers()}
    check_owners_only(members, "the README's tar")
    check_not_executable(members, "the README's tar")

    one = recipe(status, CP_RECIPE, folder, home, uid=uid)
    check(one.returncode == 0, f"cp recipe: exit {one.returncode}: {one.stderr}")
    same_tree(content_of(rescue, [b"letter.txt"]),
              {b"letter.txt": expected[b"./Documents/letter.txt"]}, "the README's cp")
    letter = {b"letter.txt": os.lstat(os.path.join(rescue, "letter.txt")).st_mode}
    check_owners_only(letter, "the README's cp")
    check_not_executable(letter, "the README's cp")
    refused = run(["cp", "-p", "online-only.docx", rescue], cwd=folder)
    check(refused.returncode == 1 and b"Object is remote" in refused.stderr,
          f"cp of an online-only file: exit {refused.returncode}: {refused.stderr}")
    check(not os.path.lexists(os.path.join(rescue, "online-only.docx")),
          "cp of an online-only file left a file behind")
    return home


def check_fetch(status, mnt, work, entries, uid=None, home=None):
    """rclone, as the README gives it, run as `uid`, fetches the files the
    copy left out, and only they, from a local directory standing in for the
    cloud service; one the service no longer has is named by the recipe's
    last line. Into `home`, where the copy of the local content went, the
    fetch completes it; otherwise into a new home."""
    folder = os.path.join(mnt, "OneDrive")
    inside = below(entries, b"OneDrive")
    cloud = os.path.join(work, "cloud")
    served = {}  # everything the service holds: the whole sync folder
    for rel, (state, _, _) in inside.items():
        if state in ("plain-dir", "cloud-dir"):
            continue
        if state in LACKING:
            served[rel] = ("file", b"the service's copy of " + rel)
        else:
            served.update(content_of(folder, [rel]))
    for rel, (_, content) in served.items():
        path = os.path.join(os.fsencode(cloud), rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    remote = {"RCLONE_CONFIG_ONEDRIVE_TYPE": "alias", "RCLONE_CONFIG_ONEDRIVE_REMOTE": cloud}
    left = in_states(inside, LACKING)

    home = home or home_of(work, "home-fetch", uid)
    rescued = os.path.join(home, "rescue", "OneDrive")
    copied = copied_tree(rescued) if os.path.isdir(rescued) else {}
    fetch = recipe(status, FETCH_RECIPE, folder, home, remote, uid)
    check(fetch.returncode == 0, f"fetch recipe: exit {fetch.returncode}: {fetch.stderr}")
    same_tree(copied_tree(rescued), {**copied, **{rel: served[rel] for rel in left}},
              "rclone's fetch")

    gone = b"./Documents/unpinned.pdf"
    os.remove(os.path.join(os.fsencode(cloud), gone))
    home = home_of(work, "home-fetch-gone", uid)
    fetch = recipe(status, FETCH_RECIPE, folder, home, remote, uid)
    check(fetch.returncode != 0 and
          b"cannot access 'Documents/unpinned.pdf': No such file" in fetch.stderr,
          f"fetch of a file the service lacks: exit {fetch.returncode}: {fetch.stderr}")
    same_tree(copied_tree(os.path.join(home, "rescue", "OneDrive")),
              {rel: served[rel] for rel in left - {gone}}, "rclone's fetch, one file gone")


def check_backup(status, mnt, work, entries, uid=None):
    """tar of the whole disk fails on online-only files; with the README's
    exclude list, run as `uid`, it succeeds and holds exactly the rest. An
    online-only name that is a pattern too shows why the list is read
    literally."""
    draft, final = b"OneDrive/Documents/[draft] plan.docx", b"OneDrive/Documents/d plan.docx"
    with added(mnt, entries, files={final: b"the final plan\n"}, online_only={draft: 7000}):
        home = home_of(work, "home-backup", uid)
        bare = run([*as_uid(uid), "tar", "-czf", os.path.join(home, "bare.tar.gz"), "."], cwd=mnt)
        check(bare.returncode == 2 and b"Cannot open: Object is remote" in bare.stderr,
              f"tar without the list: exit {bare.returncode}: {bare.stderr}")

        backup = recipe(status, BACKUP_RECIPE, mnt, home, uid=uid)
        check(backup.returncode == 0 and backup.stderr == b"",
              f"backup recipe: exit {backup.returncode}: {backup.stderr}")
        kept = set(entries) - in_states(entries, LACKING)
        with tarfile.open(os.path.join(home, "backup.tar.gz")) as archive:
            names = {os.fsencode(n) for n in archive.getnames()}
        check(names == kept, f"backup: holds {sorted(names - kept)}, lacks {sorted(kept - names)}")
        unpacked = os.path.join(work, "backup-untarred")
        os.mkdir(unpacked)
        untar = run(["tar", "-xzf", os.path.join(home, "backup.tar.gz"), "-C", unpacked])
        check(untar.returncode == 0, f"backup: tar -x: {untar.stderr}")
        files = {p for p in kept if entries[p][0] not in ("plain-dir", "cloud-dir")}
        same_tree(copied_tree(unpacked), content_of(mnt, files), "backup's content")

        patterns = run(["tar", "-X", os.path.join(home, "exclude.txt"), "-cvf", os.devnull, "."],
                       cwd=mnt)
        check(b"./" + final + b"\n" not in patterns.stdout,
              "backup: read as patterns, the list does not leave out a local file")


def check_newline_names(status, mnt, work, entries):
    """An online-only file whose name holds a newline: a list of one name a
    line leaves it out, says so and exits 1, and the fetch recipe stops."""
    name = b"OneDrive/Documents/two\nlines.docx"
    with added(mnt, entries, online_only={name: 1000}):
        expected = {p.removeprefix(b"./") for p in in_states(entries, ("online-only",))}
        lines = run([status, "-r", "--list", "online-only", "."], cwd=mnt)
        check(lines.returncode == 1, f"newline: exit {lines.returncode}")
        check(b"./OneDrive/Documents/two\\nlines.docx: not listed" in lines.stderr,
              f"newline: messages {lines.stderr}")
        check(listed(lines.stdout, False) == expected - {name}, f"newline: list {lines.stdout}")
        nul = run([status, "-r", "--list", "online-only", "-0", "."], cwd=mnt)
        check(nul.returncode == 0 and listed(nul.stdout, True) == expected,
              f"newline, -0: exit {nul.returncode}: {nul.stdout}")
        fetch = recipe(status, FETCH_RECIPE, os.path.join(mnt, "OneDrive"),
                       home_of(work, "home-newline"))
        check(fetch.returncode == 1 and b"not listed" in fetch.stderr,
              f"newline: the fetch recipe went on: exit {fetch.returncode}: {fetch.stderr}")
