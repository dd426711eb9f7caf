"""cirrova-status on the mounted sample volume: the table, the JSON and the
lists against what was written, copies fed with a list, paths off the
volume, what a list left out, directories not walked, hard links, -h, and
the volume without the plugin."""

import json
import os
import re
import subprocess
import sys

from checks import check
from recipes import as_uid
from tree import (FOREIGN, LACKING, SUMMARY, added, below, content_of, copied_tree, in_states,
                  json_entries, listed, run, same_entries, same_tree, size_text, summaries,
                  table_entries, unescape, with_content)


def check_states(status, mnt, entries):
    """The table, the JSON and the lists agree with what was written."""
    table = run([status, "-r", "."], cwd=mnt)
    check(table.returncode == 0, f"table: exit {table.returncode}: {table.stderr}")
    check(table.stderr == b"", f"table: messages: {table.stderr}")
    same_entries(table_entries(table.stdout), entries, "table")
    local = sum(s for p, (st, _, s) in entries.items() if st in ("local", "plain"))
    online = sum(s for p, (st, _, s) in entries.items() if st == "online-only")
    check(f"({local} bytes)".encode() in table.stdout, f"table: no local total of {local}")
    check(f"({online} bytes)".encode() in table.stdout, f"table: no online total of {online}")

    result = run([status, "-r", "--json", "."], cwd=mnt)
    check(result.returncode == 0, f"json: exit {result.returncode}: {result.stderr}")
    parsed = run([sys.executable, "-c", "import json, sys; json.load(sys.stdin)"],
                 stdin=result.stdout)
    if not check(parsed.returncode == 0, f"json does not parse: {parsed.stderr}"):
        return
    document = json.loads(result.stdout)
    same_entries(json_entries(document), entries, "json")
    summary = document["summary"]
    for state in ("plain", "plain-dir", "cloud-dir", "local", "partial", "online-only"):
        count = sum(1 for e in entries.values() if e[0] == state)
        check(summary["states"][state]["count"] == count,
              f"json: {state}: {summary['states'][state]} for {count} entries")
    check((summary["local_bytes"], summary["online_only_bytes"]) == (local, online),
          f"json: summary {summary}")
    check(document["errors"] == [] and summary["unreadable"] == 0, f"json: {document['errors']}")

    nul = run([status, "-r", "--list", "local,plain", "-0", "."], cwd=mnt)
    check(nul.returncode == 0 and nul.stdout.endswith(b"\0"), f"-0: exit {nul.returncode}")
    check(set(nul.stdout.split(b"\0")[:-1]) == with_content(entries), "-0: wrong paths")
    # Without -r, only the paths given.
    alone = run([status, "--json", "OneDrive", "OneDrive/notes.txt"], cwd=mnt)
    same_entries(json_entries(json.loads(alone.stdout)),
                 {p: entries[b"./" + p] for p in (b"OneDrive", b"OneDrive/notes.txt")}, "no -r")
    lines = run([status, "-r", "--list", "online-only,partial", "."], cwd=mnt)
    expected = {p for p, e in entries.items() if e[0] in ("online-only", "partial")}
    check(set(lines.stdout.split(b"\n")[:-1]) == expected, f"--list: {lines.stdout}")


def check_copies(status, mnt, work, entries):
    """rsync and tar fed with --list local,plain -0 copy exactly the content
    on the disk, and never touch an online-only file."""
    listed = run([status, "-r", "--list", "local,plain", "-0", "."], cwd=mnt).stdout
    expected = content_of(mnt, with_content(entries))

    rsync_dir = os.path.join(work, "rsync")
    copy = run(["rsync", "-a", "--from0", "--files-from=-", ".", rsync_dir], cwd=mnt, stdin=listed)
    check(copy.returncode == 0, f"rsync: exit {copy.returncode}: {copy.stderr}")
    same_tree(copied_tree(rsync_dir), expected, "rsync's copy")

    tar_dir, archive = os.path.join(work, "tar"), os.path.join(work, "local.tar")
    pack = run(["tar", "--null", "-T", "-", "-cf", archive], cwd=mnt, stdin=listed)
    check(pack.returncode == 0, f"tar -c: exit {pack.returncode}: {pack.stderr}")
    os.mkdir(tar_dir)
    unpack = run(["tar", "-xf", archive, "-C", tar_dir])
    check(unpack.returncode == 0, f"tar -x: {unpack.stderr}")
    same_tree(copied_tree(tar_dir), expected, "tar's copy")


