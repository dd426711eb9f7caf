#!/usr/bin/python3
"""Cirrova for GNOME Files: each entry's cloud state on an NTFS volume.

Loaded by nautilus-python, it adds an "Availability" column to the list view
and draws an emblem on every placeholder a sync client left: online-only,
partly fetched, fetched, a cloud folder, pinned or unpinned, and where one
of the kernel's drivers (ntfs3, or ntfs of Linux 7.2 and later) mounted the
volume, that its content reads as zeros. Entries
off an NTFS volume show nothing.

The state is what cirrova-status reports: read_entry() reads an entry as
lib/state/entry.h does (the driver from statfs, then the NTFS attributes and
the reparse tag), and classify() and appearance() do what
lib/state/status_classify.h and lib/state/appearance.h do; tests hold them
to cirrova-status on mounted volumes and to a table the C++ prints. They need
neither Nautilus nor a display.

Run as a program, it reads each PATH as the extension would and prints
TEXT<TAB>EMBLEMS<TAB>PATH, EMBLEMS being the icon names, comma-separated;
both are empty when nothing is shown. It exits 1 when a PATH cannot be read.
"""

import errno
import os
import stat
import sys

# NTFS file attributes (system.ntfs_attrib, little-endian 32 bits).
FILE_ATTRIBUTE_DIRECTORY = 0x10
FILE_ATTRIBUTE_REPARSE_POINT = 0x400
FILE_ATTRIBUTE_OFFLINE = 0x1000
FILE_ATTRIBUTE_PINNED = 0x80000
FILE_ATTRIBUTE_UNPINNED = 0x100000
FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000

# The cloud reparse tag; its family differs only in bits 12-15.
CLOUD_TAG = 0x9000001A
CLOUD_TAG_VARIANTS = 0x0000F000

# statfs f_type of the kernel's ntfs3, also when it mounts as type "ntfs",
# and of its other "ntfs" drivers: the read-write one of Linux 7.2 and later,
# and the old read-only one, told apart by system.ntfs_attrib, which only the
# new one gives (lib/state/kernel_ntfs.h).
NTFS3_MAGIC = 0x7366746E
NTFS_MAGIC = 0x5346544E

NTFS_3G = "ntfs-3g"  # ntfs-3g or lowntfs-3g: attributes and reparse data
NTFS3 = "ntfs3"  # attributes only, no reparse data
NTFS = "ntfs"  # the kernel's read-write ntfs: as ntfs3
# The kernel's drivers that give the attributes: by name only, with no tag,
# and online-only files read as zeros.
KERNEL_DRIVERS = (NTFS3, NTFS)

ATTRIB = "system.ntfs_attrib"
REPARSE_DATA = "system.ntfs_reparse_data"

EMBLEM_ONLINE_ONLY = "emblem-cirrova-online-only"
EMBLEM_PARTIAL = "emblem-cirrova-partial"
EMBLEM_LOCAL = "emblem-cirrova-local"
EMBLEM_CLOUD_FOLDER = "emblem-cirrova-cloud-folder"
EMBLEM_PINNED = "emblem-cirrova-pinned"
EMBLEM_UNPINNED = "emblem-cirrova-unpinned"
EMBLEM_ZEROS = "emblem-cirrova-zeros"
EMBLEM_REPARSE = "emblem-cirrova-reparse"
EMBLEM_DAMAGED = "emblem-cirrova-damaged"

STATE_EMBLEMS = {
    "online-only": EMBLEM_ONLINE_ONLY,
    "partial": EMBLEM_PARTIAL,
    "local": EMBLEM_LOCAL,
    "cloud-dir": EMBLEM_CLOUD_FOLDER,
    "reparse": EMBLEM_REPARSE,
    "reparse-dir": EMBLEM_REPARSE,
    "damaged-dir": EMBLEM_DAMAGED,
}


def is_cloud_tag(tag):
    return (tag & ~CLOUD_TAG_VARIANTS & 0xFFFFFFFF) == CLOUD_TAG


def le32(value):
    """The attributes or tag in the first 4 bytes, little-endian."""
    return int.from_bytes(value[:4], "little")


