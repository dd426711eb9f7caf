#!/usr/bin/python3
"""GNOME Files with the extension, on the sample volume, read back as a user.

Usage: nautilus_test.py EXTENSION EMBLEMS OVERRIDE SAMPLE PLUGIN DRIVER SHOT

The sample volume (written by SAMPLE) is mounted by DRIVER (ntfs-3g) with the
built PLUGIN in a sandbox (scripts/sandbox). As the test user (uid 1000), in a
session bus of its own with the accessibility bus, under Xvfb, Nautilus runs
with EXTENSION (cirrova-nautilus.py), the emblems of EMBLEMS and the schemas
compiled with OVERRIDE (which shows the Availability column; the test only
picks the list view and a window large enough for every row). Each folder
of the sample is opened in turn; every row's Availability cell, read through
AT-SPI, must be the state and pin the sample tool's --list gives. A
screenshot of /OneDrive (placeholder folders, and files local, partial and
online-only) is saved as SHOT (PNG); then a local file there is made
online-only, and its cell must follow. With the user's own
list-view columns, which leave ours out, it is not shown. Exits 77 (skipped)
where Xvfb, Nautilus, nautilus-python, AT-SPI, the screenshot tools, root or
/dev/fuse are missing.
"""

import glob
import os
import pwd
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path[:0] = [os.path.join(ROOT, "scripts", "sandbox"),
                os.path.join(ROOT, "tests", "support")]
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import sandbox  # noqa: E402
from checks import check, failures, lacking, verdict  # noqa: E402

USER = 1000
FOLDERS = ["/", "/plain", "/OneDrive", "/OneDrive/Documents", "/OneDrive/Pictures",
           "/OneDrive/tags"]
SHOT_FOLDER = "/OneDrive"
COLUMN = "Availability"
# A local placeholder of SHOT_FOLDER, made online-only while shown.
CHANGED = "notes.txt"
OFFLINE = 0x1000
# Bounds on waiting for Nautilus, so that a hang ends the test, never a
# slow machine: each is far above what a run takes.
STARTUP_SECONDS = 60
PROGRAMS = {
    "Xvfb": "xvfb",
    "nautilus": "nautilus",
    "dbus-run-session": "dbus",
    "glib-compile-schemas": "libglib2.0-bin",
    "gsettings": "libglib2.0-bin",
    "xwd": "x11-apps",
    "xwdtopnm": "netpbm",
    "pnmtopng": "netpbm",
    "setpriv": "util-linux",
}
PYTHON_EXTENSIONS = "/usr/lib/*/nautilus/extensions-4/libnautilus-python.so"
BUS_LAUNCHER = ["/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"]

def missing():
    """What this machine lacks for the test, or ""."""
    why = lacking(PROGRAMS)
    if why:
        return why
    if not glob.glob(PYTHON_EXTENSIONS):
        return "nautilus-python is missing (Debian package python3-nautilus)"
    if not any(os.path.exists(p) for p in BUS_LAUNCHER):
        return "at-spi-bus-launcher is missing (Debian package at-spi2-core)"
    for namespace, package in (("Atspi", "gir1.2-atspi-2.0"), ("Nautilus", "python3-nautilus")):
        probe = subprocess.run(["/usr/bin/python3", "-c",
                                f"import gi; gi.require_version('{namespace}', "
                                f"'{'2.0' if namespace == 'Atspi' else '4.0'}')"],
                               capture_output=True)
        if probe.returncode != 0:
            return f"the {namespace} bindings are missing (Debian package {package})"
    return ""


def expected(sample):
    """{folder: {name: availability}} that the sample tool's --list gives:
    kind, tag, offline, size, attributes, state, pin, path."""
    out = subprocess.run([sample, "--list"], capture_output=True, check=True, text=True).stdout
    folders = {folder: {} for folder in FOLDERS}
    for line in out.splitlines():
        *_, state, pin, path = line.split(None, 7)
        folder, name = os.path.split(path)
        if folder in folders:
            folders[folder][name] = state + ("" if pin == "-" else ", " + pin)
    return folders


# ------------------------------------------------------ as root, in the sandbox


def prepare(work, extension, emblems, override):
    """The user's home, runtime directory and data: the extension and the
    emblems where Nautilus finds them, and the system's schemas compiled
    with the override."""
    session = os.path.join(work, "session")
    share = os.path.join(session, "share")
    os.makedirs(os.path.join(share, "nautilus-python", "extensions"))
    shutil.copy(extension, os.path.join(share, "nautilus-python", "extensions"))
    icons = os.path.join(share, "icons", "hicolor", "scalable", "emblems")
    os.makedirs(icons)
    for svg in glob.glob(os.path.join(emblems, "*.svg")):
        shutil.copy(svg, icons)
    schemas = os.path.join(session, "schemas")
    shutil.copytree("/usr/share/glib-2.0/schemas", schemas,
                    ignore=shutil.ignore_patterns("gschemas.compiled"))
    shutil.copy(override, schemas)
    subprocess.run(["glib-compile-schemas", "--strict", schemas], check=True)
    # The file indexer that Nautilus would have the bus start is not started:
    # it would walk the volume while the test reads it.
    services = os.path.join(share, "dbus-1", "services")
    os.makedirs(services)
    for service in glob.glob("/usr/share/dbus-1/services/*.service"):
        name = os.path.basename(service)
        if "Tracker3" in name or "LocalSearch3" in name:
            with open(os.path.join(services, name), "w") as f:
                f.write(f"[D-BUS Service]\nName={name[:-len('.service')]}\nExec=/bin/false\n")
    for name in ("home", "runtime"):
        os.makedirs(os.path.join(session, name), mode=0o700)
    for top, dirs, files in os.walk(session):
        for name in [top] + [os.path.join(top, f) for f in dirs + files]:
            os.chown(name, USER, USER)
    os.chmod(work, 0o755)
    return session


