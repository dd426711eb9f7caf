#!/usr/bin/python3
"""One real Dolphin run with the overlay plugin, under Xvfb.

Usage: window_test.py DRIVER PLUGIN SAMPLE OVERLAY EMBLEMS APPEARANCE SCREENSHOT

In a sandbox (scripts/sandbox) with the built ntfs-3g PLUGIN, the volume
SAMPLE writes is mounted through DRIVER; Dolphin starts under Xvfb with a
session bus of its own, finding the built overlay plugin OVERLAY (a
kf6/overlayicon or kf5/overlayicon module) through QT_PLUGIN_PATH and the
emblems (EMBLEMS, the SVGs named in APPEARANCE, lib/state/appearance.h)
through XDG_DATA_DIRS, and shows /OneDrive/Documents. Through the plugin's
log (QT_LOGGING_RULES enables cirrova.overlay): Dolphin must ask for each of
that folder's entries, and, once the plugin has read them, ask again and be
answered the emblems the plugin read; then one of them is made online-only
(FILE_ATTRIBUTE_OFFLINE through system.ntfs_attrib), and Dolphin must ask
again and be answered so. A screenshot of the window is then saved as
SCREENSHOT (PNG). Exits 77 (skipped) where Xvfb, dolphin, a session bus
or the screenshot tools are missing, or without root or /dev/fuse.
"""

import os
import re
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
from checks import check, lacking, verdict  # noqa: E402

FOLDER = "/OneDrive/Documents"
# A local placeholder there, made online-only while Dolphin shows it.
TO_MAKE_OFFLINE = FOLDER + "/todo.txt"
OFFLINE = 0x1000  # FILE_ATTRIBUTE_OFFLINE
# Far beyond the seconds a run takes: only a Dolphin that never asks meets it.
HANG = 100
PROGRAMS = {"Xvfb": "xvfb", "dolphin": "dolphin", "dbus-daemon": "dbus",
            "xwd": "x11-apps", "xwdtopnm": "netpbm", "pnmtopng": "netpbm"}
# Stock emblems (breeze) for those desktop/emblems does not draw (yet).
STOCK = {"online-only": "emblem-unavailable", "partial": "emblem-pause",
         "local": "emblem-checked", "cloud-folder": "emblem-shared", "pinned": "emblem-locked",
         "unpinned": "emblem-unlocked", "zeros": "emblem-warning",
         "reparse": "emblem-symbolic-link", "damaged": "emblem-error"}
STOCK_DIR = "/usr/share/icons/breeze/emblems/16"

def missing():
    """What is missing to run Dolphin here, or ""."""
    return lacking(PROGRAMS)


def emblems(source, appearance, data):
    """Puts the emblems where XDG_DATA_DIRS=data finds them (hicolor)."""
    with open(appearance) as f:
        names = sorted(set(re.findall(r'"(emblem-cirrova-[a-z-]+)"', f.read())))
    target = os.path.join(data, "icons", "hicolor", "scalable", "emblems")
    os.makedirs(target)
    for name in names:
        svg = os.path.join(source, name + ".svg")
        if not os.path.exists(svg):
            svg = os.path.join(STOCK_DIR, STOCK[name.removeprefix("emblem-cirrova-")] + ".svg")
            print(f"{name}: not in {source}, drawn with the stock {svg}")
        if os.path.exists(svg):
            shutil.copy(svg, os.path.join(target, name + ".svg"))
        else:
            print(f"{name}: {svg} is missing: Dolphin draws nothing for it")


def documents(sample):
    """The entries of FOLDER, as `SAMPLE --list` gives them: {path: state}."""
    listing = subprocess.run([sample, "--list"], capture_output=True, text=True, check=True)
    entries = {}
    for line in listing.stdout.splitlines():
        state, pin, path = line.split(None, 7)[5:]
        if os.path.dirname(path) == FOLDER:
            entries[path] = state
    return entries


class Session:
    """Xvfb and a session bus; ended in the reverse order."""

    def __init__(self, work):
        self.processes = []
        read, write = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                    "-nolisten", "tcp"], os.path.join(work, "xvfb.log"), pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as r:
            self.display = ":" + r.readline().strip()
        read, write = os.pipe()
        self.start(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                    f"--print-address={write}"], os.path.join(work, "dbus.log"),
                   pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as r:
            self.bus = r.readline().strip()

    def start(self, argv, log, env=None, pass_fds=()):
        with open(log, "wb") as out:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, env=env, pass_fds=pass_fds)
        self.processes.append(process)
        return process

    def end(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def answers(log):
    """{path: [answers]} of the asks the plugin logged, in order; and the
    paths it logged as read."""
    asked, read = {}, set()
    with open(log, errors="replace") as f:
        for line in f:
            m = re.search(r"cirrova\.overlay: asked (.*) answered (\S*)$", line)
            if m:
                asked.setdefault(m.group(1), []).append(m.group(2))
            m = re.search(r"cirrova\.overlay: read (.*) as ", line)
            if m:
                read.add(m.group(1))
    return asked, read


def wait(log, dolphin, done, what):
    """The asks of the log once `done(asked, read)` holds; None, and a
    failure, when Dolphin exits first or nothing comes in HANG seconds."""
    start = time.monotonic()
    while True:
        asked, read = answers(log)
        if done(asked, read):
            return asked
        if dolphin.poll() is not None or time.monotonic() - start > HANG:
            with open(log, errors="replace") as f:
                print(f.read()[-4000:], file=sys.stderr)
            check(False, f"waiting for {what}: " + (
                f"dolphin exited ({dolphin.returncode})" if dolphin.poll() is not None
                else f"nothing in {HANG} s"))
            return None
        time.sleep(0.2)


def screenshot(display, path):
    xwd = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True)
    pnm = subprocess.run(["xwdtopnm"], input=xwd.stdout, capture_output=True)
    png = subprocess.run(["pnmtopng"], input=pnm.stdout, capture_output=True)
    if check(xwd.returncode == pnm.returncode == png.returncode == 0 and png.stdout,
             "no screenshot"):
        with open(path, "wb") as f:
            f.write(png.stdout)
        print(f"screenshot: {path}")


