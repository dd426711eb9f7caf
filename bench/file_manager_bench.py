#!/usr/bin/python3
"""How long GNOME Files and Dolphin take to list a placeholder folder, and to
show every file's state, with and without the extension (Nautilus) or the
overlay plugin (Dolphin). A benchmark: nothing here fails on a time.

Usage: file_manager_bench.py --build BUILD [--runs N] [--counts 1000,5000]
           [--managers nautilus,dolphin] [--extension FILE] [--dolphin-plugin FILE]
           [--emblems DIR] [--results FILE]

BUILD is a build of this tree with CIRROVA_BENCHMARKS=ON (the plugin,
bench/folders_volume, and the Dolphin plugin where it was built). The
volume (folders_volume: /OneDrive/Files COUNT, COUNT placeholder files each,
one in ten online-only, one in ten partial, the rest local) is mounted
through ntfs-3g with the built plugin in the sandbox (scripts/sandbox), afresh
for every run, with uid=1000,gid=1000 as udisks mounts it for the desktop
user; the file manager runs as uid 1000 under Xvfb with a session bus of
its own, started afresh for every run. Runs alternate with and without, the
order flipping every run.

Nautilus: started on /OneDrive; once that is listed, a bench-only extension
(bench/nautilus_probe.py) opens the folder in a new window and records, in
Nautilus's own process, when the view holds every row (listed) and, with the
real extension, which it stands around, when the update of the folder's
last file completed (states shown). The probe is there in both modes, so
both pay for nautilus-python.

Dolphin: started on /OneDrive with accessibility on; once its view lists
that, bench/dolphin_probe.py opens the folder in the same window with
Dolphin's own D-Bus call (what a second `dolphin FOLDER` does) and polls,
through AT-SPI, how many items the view holds (listed); with the plugin,
its log (QT_LOGGING_RULES=cirrova.overlay.debug=true, timed by Qt's
%{time boot}) tells when it had read the last file Dolphin asked about
(states shown). In folders of over 500 items Dolphin asks about some only
(here 500 of 1,000 and 500-700 of 5,000: those in sight and about them),
so there the states are those it asked for; the table says how many.

Both run under a session bus that starts no service on demand (no search
indexer, no GVfs volume monitors), with Nautilus's own accessibility off.

Prints a markdown table of medians and spread (min-max) per folder,
manager and mode, and the ratio of medians with/without. Exits 77 where
there is nothing to run (not root, no /dev/fuse, no Xvfb or file manager).
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "scripts", "sandbox"))
sys.dont_write_bytecode = True
import sandbox  # noqa: E402

USER = 1000
# The list view's default columns in Nautilus 43 and 48.
NAUTILUS_COLUMNS = "['name', 'size', 'date_modified']"
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir={runtime}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
# A guard against a hang only: the slowest run seen took 25 s.
RUN_GUARD_SECONDS = 300


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", required=True)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--counts", default="1000,5000")
    p.add_argument("--managers", default="nautilus,dolphin")
    p.add_argument("--extension", default=os.path.join(SOURCE, "desktop", "nautilus",
                                                       "cirrova-nautilus.py"))
    p.add_argument("--dolphin-plugin", default="",
                   help="the built overlay plugin (default: BUILD's)")
    p.add_argument("--emblems", default=os.path.join(SOURCE, "desktop", "emblems"))
    p.add_argument("--results", default="")
    p.add_argument("--modes", default="without,with", help=argparse.SUPPRESS)
    p.add_argument("--logs", default="",
                   help="where each run's logs are kept (default BUILD/file-manager-bench)")
    p.add_argument("--guard", type=int, default=RUN_GUARD_SECONDS,
                   help="seconds after which a run is killed as hung")
    args = p.parse_args()
    args.counts = [int(c) for c in args.counts.split(",")]
    args.managers = args.managers.split(",")
    args.build = os.path.abspath(args.build)
    args.logs = os.path.abspath(args.logs or os.path.join(args.build, "file-manager-bench"))
    return args


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(77)


def as_user_env(home, extra):
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": home, "USER": "bench",
           "LANG": "C.UTF-8", "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
           "XDG_CONFIG_HOME": os.path.join(home, "config"),
           "XDG_CACHE_HOME": os.path.join(home, "cache"),
           "XDG_DATA_HOME": os.path.join(home, "data")}
    env.update(extra)
    return env


def demote():
    os.setgroups([])
    os.setresgid(USER, USER, USER)
    os.setresuid(USER, USER, USER)


class Session:
    """Xvfb and a fresh home for one file manager run, as uid 1000."""

    def __init__(self, work, display):
        self.home = tempfile.mkdtemp(dir=work, prefix="home-")
        for sub in ("runtime", "config", "cache", "data"):
            os.makedirs(os.path.join(self.home, sub), mode=0o700)
        self.display = f":{display}"
        self.auth = os.path.join(self.home, "xauth")
        cookie = subprocess.run(["mcookie"], capture_output=True, text=True).stdout.strip()
        subprocess.run(["xauth", "-q", "-f", self.auth, "add", self.display, ".", cookie],
                       check=True)
        for root, dirs, files in os.walk(self.home):
            for name in dirs + files + [""]:
                os.chown(os.path.join(root, name), USER, USER)
        # A session bus that starts no service on demand: neither the search
        # indexer nor GVfs' volume monitors run beside the file manager, so
        # both modes of a run compete with nothing of the desktop's.
        os.makedirs(os.path.join(self.home, "services"))
        self.bus_config = os.path.join(self.home, "session.conf")
        with open(self.bus_config, "w") as f:
            f.write(BUS_CONFIG.format(runtime=os.path.join(self.home, "runtime"),
                                      services=os.path.join(self.home, "services")))
        for root, dirs, files in os.walk(self.home):
            for name in dirs + files + [""]:
                os.chown(os.path.join(root, name), USER, USER)
        self.xvfb = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1400x900x24",
                                      "-nolisten", "tcp", "-auth", self.auth],
                                     preexec_fn=demote, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        socket = f"/tmp/.X11-unix/X{display}"
        for _ in range(1000):
            if os.path.exists(socket):
                break
            time.sleep(0.01)
        else:
            raise RuntimeError("Xvfb did not start")

    def env(self, extra):
        return as_user_env(self.home, {"DISPLAY": self.display, "XAUTHORITY": self.auth,
                                       **extra})

    def close(self):
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def run_guarded(argv, env, log, guard):
    """Runs the file manager's session as uid 1000 until it exits; killed
    (by its process group) past the guard. True when it exited by itself."""
    with open(log, "wb") as out:
        proc = subprocess.Popen(argv, env=env, preexec_fn=lambda: (os.setpgrp(), demote()),
                                stdout=out, stderr=subprocess.STDOUT)
        try:
            proc.wait(timeout=guard)
            return True
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            return False


def events(path):
    """[(seconds, event, rest)] of a probe's log."""
    found = []
    with open(path) as f:
        for line in f:
            seconds, _, rest = line.rstrip("\n").partition(" ")
            name, _, rest = rest.partition(" ")
            found.append((float(seconds), name, rest))
    return found