def add_user(work):
    """A passwd and group entry for the user where the root has none (the
    session bus wants one), in copies bound over /etc's in the sandbox's
    mount namespace only."""
    try:
        pwd.getpwuid(USER)
        return
    except KeyError:
        pass
    for name, line in (("passwd", f"cirrova-desktop:x:{USER}:{USER}::/nonexistent:/bin/false"),
                       ("group", f"cirrova-desktop:x:{USER}:")):
        copy = os.path.join(work, name)
        shutil.copy("/etc/" + name, copy)
        with open(copy, "a") as f:
            f.write(line + "\n")
        subprocess.run(["mount", "--bind", copy, "/etc/" + name], check=True)


def as_user(session, argv):
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": os.path.join(session, "home"),
        "XDG_RUNTIME_DIR": os.path.join(session, "runtime"),
        "XDG_DATA_HOME": os.path.join(session, "share"),
        "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
        "XDG_CONFIG_HOME": os.path.join(session, "home", ".config"),
        "XDG_CACHE_HOME": os.path.join(session, "home", ".cache"),
        "GSETTINGS_SCHEMA_DIR": os.path.join(session, "schemas"),
        "GTK_A11Y": "atspi",
        "LANG": "C.UTF-8",
    }
    return subprocess.run(["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups",
                           "dbus-run-session", "--", *argv], env=env, cwd=env["HOME"])


def end_user_processes():
    """Ends what the session's bus started and left running (volume
    monitors, the accessibility bus): all of the user's processes in the
    sandbox's own PID namespace, which only this test started."""
    for _ in range(50):
        left = [int(p) for p in os.listdir("/proc")
                if p.isdigit() and os.stat(f"/proc/{p}").st_uid == USER]
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)


def in_sandbox(argv):
    extension, emblems, override, sample, plugin, driver, shot = argv
    work = sandbox.enter(plugin)
    image, mnt = sandbox.sample_volume(work, sample)
    session = prepare(work, extension, emblems, override)
    add_user(work)
    mount = sandbox.Driver(driver, image, mnt, os.path.join(work, "driver.log"),
                           f"uid={USER},gid={USER}")
    mount.start()
    try:
        shot_in = os.path.join(session, "shot.png")
        ran = as_user(session, ["/usr/bin/python3", os.path.abspath(__file__), "session", mnt,
                                sample, shot_in])
        check(ran.returncode == 0, f"the session: exit {ran.returncode}")
        end_user_processes()
        if os.path.exists(shot_in):
            shutil.copy(shot_in, shot)
            print("screenshot:", shot)
        else:
            check(False, "no screenshot")
    finally:
        check(mount.stop() == "", "unmount")


# -------------------------------------------------- as the user, in the session


def start_xvfb():
    """Xvfb on a display it picks; (process, display)."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1200x24",
                             "-nolisten", "tcp"], pass_fds=(write,),
                            stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        display = f.readline().strip()
    if not display:
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + display


def descendants(node, depth=0):
    """Every accessible below `node`, itself first."""
    yield node, depth
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from descendants(child, depth + 1)


def role(node):
    return node.get_role_name()


def content_view(Atspi):
    """The list view's table in the Nautilus window, or None: "Content
    View" on Nautilus 48; on 43, its one table, named after its widget."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or "nautilus" not in (app.get_name() or "").lower():
            continue
        for node, _ in descendants(app):
            if role(node) in ("table", "tree table") and node.get_name() in ("Content View",
                                                                             "GtkColumnView"):
                return node
    return None


def children(node):
    return [node.get_child_at_index(i) for i in range(node.get_child_count())]


def text_of(node):
    """The text a cell shows: that of its first label."""
    for below, _ in descendants(node):
        if role(below) == "label":
            return below.get_name() or ""
    return ""


def read_rows(table):
    """{file name: Availability cell} of the rows, and the column headers:
    the texts of the first row, whose cells are titles, not table cells."""
    headers, rows = [], {}
    for node, _ in descendants(table):
        if role(node) != "table row":
            continue
        cells = children(node)
        if not cells:
            continue
        if all(role(cell) != "table cell" for cell in cells):
            headers = [text_of(cell) for cell in cells]
        elif COLUMN in headers and len(cells) == len(headers):
            rows[text_of(cells[0])] = text_of(cells[headers.index(COLUMN)])
    return rows, headers