def run_dolphin(work, mnt, overlay, emblem_dir, appearance, shot, sample):
    plugins = os.path.join(work, "plugins")
    namespace = os.path.basename(os.path.dirname(os.path.dirname(overlay)))
    os.makedirs(os.path.join(plugins, namespace, "overlayicon"))
    shutil.copy(overlay, os.path.join(plugins, namespace, "overlayicon"))
    data = os.path.join(work, "data")
    emblems(emblem_dir, appearance, data)
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "runtime")
    os.makedirs(os.path.join(home, ".config"))
    os.makedirs(runtime, mode=0o700)
    # Qt's KDE theme reads the icon theme from kdeglobals: without it, no
    # icon theme and no file icons to draw the emblems on.
    with open(os.path.join(home, ".config", "kdeglobals"), "w") as f:
        f.write("[Icons]\nTheme=breeze\n")
    expected = {mnt + path: state for path, state in documents(sample).items()}

    session = Session(work)
    dolphin = None
    try:
        env = {k: v for k, v in os.environ.items() if k not in ("SUDO_USER", "KDESU_USER")}
        env.update(DISPLAY=session.display, DBUS_SESSION_BUS_ADDRESS=session.bus,
                   QT_QPA_PLATFORM="xcb", QT_PLUGIN_PATH=plugins, HOME=home,
                   XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_DATA_DIRS=f"{data}:/usr/local/share:/usr/share",
                   XDG_CURRENT_DESKTOP="KDE", KDE_SESSION_VERSION=namespace[2:],
                   QT_LOGGING_RULES="cirrova.overlay.debug=true")
        env.pop("QT_QPA_PLATFORMTHEME", None)
        log = os.path.join(work, "dolphin.log")
        dolphin = session.start(["dolphin", "--new-window", "-qwindowgeometry", "1280x800+0+0",
                                 mnt + FOLDER], log, env=env)
        # Until Dolphin has asked for every entry after the plugin read it,
        # and so holds the emblems read.
        asked = wait(log, dolphin, lambda asked, read: all(
            p in read and asked.get(p, [""])[-1] for p in expected),
            "Dolphin to ask for every entry again once read")
        if asked is None:
            return
        for path, state in sorted(expected.items()):
            got = asked.get(path)
            check(got, f"Dolphin did not ask for {path}")
            if got:
                check(got[-1].startswith("emblem-cirrova-"),
                      f"{path} ({state}): Dolphin was answered {got}")
                print(f"{path} ({state}): asked {len(got)} times, answered {got[-1]}")

        # A local placeholder made online-only: the plugin sees it, tells
        # Dolphin, and Dolphin asks again.
        changed = mnt + TO_MAKE_OFFLINE
        check(expected.get(changed) == "local", f"{changed} is not a local placeholder")
        value = int.from_bytes(os.getxattr(changed, "system.ntfs_attrib",
                                           follow_symlinks=False), "little")
        os.setxattr(changed, "system.ntfs_attrib", (value | OFFLINE).to_bytes(4, "little"),
                    follow_symlinks=False)
        asked = wait(log, dolphin, lambda asked, read: asked.get(changed, [""])[-1].startswith(
            "emblem-cirrova-online-only"), f"Dolphin to show {changed} as online-only")
        if asked:
            print(f"{changed} made online-only: answered {asked[changed][-1]}")
    finally:
        if dolphin and dolphin.poll() is None:
            time.sleep(1)  # the window repaints with the emblems taken
            screenshot(session.display, shot)
        session.end()


def main(argv):
    if len(argv) != 8:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    driver, plugin, sample, overlay, emblem_dir, appearance, shot = argv[1:8]
    why = missing()
    if why:
        print(f"SKIP: {why}")
        return 77
    if not os.access(driver, os.X_OK):
        print(f"FAIL: there is no driver {driver} (Debian package ntfs-3g)", file=sys.stderr)
        return 1
    work = sandbox.enter(plugin)
    image, mnt = sandbox.sample_volume(work, sample)
    mount = sandbox.Driver(driver, image, mnt, os.path.join(work, "driver.log"))
    mount.start()
    try:
        run_dolphin(work, mnt, overlay, emblem_dir, appearance, shot, sample)
    finally:
        check(mount.stop() == "", "the driver did not stop cleanly")
    return verdict()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