def classify(driver, mode, attributes, tag):
    """(state, pin, unserved) of an entry: `mode` the lstat mode (its type
    bits count), `tag` the reparse tag or None."""
    pin = ("pinned" if attributes & FILE_ATTRIBUTE_PINNED else
           "unpinned" if attributes & FILE_ATTRIBUTE_UNPINNED else None)
    is_dir = stat.S_ISDIR(mode)
    reparse = bool(attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    offline = bool(attributes & FILE_ATTRIBUTE_OFFLINE)
    recall = bool(attributes & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS)
    if driver in KERNEL_DRIVERS:
        # The kernel's drivers give no tag: the flag alone marks a placeholder.
        if is_dir:
            state = "reparse-dir" if reparse else "plain-dir"
        elif not stat.S_ISREG(mode) or not reparse:
            state = "plain"
        else:
            state = "online-only" if offline else "partial" if recall else "reparse"
        return state, pin, False

    # ntfs-3g shows a folder whose flag promises a reparse point it lacks
    # (or whose tag is 0) as a symbolic link.
    if (stat.S_ISLNK(mode) and reparse and attributes & FILE_ATTRIBUTE_DIRECTORY and
            not tag):
        return "damaged-dir", pin, False
    cloud = tag is not None and is_cloud_tag(tag)
    if not cloud:
        state = "plain-dir" if is_dir else "plain"
    elif is_dir or attributes & FILE_ATTRIBUTE_DIRECTORY:
        state = "cloud-dir"
    elif offline:
        state = "online-only"
    elif recall:
        state = "partial"
    else:
        state = "local"
    # Without the plugin the driver shows a placeholder as a symbolic link.
    return state, pin, cloud and not is_dir and not stat.S_ISREG(mode)


def appearance(driver, classified):
    """(text, emblems) of the column and the icon: the state's word, then
    its pin, then what a kernel driver makes of its content, then a missing
    plugin."""
    state, pin, unserved = classified
    text = state
    emblems = [STATE_EMBLEMS[state]] if state in STATE_EMBLEMS else []
    if pin:
        text += ", " + pin
        emblems.append(EMBLEM_PINNED if pin == "pinned" else EMBLEM_UNPINNED)
    if driver in KERNEL_DRIVERS and state == "online-only":
        text += ", reads as zeros"
        emblems.append(EMBLEM_ZEROS)
    elif driver in KERNEL_DRIVERS and state == "partial":
        text += ", may read as zeros"
        emblems.append(EMBLEM_ZEROS)
    if unserved:
        text += ", no plugin"
    return text, emblems


def unescape_gio(escaped):
    """The bytes of an extended attribute's value as GIO gives it: bytes
    outside 32-126, and the backslash, as \\xNN (two hex digits); None when
    it is not such a string."""
    if not escaped.isascii():
        return None
    raw, out = escaped.encode(), bytearray()
    i = 0
    while i < len(raw):
        if raw[i] != 0x5C:  # backslash
            out.append(raw[i])
            i += 1
            continue
        digits = raw[i + 2:i + 4]
        if raw[i + 1:i + 2] != b"x" or len(digits) != 2:
            return None
        try:
            out.append(int(digits, 16))
        except ValueError:
            return None
        i += 4
    return bytes(out)


# ------------------------------------------------------ an entry, read


def driver_of(f_type):
    """The driver serving a file system of statfs type `f_type`: ntfs3 by
    its magic; the kernel's ntfs by the other magic, which its old read-only
    driver reports too: an entry there without system.ntfs_attrib is the
    old driver's; ntfs-3g for any other. Whichever it is, only entries with
    system.ntfs_attrib count."""
    if f_type == NTFS3_MAGIC:
        return NTFS3
    if f_type == NTFS_MAGIC:
        return NTFS
    return NTFS_3G


def file_system_type(path, mode):
    """statfs's f_type of the file system holding `path`, whose lstat mode
    is `mode`: a symbolic link is asked about through its directory, as
    statfs follows links."""
    import ctypes

    if stat.S_ISLNK(mode):
        path = os.path.dirname(path) or "."
    # statfs64 where the C library has it, as the C++ tools are built for
    # large files: a 32-bit statfs fails on a large volume. Its struct starts
    # with f_type, a word, and is well under 256 bytes.
    libc = ctypes.CDLL(None, use_errno=True)
    call = getattr(libc, "statfs64", None) or libc.statfs
    buffer = ctypes.create_string_buffer(256)
    if call(os.fsencode(path), buffer) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), path)
    return ctypes.c_ulong.from_buffer(buffer).value & 0xFFFFFFFF