def dump(node):
    for below, depth in descendants(node):
        print("  " * depth + f"{role(below)}: {below.get_name()!r}", file=sys.stderr)


def open_folder(Atspi, env, path, want):
    """Nautilus in list view on `path`, until every row of `want` has its
    cell (the extension answers after the view is drawn); the rows read."""
    with open(os.path.join(env["HOME"], "nautilus.log"), "ab") as log:
        nautilus = subprocess.Popen(["nautilus", "--new-window", path], env=env,
                                    stdout=log, stderr=log)
    deadline = time.monotonic() + STARTUP_SECONDS
    rows, headers, table = {}, [], None
    while time.monotonic() < deadline and nautilus.poll() is None:
        table = content_view(Atspi)
        if table is not None:
            rows, headers = read_rows(table)
            # Until each cell shows what is expected: a cell being made reads
            # its widget's name ('GtkLabel') for a moment, on a loaded machine
            # for long enough to be read.
            if headers and all(rows.get(name) == cell for name, cell in want.items()):
                break
        time.sleep(0.2)
    return nautilus, table, rows, headers


def stop_nautilus(nautilus, env):
    subprocess.run(["nautilus", "--quit"], env=env, capture_output=True)
    try:
        nautilus.wait(30)
    except subprocess.TimeoutExpired:
        nautilus.kill()
        nautilus.wait()


def screenshot(display, out):
    xwd = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True,
                         check=True)
    pnm = subprocess.run(["xwdtopnm"], input=xwd.stdout, capture_output=True, check=True)
    png = subprocess.run(["pnmtopng"], input=pnm.stdout, capture_output=True, check=True)
    with open(out, "wb") as f:
        f.write(png.stdout)


def check_made_online_only(Atspi, folder):
    """A local placeholder made online-only (FILE_ATTRIBUTE_OFFLINE through
    system.ntfs_attrib) while shown: its cell must say so."""
    path = os.path.join(folder, CHANGED)
    value = int.from_bytes(os.getxattr(path, "system.ntfs_attrib", follow_symlinks=False),
                           "little")
    os.setxattr(path, "system.ntfs_attrib", (value | OFFLINE).to_bytes(4, "little"),
                follow_symlinks=False)
    deadline = time.monotonic() + STARTUP_SECONDS
    rows = {}
    while time.monotonic() < deadline:
        table = content_view(Atspi)
        rows = read_rows(table)[0] if table is not None else {}
        if rows.get(CHANGED) == "online-only":
            break
        time.sleep(0.2)
    check(rows.get(CHANGED) == "online-only",
          f"{CHANGED} made online-only: {rows.get(CHANGED)!r}")


def session(argv):
    mnt, sample, shot = argv
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display)
    os.environ["DISPLAY"] = display
    try:
        # The user's choices: the list view, and a window that shows every row.
        for key, value in (("preferences default-folder-viewer", "list-view"),
                           ("window-state initial-size", "(1560, 1160)")):
            schema, name = key.split()
            subprocess.run(["gsettings", "set", "org.gnome.nautilus." + schema, name, value],
                           env=env, check=True)
        import gi

        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi

        for folder, want in expected(sample).items():
            nautilus, table, rows, headers = open_folder(Atspi, env, mnt + folder, want)
            if not check(table is not None, f"{folder}: no table Content View"):
                dump(Atspi.get_desktop(0))
            else:
                check(COLUMN in headers, f"{folder}: no column {COLUMN} in {headers}")
                for name in sorted(set(want) | set(rows)):
                    check(rows.get(name) == want.get(name),
                          f"{folder}: {name}: {rows.get(name)!r}, expected {want.get(name)!r}")
                print(f"{folder}: {len(rows)} rows read")
                if failures:
                    dump(table)
                    with open(os.path.join(env["HOME"], "nautilus.log"), "rb") as log:
                        sys.stderr.buffer.write(log.read()[-8000:])
            if folder == SHOT_FOLDER:
                screenshot(display, shot)
                if table is not None:
                    check_made_online_only(Atspi, mnt + folder)
            stop_nautilus(nautilus, env)

        # The user's own columns win over the override's.
        subprocess.run(["gsettings", "set", "org.gnome.nautilus.list-view",
                        "default-visible-columns", "['name', 'size']"], env=env, check=True)
        nautilus, table, rows, headers = open_folder(Atspi, env, mnt + "/OneDrive", {})
        check(headers[:2] == ["Name", "Size"] and COLUMN not in headers,
              f"the user's columns: {headers}")
        print("with the user's own columns:", headers)
        stop_nautilus(nautilus, env)
    finally:
        xvfb.terminate()
        xvfb.wait()


def main(argv):
    if argv[:1] == ["session"]:
        session(argv[1:])
    elif len(argv) == 7:
        why = missing()
        if why:
            print("skipped:", why)
            return 77
        in_sandbox(argv)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return verdict()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