def check_foreign(status, mnt, work, entries):
    """Paths on another file system are reported once per file system, a
    missing one is reported, and the rest is walked: `work`, a tmpfs, holds
    the volume's mount point."""
    other = os.path.join(os.fsencode(work), b"caf\xe9 elsewhere")  # Latin-1: not UTF-8
    os.makedirs(os.path.join(other, b"sub"))
    for name in (b"a", b"sub/b"):
        open(os.path.join(other, name), "wb").close()
    missing = os.path.join(mnt, "missing")
    result = run([status, "-r", "--json", other, work, missing])
    check(result.returncode == 1, f"foreign: exit {result.returncode}")
    check(result.stderr.count(FOREIGN.encode()) == 1, f"foreign: messages: {result.stderr}")
    check(b"missing: No such file or directory" in result.stderr, f"foreign: {result.stderr}")
    document = json.loads(result.stdout)
    mnt = os.fsencode(mnt)
    walked = {b"." + p[len(mnt) :]: e for p, e in json_entries(document).items()}
    same_entries(walked, entries, "foreign: the volume's walk")
    errors = [(os.fsencode(e["path"]), e["error"]) for e in document["errors"]]
    check([p for p, _ in errors] == [other, os.fsencode(missing)], f"foreign: errors {errors}")
    check(FOREIGN in errors[0][1], f"foreign: {errors[0][1]}")
    check(document["summary"]["unreadable"] == 1 and document["summary"]["not_on_ntfs_3g"] > 0,
          f"foreign: summary {document['summary']}")


def check_named(mnt, found, left, entries, what):
    """`found`, the summaries of one run, is one line that counts exactly the
    paths `left` ({state: paths}) with their bytes, and gives a command that,
    run by the shell, lists exactly them. Returns the command."""
    if not check(len(found) == 1, f"{what}: summaries {found}"):
        return b""
    counts, _, command = found[0][len(SUMMARY):].partition(b" with: ")
    for state, paths in left.items():
        size = sum(entries[b"./" + p.removeprefix(b"./")][2] for p in paths)
        part = f"{len(paths)} {state} file{'s' if len(paths) != 1 else ''} ({size_text(size)})"
        check(part.encode() in counts, f"{what}: '{counts}' does not say '{part}'")
    check(counts.count(b" file") == len(left), f"{what}: '{counts}' names other states")
    again = subprocess.run(["bash", "-c", command], cwd=mnt, capture_output=True)
    check(again.returncode == 0, f"{what}: '{command}': exit {again.returncode}: {again.stderr}")
    expected = {p.removeprefix(b"./") for paths in left.values() for p in paths}
    got = listed(again.stdout, b" -0" in command)
    check(got == expected, f"{what}: '{command}' lists {sorted(got)}, not {sorted(expected)}")
    return command


