"""The sample volume's tree as the status tests expect it, what they add to
it through the driver, and cirrova-status's reports of it read back: each
entry as {path: (state, pin, size)}, paths as bytes from the volume's root
("./OneDrive/notes.txt")."""

import contextlib
import os
import struct
import subprocess

from checks import check


FOREIGN = "not on an NTFS volume served by ntfs-3g"
OFFLINE = 0x1000
LACKING = ("online-only", "partial")  # content not, or not wholly, on the disk
SUMMARY = b"cirrova-status: left out: "


def run(args, cwd=None, stdin=b""):
    return subprocess.run(args, cwd=cwd, input=stdin, capture_output=True)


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


def make_online_only(path, size):
    """A file of `size` bytes turned, through the driver, into what a sync
    client leaves when it frees a file's content: a placeholder (the cloud
    tag's reparse data) flagged offline."""
    with open(path, "wb") as f:
        f.truncate(size)
    os.setxattr(path, "system.ntfs_reparse_data", struct.pack("<IHH", 0x9000001A, 0, 0))
    (attributes,) = struct.unpack("<I", os.getxattr(path, "system.ntfs_attrib"))
    os.setxattr(path, "system.ntfs_attrib", struct.pack("<I", attributes | OFFLINE))


@contextlib.contextmanager
def added(mnt, entries, dirs=(), files=None, online_only=None, links=None):
    """Puts on the volume through the driver, for the length of a check,
    directories, plain files ({path: content, or a size for a sparse file}),
    online-only placeholders ({path: size}) and hard links ({new: existing});
    `entries` holds them meanwhile."""
    root = os.fsencode(mnt)
    saved, made = dict(entries), []
    try:
        for d in dirs:
            os.mkdir(os.path.join(root, d))
            made.append(d)
            entries[b"./" + d] = ("plain-dir", None, None)
        for name, content in (files or {}).items():
            made.append(name)
            with open(os.path.join(root, name), "wb") as f:
                if isinstance(content, int):
                    f.truncate(content)
                else:
                    f.write(content)
            size = content if isinstance(content, int) else len(content)
            entries[b"./" + name] = ("plain", None, size)
        for name, size in (online_only or {}).items():
            made.append(name)
            make_online_only(os.path.join(root, name), size)
            entries[b"./" + name] = ("online-only", None, size)
        for new, existing in (links or {}).items():
            os.link(os.path.join(root, existing), os.path.join(root, new))
            made.append(new)
            entries[b"./" + new] = entries[b"./" + existing]
        yield
    finally:
        for name in reversed(made):
            path = os.path.join(root, name)
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            elif os.path.lexists(path):
                os.unlink(path)
        entries.clear()
        entries.update(saved)


def below(entries, top):
    """The entries below the directory `top`, their paths relative to it."""
    prefix = b"./" + top + b"/"
    return {b"./" + p[len(prefix):]: e for p, e in entries.items() if p.startswith(prefix)}


def in_states(entries, states):
    return {p for p, (state, _, _) in entries.items() if state in states}


def content_of(root, paths):
    """{path: ("file", content) or ("link", target)} of `paths` below `root`."""
    tree = {}
    for rel in paths:
        path = os.path.join(os.fsencode(root), rel)
        if os.path.islink(path):
            tree[rel] = ("link", os.readlink(path))
        else:
            with open(path, "rb") as f:
                tree[rel] = ("file", f.read())
    return tree


def copied_tree(root):
    """{relative path: content or link target} of what is not a directory."""
    paths = []
    top_level = os.fsencode(root)
    for top, dirs, files in os.walk(top_level):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            paths.append(b"./" + os.path.relpath(os.path.join(top, name), top_level))
    return content_of(root, paths)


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


def summaries(stderr):
    return [line for line in stderr.split(b"\n") if line.startswith(SUMMARY)]


def listed(output, null):
    """The paths in the output of --list, without a leading ./."""
    return {p.removeprefix(b"./") for p in output.split(b"\0" if null else b"\n")[:-1]}


def size_text(size):
    return f"{size / 1024:.1f} KiB" if size >= 1024 else f"{size} bytes"


def same_entries(got, expected, what):
    """Whether two {path: (state, pin, size)} agree; says where they do not."""
    for path in sorted(set(got) | set(expected)):
        check(got.get(path) == expected.get(path),
              f"{what}: {path}: {got.get(path)}, expected {expected.get(path)}")
    return got == expected


def same_tree(got, expected, what):
    wrong = sorted(p for p in set(got) | set(expected) if got.get(p) != expected.get(p))
    return check(not wrong, f"{what}: differs at {wrong}")