def nautilus_run(args, work, mnt, count, with_extension, display):
    """(listed, shown, rows, states) of one run: seconds from the open to
    every row, and to every file's update completed (None without)."""
    session = Session(work, display)
    try:
        ext_dir = os.path.join(session.home, "data", "nautilus-python", "extensions")
        os.makedirs(ext_dir)
        shutil.copy(os.path.join(HERE, "nautilus_probe.py"), ext_dir)
        data_dirs = "/usr/local/share:/usr/share"
        if with_extension and os.path.isdir(args.emblems):
            icons = os.path.join(session.home, "share", "icons", "hicolor", "scalable", "emblems")
            os.makedirs(icons)
            for name in os.listdir(args.emblems):
                if name.endswith(".svg"):
                    shutil.copy(os.path.join(args.emblems, name), icons)
            data_dirs = os.path.join(session.home, "share") + ":" + data_dirs
        # List view; with the extension, its column shown as its override
        # shows it (a keyfile, as the schemas' override is not compiled in).
        columns = args.columns if with_extension else NAUTILUS_COLUMNS
        keyfile = os.path.join(session.home, "config", "glib-2.0", "settings", "keyfile")
        os.makedirs(os.path.dirname(keyfile))
        with open(keyfile, "w") as f:
            f.write("[org/gnome/nautilus/preferences]\ndefault-folder-viewer='list-view'\n"
                    f"[org/gnome/nautilus/list-view]\ndefault-visible-columns={columns}\n")
        for root, dirs, files in os.walk(session.home):
            for name in dirs + files:
                os.chown(os.path.join(root, name), USER, USER)
        probe_log = os.path.join(session.home, "probe.log")
        folder = f"file://{mnt}/OneDrive/Files%20{count}"
        env = session.env({
            "GSETTINGS_BACKEND": "keyfile", "XDG_DATA_DIRS": data_dirs, "GTK_A11Y": "none",
            "NO_AT_BRIDGE": "1",
            "CIRROVA_PROBE_POLL_MS": os.environ.get("CIRROVA_PROBE_POLL_MS", "250"),
            "CIRROVA_PROBE_ASKS": os.environ.get("CIRROVA_PROBE_ASKS", ""),
            "CIRROVA_PROBE_LOG": probe_log, "CIRROVA_PROBE_FIRST": f"file://{mnt}/OneDrive",
            "CIRROVA_PROBE_OPEN": folder, "CIRROVA_PROBE_COUNT": str(count),
            "CIRROVA_PROBE_WRAP": args.extension if with_extension else ""})
        name = f"nautilus-{count}-{'with' if with_extension else 'without'}-{display}"
        log = os.path.join(args.logs, name + ".log")
        exited = run_guarded(["dbus-run-session", "--config-file", session.bus_config, "--",
                              "nautilus", "--new-window", f"file://{mnt}/OneDrive"],
                             env, log, args.guard)
        seen = events(probe_log) if os.path.exists(probe_log) else []
        if os.path.exists(probe_log):
            shutil.copy(probe_log, os.path.join(args.logs, name + ".probe"))
            probe_log = os.path.join(args.logs, name + ".probe")
        opened = next((t for t, e, _ in seen if e == "open"), None)
        rows = [(t, int(r)) for t, e, r in seen if e == "rows"]
        done = [t for t, e, _ in seen if e == "done"]
        if opened is None or not exited:
            raise RuntimeError(f"nautilus run ({'with' if with_extension else 'without'}, "
                               f"{count}) did not finish; see {log} and {probe_log}")
        listed = next((t - opened for t, n in rows if n >= count), None)
        shown = max(done) - opened if with_extension and done else None
        return listed, shown, max((n for _, n in rows), default=0), len(done)
    finally:
        session.close()