def check_left_out(status, mnt, entries):
    """The summary of what a list left out, for each choice of states, with
    -0 and -q, for operands that must be quoted, and without -r."""
    cases = [
        # (the list's options, the states it leaves out, as the summary names them)
        (["--list", "local,plain"], LACKING),
        (["--list", "local,plain,partial"], ("online-only",)),
        (["--list", "plain,online-only"], ("partial",)),
        (["--list", "local,plain", "-0"], LACKING),  # still on stderr
        (["--list", "online-only,partial"], ()),
        (["--list", "local,plain", "-q"], ()),
    ]
    # From the sync folder: a list of one name a line cannot hold the
    # newline in a name below plain/.
    folder, inside = os.path.join(mnt, "OneDrive"), below(entries, b"OneDrive")
    for options, states in cases:
        what = " ".join(options)
        result = run([status, "-r", *options, "."], cwd=folder)
        check(result.returncode == 0, f"{what}: exit {result.returncode}: {result.stderr}")
        if not states:
            check(result.stderr == b"", f"{what}: messages {result.stderr}")
            continue
        left = {s: in_states(inside, (s,)) for s in states}
        command = check_named(folder, summaries(result.stderr), left, inside, what)
        check(command.endswith(f" -r --list {','.join(states)} .".encode()),
              f"{what}: '{command}'")

    # Operands the command must quote or put after --, one at a time, and all
    # together beside one under which nothing was left out.
    odd = [b"plain/it's \"odd\", $HOME & co", b"plain/two\nline folder", b"-dash folder"]
    with added(mnt, entries, dirs=odd, online_only={d + b"/away.docx": 3000 for d in odd}):
        for operands in [[d] for d in odd] + [[*odd, b"OneDrive/tags"]]:
            what = f"operands {operands}"
            result = run([status, "-r", "--list", "local,plain", "--", *operands], cwd=mnt)
            check(result.returncode == 0, f"{what}: exit {result.returncode}: {result.stderr}")
            left = {"online-only": {d + b"/away.docx" for d in operands if d in odd}}
            command = check_named(mnt, summaries(result.stderr), left, entries, what)
            check(b"OneDrive/tags" not in command, f"{what}: '{command}'")

    # Without -r: only the operands that were left out.
    files = [b"OneDrive/notes.txt", b"OneDrive/online-only.docx", b"OneDrive/partial.txt"]
    result = run([status, "--list", "local", *files], cwd=mnt)
    left = {"online-only": {files[1]}, "partial": {files[2]}}
    command = check_named(mnt, summaries(result.stderr), left, entries, "without -r")
    check(b" -r " not in command and b"notes.txt" not in command, f"without -r: '{command}'")


def check_not_walked(status, mnt):
    """A directory operand without -r is reported alone, as before, and a
    note gives the command that walks it, as asked otherwise."""
    operands = ["OneDrive", "plain", "OneDrive/notes.txt"]
    note = re.compile(rb"^cirrova-status: 2 directories reported without what they hold "
                      rb"\(no -r\): OneDrive, plain; walk them with: (.*)$")
    for options in ([], ["--json"], ["--list", "local,plain", "-0"]):
        what = f"{options} without -r"
        alone = run([status, *options, *operands], cwd=mnt)
        check(alone.returncode == 0, f"{what}: exit {alone.returncode}: {alone.stderr}")
        lines = alone.stderr.split(b"\n")[:-1]
        match = len(lines) == 1 and note.match(lines[0])
        if not check(match, f"{what}: messages {alone.stderr}"):
            continue
        walked = subprocess.run(["bash", "-c", match.group(1)], cwd=mnt, capture_output=True)
        expected = run([status, "-r", *options, "OneDrive", "plain"], cwd=mnt)
        check(walked.stdout == expected.stdout and walked.returncode == 0,
              f"{what}: '{match.group(1)}' does not walk them")
    table = run([status, *operands], cwd=mnt)
    check(set(table_entries(table.stdout)) == {os.fsencode(p) for p in operands},
          f"without -r: the table holds {table.stdout}")
    # The totals count what was reported, and say what they leave out.
    said = b"\nNot walked:    2 directories (no -r): what they hold is not counted below\n"
    check(said in table.stdout, f"without -r: the totals: {table.stdout}")
    document = json.loads(run([status, "--json", *operands], cwd=mnt).stdout)
    check(document["summary"]["not_walked"] == 2, f"without -r: {document['summary']}")
    walked = run([status, "-r", *operands], cwd=mnt).stdout
    check(b"Not walked" not in walked, f"with -r: the totals: {walked[-400:]}")
    quiet = run([status, "-q", "OneDrive"], cwd=mnt)
    check(quiet.stderr == b"", f"-q without -r: {quiet.stderr}")