class Drivers:
    """The driver of each device (st_dev), asked of statfs once; forget()
    when the mounts change, as a device number may then name another."""

    def __init__(self):
        self.known = {}

    def of(self, device, path, mode):
        """The driver of `device`, the file system holding `path` (lstat
        mode `mode`); raises OSError when statfs fails, which is not kept."""
        if device not in self.known:
            self.known[device] = driver_of(file_system_type(path, mode))
        return self.known[device]

    def forget(self):
        self.known.clear()


def read_entry(path, drivers):
    """(driver, mode, attributes, tag) of `path`, not following a symbolic
    link, or None when it is not on an NTFS volume we can tell, or its tag
    cannot be read; raises OSError when lstat or statfs fails. The attributes
    come first: the file system of an entry without them is never asked."""
    st = os.lstat(path)
    try:
        value = os.getxattr(path, ATTRIB, follow_symlinks=False)
    except OSError:
        return None  # not an NTFS volume we can tell
    if len(value) != 4:
        return None
    attributes = le32(value)
    driver = drivers.of(st.st_dev, path, st.st_mode)
    tag = None
    # Only an inode with a reparse point has reparse data; the kernel's
    # drivers give none.
    if attributes & FILE_ATTRIBUTE_REPARSE_POINT and driver == NTFS_3G:
        try:
            data = os.getxattr(path, REPARSE_DATA, follow_symlinks=False)
        except OSError as e:
            # ENODATA: it went in between. ENOENT: the flag promises a
            # reparse point the inode lacks.
            if e.errno not in (errno.ENODATA, errno.ENOENT):
                return None
        else:
            if len(data) >= 4:
                tag = le32(data)
    return driver, st.st_mode, attributes, tag


def read_path(path, drivers):
    """(text, emblems) of `path` as the extension shows it; raises OSError
    when it cannot be read."""
    reading = read_entry(path, drivers)
    if reading is None:
        return "", []
    driver, mode, attributes, tag = reading
    return appearance(driver, classify(driver, mode, attributes, tag))


def main(argv):
    if not argv:
        print("usage: cirrova-nautilus.py PATH...", file=sys.stderr)
        return 2
    status = 0
    drivers = Drivers()
    for path in argv:
        try:
            text, emblems = read_path(path, drivers)
        except OSError as e:
            print(f"cirrova-nautilus: {path}: {e.strerror}", file=sys.stderr)
            status = 1
            continue
        out = f"{text}\t{','.join(emblems)}\t".encode() + os.fsencode(path) + b"\n"
        sys.stdout.buffer.write(out)
    return status


def load_nautilus():
    """Nautilus's bindings, or None where they are missing (the command
    line and the tests need none)."""
    if __name__ == "__main__":
        return None
    try:
        import gi

        gi.require_version("Nautilus", "4.0")
        from gi.repository import Gio, GLib, GObject, Nautilus
    except (ImportError, ValueError):
        return None
    return gi, Gio, GLib, GObject, Nautilus


# ------------------------------------------------------ the extension