def dolphin_run(args, work, mnt, count, with_plugin, display):
    """(listed, shown, items, None) of one Dolphin run: seconds from the open
    to every item in the view (AT-SPI), and to the last file's overlays
    answered after the plugin read it (None without the plugin)."""
    session = Session(work, display)
    try:
        config = os.path.join(session.home, "config")
        # Qt's KDE theme reads the icon theme from kdeglobals.
        with open(os.path.join(config, "kdeglobals"), "w") as f:
            f.write("[Icons]\nTheme=breeze\n")
        extra = {"QT_QPA_PLATFORM": "xcb", "XDG_CURRENT_DESKTOP": "KDE",
                 "QT_LOGGING_RULES": "cirrova.overlay.debug=true"}
        data_dirs = "/usr/local/share:/usr/share"
        if with_plugin:
            plugins = os.path.join(session.home, "plugins")
            kf = os.path.basename(os.path.dirname(os.path.dirname(args.dolphin_plugin)))
            os.makedirs(os.path.join(plugins, kf, "overlayicon"))
            shutil.copy(args.dolphin_plugin, os.path.join(plugins, kf, "overlayicon"))
            extra["QT_PLUGIN_PATH"] = plugins
            if os.path.isdir(args.emblems):
                icons = os.path.join(session.home, "share", "icons", "hicolor", "scalable",
                                     "emblems")
                os.makedirs(icons)
                for name in os.listdir(args.emblems):
                    if name.endswith(".svg"):
                        shutil.copy(os.path.join(args.emblems, name), icons)
                data_dirs = os.path.join(session.home, "share") + ":" + data_dirs
        extra["XDG_DATA_DIRS"] = data_dirs
        extra["KDE_SESSION_VERSION"] = "6" if "kf6" in args.dolphin_plugin else "5"
        for root, dirs, files in os.walk(session.home):
            for name in dirs + files:
                os.chown(os.path.join(root, name), USER, USER)
        name = f"dolphin-{count}-{'with' if with_plugin else 'without'}-{display}"
        events_path = os.path.join(session.home, "events")
        dolphin_log = os.path.join(session.home, "dolphin.log")
        log = os.path.join(args.logs, name + ".log")
        exited = run_guarded(["dbus-run-session", "--config-file", session.bus_config, "--",
                              "/usr/bin/python3", os.path.join(HERE, "dolphin_probe.py"),
                              events_path, dolphin_log, f"{mnt}/OneDrive",
                              f"{mnt}/OneDrive/Files {count}", str(count),
                              str(len(args.counts)), str(args.guard)],
                             session.env(extra), log, args.guard + 30)
        for path, suffix in ((events_path, ".events"), (dolphin_log, ".dolphin")):
            if os.path.exists(path):
                shutil.copy(path, os.path.join(args.logs, name + suffix))
        seen = events(events_path) if os.path.exists(events_path) else []
        opened = next((t for t, e, _ in seen if e == "open"), None)
        quit = any(e == "quit" for _, e, _ in seen)
        if opened is None or not exited or not quit:
            raise RuntimeError(f"dolphin run {name} did not finish; see {log}")
        items = [(t, int(n)) for t, e, n in seen if e == "items"]
        listed = next((t - opened for t, n in items if n >= count), None)
        shown = next((float(r.split()[0]) - opened for _, e, r in seen if e == "shown"), None)
        asked = next((int(r.split()[1]) for _, e, r in seen if e == "shown"), None)
        return listed, shown, max((n for _, n in items), default=0), asked
    finally:
        session.close()


