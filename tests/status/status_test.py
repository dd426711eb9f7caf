#!/usr/bin/env python3
"""cirrova-status on a sample volume mounted through a real driver.

Usage: status_test.py DRIVER STATUS SAMPLE PLUGIN
       status_test.py usage STATUS

The volume is written by cirrova-sample and mounted by DRIVER (ntfs-3g or
lowntfs-3g) with the built PLUGIN inside a sandbox (tests/sandbox): nothing
on the host changes. Every
entry's state must be what the sample tool's --list says it stands for; the
list of local content must drive rsync and tar to copy exactly that; paths
off the volume are reported and do not stop the walk. Exits 77 (skipped)
without root or a usable /dev/fuse.

With "usage", only the command-line checks run; they need no mount.
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
FOREIGN = "not on an NTFS volume served by ntfs-3g"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return condition


def same_entries(got, expected, what):
    """Whether two {path: (state, pin, size)} agree; says where they do not."""
    for path in sorted(set(got) | set(expected)):
        check(got.get(path) == expected.get(path),
              f"{what}: {path}: {got.get(path)}, expected {expected.get(path)}")
    return got == expected


def run(args, cwd=None, stdin=b""):
    return subprocess.run(args, cwd=cwd, input=stdin, capture_output=True)


# ------------------------------------------------------------ expectations


def expected_entries(sample):
    """{path: (state, pin, size)} for the tree the sample tool writes, as its
    --list says each entry stands for: kind, tag, offline, size, attributes,
    state, pin, path."""
    listing = run([sample, "--list"])
    assert listing.returncode == 0, listing.stderr
    entries = {b".": ("plain-dir", None, None)}
    for line in listing.stdout.splitlines():
        kind, _, _, size, _, state, pin, path = line.split(None, 7)
        entries[b"." + path] = (state.decode(), None if pin == b"-" else pin.decode(),
                                None if kind == b"dir" else int(size))
    return entries


# Names the sample tool cannot write, made through the driver: a newline, and
# an unpaired UTF-16 surrogate (which Windows allows) that ntfs-3g shows as
# bytes that are not UTF-8. A file made in a placeholder directory is plain.
EXTRA_FILES = {
    b"plain/two\nlines and a back\\slash.txt": b"a name with a newline\n",
    b"plain/\xed\xa0\x80 lone surrogate.txt": b"not UTF-8\n",
    b"OneDrive/Documents/made on Linux.txt": b"new here\n",
}
# The walk must not follow it.
EXTRA_LINK = (b"plain/to OneDrive", b"../OneDrive")


def add_extras(mnt, entries):
    for name, content in EXTRA_FILES.items():
        with open(os.path.join(os.fsencode(mnt), name), "wb") as f:
            f.write(content)
        entries[b"./" + name] = ("plain", None, len(content))
    name, target = EXTRA_LINK
    os.symlink(target, os.path.join(os.fsencode(mnt), name))
    entries[b"./" + name] = ("plain", None, len(target))


def with_content(entries):
    """Paths whose content is on the disk: what --list local,plain gives."""
    return {p for p, (state, _, _) in entries.items() if state in ("local", "plain")}


# ----------------------------------------------------------- the outputs


def json_entries(document):
    return {
        os.fsencode(e["path"]): (e["state"], e["pin"], e["size"]) for e in document["entries"]
    }


def unescape(shown):
    """The table's escapes (\\\\, \\n, \\t, \\xHH) back to bytes."""
    out, i = bytearray(), 0
    while i < len(shown):
        if shown[i : i + 1] == b"\\":
            code = shown[i + 1 : i + 2]
            if code == b"x":
                out.append(int(shown[i + 2 : i + 4], 16))
                i += 4
                continue
            out += {b"\\": b"\\", b"n": b"\n", b"t": b"\t"}[code]
            i += 2
        else:
            out += shown[i : i + 1]
            i += 1
    return bytes(out)


def table_entries(output):
    lines = output.split(b"\n")
    check(lines[0].split() == [b"STATE", b"PIN", b"SIZE", b"PATH"], f"table header: {lines[0]}")
    rows = {}
    for line in lines[1 : lines.index(b"")]:
        state, pin, size, path = line.split(None, 3)
        rows[unescape(path)] = (
            state.decode(),
            None if pin == b"-" else pin.decode(),
            None if size == b"-" else int(size),
        )
    return rows