def check_hard_links(status, mnt, entries):
    """Further names of a local and of an online-only file count as entries
    but add no bytes, in the table, in JSON and in the summary."""
    def totals():
        document = json.loads(run([status, "-r", "--json", "."], cwd=mnt).stdout)
        return document["summary"]

    before = totals()
    links = {b"OneDrive/Pictures/photo again.jpg": b"OneDrive/photo.jpg",
             b"OneDrive/Pictures/online again.docx": b"OneDrive/online-only.docx"}
    with added(mnt, entries, links=links):
        after = totals()
        for state in ("local", "online-only"):
            was, now = before["states"][state], after["states"][state]
            check(now == {"count": was["count"] + 1, "bytes": was["bytes"]},
                  f"hard links: {state} {now}, before {was}")
        check(after["other_names"] == 2 and after["local_bytes"] == before["local_bytes"],
              f"hard links: {after}")
        table = run([status, "-r", "."], cwd=mnt).stdout
        on_disk = f"({before['local_bytes']} bytes) in {len(with_content(entries))} plain"
        check(on_disk.encode() in table, f"hard links: table totals {table[-600:]}")
        check(b"Hard links:    2 further names of files counted above" in table,
              f"hard links: table {table[-600:]}")
        found = summaries(run([status, "-r", "--list", "local,plain", "."], cwd=mnt).stderr)
        check(found and b"3 online-only files (68.0 KiB)" in found[0], f"hard links: {found}")


def check_human(status, mnt, entries):
    """-h writes each size as ls -lh does."""
    sizes = [0, 1, 1023, 1024, 1025, 10239, 10240, 10241, 1048575, 1048576, 1048577, 5000000]
    files = {b"plain/sizes/%d" % n: n for n in sizes}
    with added(mnt, entries, dirs=[b"plain/sizes"], files=files):
        table = run([status, "-r", "-h", "."], cwd=mnt)
        rows = table.stdout.split(b"\n\n")[0].split(b"\n")[1:]
        check(len(rows) == len(entries), f"-h: {len(rows)} rows for {len(entries)} entries")
        for row in rows:
            state, _, size, path = row.split(None, 3)
            if size == b"-":
                continue
            path = unescape(path)
            ls = run(["ls", "-lhd", "--", path], cwd=mnt).stdout.split()
            check(len(ls) > 4 and size == ls[4], f"-h: {path}: {size}, ls -lh says {ls[4:5]}")


def check_unread_folder(status, cwd, what, uid=None):
    """A walk that could not read one folder says, in the table's totals and
    in what a list left out, that what the folder holds is not counted."""
    table = run([*as_uid(uid), status, "-r", "."], cwd=cwd)
    check(b"(see the messages), among them 1 folder whose content is not counted\n"
          in table.stdout, f"{what}: the table's totals: {table.stdout[-400:]}")
    listed = run([*as_uid(uid), status, "-r", "--list", "local,plain", "."], cwd=cwd)
    check(summaries(listed.stderr) == [
        SUMMARY + b"1 folder it could not read, whose content is not counted "
                  b"(see the messages above)"], f"{what}: the list's summary: {listed.stderr}")


def check_without_plugin(status, mnt):
    """Without the plugin, placeholder directories show as symbolic links:
    still classified, but not walked, and said so."""
    result = run([status, "-r", "--json", "."], cwd=mnt)
    check(result.returncode == 1, f"no plugin: exit {result.returncode}")
    check(b"no plugin" in result.stderr, f"no plugin: {result.stderr}")
    document = json.loads(result.stdout)
    entries = json_entries(document)
    check(entries.get(b"./OneDrive") == ("cloud-dir", None, None),
          f"no plugin: ./OneDrive is {entries.get(b'./OneDrive')}")
    check(not any(p.startswith(b"./OneDrive/") for p in entries), "no plugin: walked into it")
    check(document["summary"]["unread_folders"] == 1, f"no plugin: {document['summary']}")
    check_unread_folder(status, mnt, "no plugin")
    # Without -r, the placeholder folder is only reported, as a link is: all
    # was read, and nothing is missing that was asked for.
    alone = run([status, "OneDrive"], cwd=mnt)
    check(alone.returncode == 0 and table_entries(alone.stdout) == {
        b"OneDrive": ("cloud-dir", None, None)}, f"no plugin, no -r: exit {alone.returncode}: "
          f"{alone.stdout}")
    check(alone.stderr == b"cirrova-status: OneDrive: a placeholder shown as a symbolic link: "
          b"the driver has no plugin for cloud placeholders (is Cirrova installed?); their sizes "
          b"are unknown\n", f"no plugin, no -r: messages {alone.stderr}")