def private_desktop(work):
    """In the sandbox's mount namespace: a /tmp/.X11-unix of its own, and a
    user entry for uid 1000 where the root has none (dbus-daemon asks)."""
    import pwd
    os.makedirs("/tmp/.X11-unix", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "bench-x11", "/tmp/.X11-unix"],
                   check=True)
    try:
        pwd.getpwuid(USER)
        return
    except KeyError:
        pass
    for name, line in (("passwd", f"bench:x:{USER}:{USER}:bench:/nonexistent:/usr/sbin/nologin"),
                       ("group", f"bench:x:{USER}:")):
        copy = os.path.join(work, name)
        shutil.copy(f"/etc/{name}", copy)
        with open(copy, "a") as f:
            f.write(line + "\n")
        subprocess.run(["mount", "--bind", copy, f"/etc/{name}"], check=True)


def fresh_mount(work, image, mnt):
    driver = sandbox.Driver("ntfs-3g", image, mnt, os.path.join(work, "ntfs-3g.log"),
                            f"uid={USER},gid={USER}")
    driver.start()
    return driver


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return statistics.median(values), min(values), max(values), len(values)


def fmt(s):
    """Median and spread, two cells."""
    if s is None:
        return "- | -"
    med, lo, hi, n = s
    return f"{med:.2f} | {lo:.2f}-{hi:.2f}"