def same_tree(got, expected, what):
    wrong = sorted(p for p in set(got) | set(expected) if got.get(p) != expected.get(p))
    return check(not wrong, f"{what}: differs at {wrong}")


def copied_tree(root):
    """{relative path: content or link target} of what is not a directory."""
    tree = {}
    root = os.fsencode(root)
    for top, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            path = os.path.join(top, name)
            rel = b"./" + os.path.relpath(path, root)
            if os.path.islink(path):
                tree[rel] = ("link", os.readlink(path))
            else:
                with open(path, "rb") as f:
                    tree[rel] = ("file", f.read())
    return tree


# ---------------------------------------------------------------- the checks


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
    expected = {}
    for rel in with_content(entries):
        path = os.path.join(os.fsencode(mnt), rel)
        if os.path.islink(path):
            expected[rel] = ("link", os.readlink(path))
        else:
            with open(path, "rb") as f:
                expected[rel] = ("file", f.read())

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


def check_without_plugin(status, mnt):
    """Without the plugin, placeholder directories show as symbolic links:
    still classified, but not walked, and said so."""
    result = run([status, "-r", "--json", "."], cwd=mnt)
    check(result.returncode == 1, f"no plugin: exit {result.returncode}")
    check(b"no plugin" in result.stderr, f"no plugin: {result.stderr}")
    entries = json_entries(json.loads(result.stdout))
    check(entries.get(b"./OneDrive") == ("cloud-dir", None, None),
          f"no plugin: ./OneDrive is {entries.get(b'./OneDrive')}")
    check(not any(p.startswith(b"./OneDrive/") for p in entries), "no plugin: walked into it")


def check_usage(status):
    for args in (["--list"], ["--list", "bogus"], ["--list", "local,"], ["-0"], ["-0", "--json"],
                 ["--json", "--list", "local"], ["--bogus"], ["-x"]):
        result = run([status, *args, "."])
        check(result.returncode == 2 and b"cirrova-status" in result.stderr,
              f"{args}: exit {result.returncode}: {result.stderr}")
        check(result.stdout == b"", f"{args}: wrote {result.stdout}")
    help = run([status, "--help"])
    check(help.returncode == 0, f"--help: exit {help.returncode}")
    for state in (b"plain", b"plain-dir", b"cloud-dir", b"local", b"partial", b"online-only"):
        check(b"\n  " + state + b" " in help.stdout, f"--help does not explain {state}")


# ------------------------------------------------------------- the mounts


def in_sandbox(work, driver, status, sample):
    image, mnt = os.path.join(work, "sample.ntfs"), os.path.join(work, "mnt")
    os.mkdir(mnt)
    made = run([sample, image])
    assert made.returncode == 0, made.stdout + made.stderr
    entries = expected_entries(sample)

    mount = sandbox.Driver(driver, image, mnt, os.path.join(work, "driver.log"))
    try:
        mount.start()
        add_extras(mnt, entries)
        check_states(status, mnt, entries)
        check_copies(status, mnt, work, entries)
        check_foreign(status, mnt, work, entries)
        check(mount.stop() == "", "the driver did not stop cleanly")
        log = mount.read_log()
        check("Cirrova plugin " in log, "the driver did not load the plugin")
        check("Error in Cirrova plugin call" not in log, f"plugin errors:\n{log}")

        # The same volume, with no plugin where the driver looks.
        os.remove(os.path.join(sandbox.plugin_dir(), sandbox.PLUGIN_NAME))
        mount.start()
        check_without_plugin(status, mnt)
    finally:
        check(mount.stop() == "", "the driver did not stop cleanly")


def main(argv):
    if len(argv) == 3 and argv[1] == "usage":
        check_usage(argv[2])
    elif len(argv) == 5:
        driver, status, sample, plugin = argv[1:]
        if not os.access(driver, os.X_OK):
            print(f"FAIL: there is no driver {driver} (Debian package ntfs-3g)", file=sys.stderr)
            return 1
        in_sandbox(sandbox.enter(plugin), driver, status, sample)
    else:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    print(f"{len(failures)} failures" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