_bindings = load_nautilus()
if _bindings:
    gi, Gio, GLib, GObject, Nautilus = _bindings

    COLUMN = "cirrova_availability"
    # unix::mode is lstat's, type bits and all, with NOFOLLOW_SYMLINKS.
    FIRST_QUERY = ",".join(["unix::mode", "unix::device", "xattr-sys::" + ATTRIB])
    REPARSE_QUERY = "xattr-sys::" + REPARSE_DATA
    EMBLEM_PREFIX = "emblem-"

    def mount_monitor():
        try:
            gi.require_version("GioUnix", "2.0")  # GLib 2.80 and later
            from gi.repository import GioUnix

            return GioUnix.MountMonitor.get()
        except (ImportError, ValueError, AttributeError):
            return Gio.UnixMountMonitor.get()

    class CirrovaExtension(GObject.GObject, Nautilus.ColumnProvider, Nautilus.InfoProvider):
        def __init__(self):
            super().__init__()
            self.drivers = Drivers()
            self.monitor = mount_monitor()
            self.monitor.connect("mounts-changed", lambda *_: self.drivers.forget())
            # handle -> the Gio.Cancellable of each update asked with it. A
            # handle's wrappers compare and hash as the pointer they wrap, so
            # cancel_update's finds its own; but Nautilus 43 is at times given
            # a null handle, for several files at once, and each of those
            # updates must still complete, once.
            self.pending = {}

        def get_columns(self):
            return [Nautilus.Column(name=COLUMN, attribute=COLUMN, label="Availability",
                                    description="Whether the content is on this disk or only "
                                                "in the cloud")]

        def update_file_info_full(self, provider, handle, closure, file):
            location = file.get_location()
            if location is None or location.get_path() is None:
                return Nautilus.OperationResult.COMPLETE
            cancellable = Gio.Cancellable()
            self.pending.setdefault(handle, []).append(cancellable)
            location.query_info_async(FIRST_QUERY, Gio.FileQueryInfoFlags.NOFOLLOW_SYMLINKS,
                                      GLib.PRIORITY_DEFAULT, cancellable, self.on_first,
                                      (provider, handle, closure, file, cancellable))
            return Nautilus.OperationResult.IN_PROGRESS

        def cancel_update(self, provider, handle):
            for cancellable in self.pending.pop(handle, []):
                cancellable.cancel()

        def on_first(self, location, result, call):
            # call: (provider, handle, closure, file, cancellable), as asked.
            cancellable = call[-1]
            try:
                info = location.query_info_finish(result)
            except GLib.Error:
                self.finish(call, None)
                return
            value = unescape_gio(info.get_attribute_string("xattr-sys::" + ATTRIB) or "")
            if value is None or len(value) != 4:
                self.finish(call, None)
                return
            attributes = le32(value)
            mode = info.get_attribute_uint32("unix::mode")
            # statfs on this thread, once per device: of a volume that has
            # just answered GIO for this entry.
            try:
                driver = self.drivers.of(info.get_attribute_uint32("unix::device"),
                                         location.get_path(), mode)
            except OSError:
                driver = None
            if driver is None:
                self.finish(call, None)
                return
            if not attributes & FILE_ATTRIBUTE_REPARSE_POINT or driver in KERNEL_DRIVERS:
                classified = classify(driver, mode, attributes, None)
                self.finish(call, appearance(driver, classified))
                return
            if cancellable.is_cancelled():
                self.finish(call, None)
                return
            location.query_info_async(REPARSE_QUERY, Gio.FileQueryInfoFlags.NOFOLLOW_SYMLINKS,
                                      GLib.PRIORITY_DEFAULT, cancellable, self.on_reparse,
                                      (call, mode, attributes))

        def on_reparse(self, location, result, data):
            call, mode, attributes = data
            try:
                info = location.query_info_finish(result)
            except GLib.Error:
                self.finish(call, None)
                return
            # GIO leaves out a value it could not read (ENODATA, ENOENT or any
            # other error): no tag.
            escaped = info.get_attribute_string(REPARSE_QUERY)
            data = unescape_gio(escaped) if escaped is not None else b""
            if data is None:
                self.finish(call, None)
                return
            tag = le32(data) if len(data) >= 4 else None
            classified = classify(NTFS_3G, mode, attributes, tag)
            self.finish(call, appearance(NTFS_3G, classified))

        def finish(self, call, what):
            provider, handle, closure, file, cancellable = call
            calls = self.pending.get(handle, [])
            if cancellable in calls:
                calls.remove(cancellable)
                if not calls:
                    del self.pending[handle]
            # A cancelled update is not completed: Nautilus has let go of it.
            if cancellable.is_cancelled():
                return
            if what is not None:
                text, emblems = what
                file.add_string_attribute(COLUMN, text)
                for name in emblems:
                    # Nautilus looks a keyword K up as the icon "emblem-K".
                    file.add_emblem(name[len(EMBLEM_PREFIX):])
            # `provider` is the object Nautilus called, which wraps this one.
            Nautilus.info_provider_update_complete_invoke(closure, provider, handle,
                                                          Nautilus.OperationResult.COMPLETE)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