def main():
    args = parse()
    missing = [p for p in ("Xvfb", "xauth", "mcookie", "dbus-run-session") if not shutil.which(p)]
    managers = []
    for manager in args.managers:
        if manager == "nautilus":
            if not shutil.which("nautilus"):
                missing.append("nautilus")
            elif not nautilus_python():
                missing.append("python3-nautilus")
            else:
                managers.append(manager)
        elif manager == "dolphin":
            if not args.dolphin_plugin:
                import glob
                built = glob.glob(os.path.join(args.build, "desktop", "dolphin", "plugins",
                                               "kf*", "overlayicon", "cirrova-overlay.so"))
                args.dolphin_plugin = built[0] if built else ""
            if not shutil.which("dolphin"):
                missing.append("dolphin")
            elif not args.dolphin_plugin:
                missing.append("the Dolphin plugin in BUILD")
            else:
                managers.append(manager)
    if missing and not managers:
        skip(f"missing: {', '.join(missing)}")
    plugin = os.path.join(args.build, sandbox.PLUGIN_NAME)
    # The desktop option gives the sandbox a network namespace: the X
    # servers' abstract sockets are then its own.
    work = sandbox.enter(plugin, scratch_mib=1024, desktop_uid=USER)
    os.makedirs(args.logs, exist_ok=True)
    private_desktop(work)
    os.chmod(work, 0o755)
    image = os.path.join(work, "folders.img")
    subprocess.run([os.path.join(args.build, "bench", "folders_volume"), image,
                    *map(str, args.counts)], check=True)
    mnt = os.path.join(work, "mnt")
    os.makedirs(mnt)
    if "nautilus" in managers:
        args.columns = visible_columns(os.path.join(os.path.dirname(args.extension),
                                                    "90_cirrova-nautilus.gschema.override"))
    results = {}
    display = 90
    for run in range(args.runs):
        for count in args.counts:
            modes = (False, True) if (run + count // 1000) % 2 == 0 else (True, False)
            for manager in managers:
                chosen = args.modes.split(",")
                for with_it in [m for m in modes if ("with" if m else "without") in chosen]:
                    driver = fresh_mount(work, image, mnt)
                    try:
                        if manager == "nautilus":
                            got = nautilus_run(args, work, mnt, count, with_it, display)
                        else:
                            got = dolphin_run(args, work, mnt, count, with_it, display)
                    finally:
                        err = driver.stop()
                        if err:
                            print(f"unmount: {err}", file=sys.stderr)
                    display += 1
                    results.setdefault((manager, count, with_it), []).append(got)
                    print(f"# run {run + 1} {manager} {count} "
                          f"{'with' if with_it else 'without'}: listed {got[0]} s, "
                          f"shown {got[1]} s, rows {got[2]}, states {got[3]}", flush=True)
    table(args, managers, results)


def nautilus_python():
    """Whether nautilus-python is installed where this Nautilus loads it."""
    import glob
    return bool(glob.glob("/usr/lib/*/nautilus/extensions-4/libnautilus-python.so") +
                glob.glob("/usr/lib/nautilus/extensions-4/libnautilus-python.so"))


def visible_columns(override):
    """The list view's columns as the extension's GSettings override sets
    them (the benchmark shows them so with the extension)."""
    with open(override) as f:
        for line in f:
            if line.startswith("default-visible-columns="):
                return line.split("=", 1)[1].strip()
    raise RuntimeError(f"{override} sets no default-visible-columns")


def table(args, managers, results):
    lines = ["| folder | file manager | without: listed s (median) | spread | "
             "with: listed s (median) | spread | listed with/without | "
             "with: every state shown s (median) | spread | states | runs |",
             "|---|---|---:|---|---:|---|---:|---:|---|---:|---:|"]
    for count in args.counts:
        for manager in managers:
            off = results.get((manager, count, False), [])
            on = results.get((manager, count, True), [])
            a, b = summary([r[0] for r in off]), summary([r[0] for r in on])
            s = summary([r[1] for r in on])
            ratio = f"{b[0] / a[0]:.3f}" if a and b else "-"
            name = {"nautilus": "GNOME Files", "dolphin": "Dolphin"}[manager]
            states = sorted(r[3] for r in on if r[3] is not None)
            states = (f"{states[0]:,}" if states[0] == states[-1] else
                      f"{states[0]:,}-{states[-1]:,}") if states else "-"
            lines.append(f"| {count:,} files | {name} | {fmt(a)} | {fmt(b)} | {ratio} | {fmt(s)} | "
                         f"{states} | {min(len(off), len(on))} |")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.results:
        with open(args.results, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
