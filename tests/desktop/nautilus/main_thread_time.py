#!/usr/bin/python3
"""How long GNOME Files' main thread spends in the extension per file.

Usage: main_thread_time.py EXTENSION EMBLEMS OVERRIDE SYNC_VOLUME PLUGIN DRIVER [FILES]

A volume laid out as a sync client leaves it (SYNC_VOLUME, bench/, built)
with a placeholder folder of FILES (default 1,000) files is mounted by
DRIVER with PLUGIN in a sandbox; Nautilus, run as nautilus_test.py runs it,
opens that folder in list view with EXTENSION wrapped so that each call of
update_file_info_full and each of its completions (both on the main
thread) is timed. Prints, in milliseconds, the mean, 99th percentile and
largest time per file and per call, and the seconds until every file had
its state. A measurement, not a test: it asserts nothing.
"""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import nautilus_test as nt  # noqa: E402
import sandbox  # noqa: E402

FOLDER = "/Users/bench/OneDrive/Folder 00000"

WRAPPER = '''
import importlib.machinery, json, time, types
loader = importlib.machinery.SourceFileLoader("cirrova_nautilus", {extension!r})
module = types.ModuleType(loader.name)
module.__file__ = {extension!r}
loader.exec_module(module)
CirrovaExtension = module.CirrovaExtension
times = {{"update": [], "completion": [], "done": 0, "first": None, "last": None}}

def timed(method, key):
    def wrapped(*args):
        start = time.perf_counter()
        if times["first"] is None:
            times["first"] = start
        try:
            return method(*args)
        finally:
            times[key].append(time.perf_counter() - start)
    return wrapped

def counted(method):
    def wrapped(*args):
        method(*args)
        times["done"] += 1
        times["last"] = time.perf_counter()
        if times["done"] % 50 == 0 or times["done"] >= 1000:
            with open({out!r} + ".tmp", "w") as f:
                json.dump(times, f)
            import os
            os.replace({out!r} + ".tmp", {out!r})
    return wrapped

CirrovaExtension.update_file_info_full = timed(CirrovaExtension.update_file_info_full, "update")
CirrovaExtension.on_first = timed(CirrovaExtension.on_first, "completion")
CirrovaExtension.on_reparse = timed(CirrovaExtension.on_reparse, "completion")
CirrovaExtension.finish = counted(CirrovaExtension.finish)
'''


def session(argv):
    mnt, files, out = argv[0], int(argv[1]), argv[2]
    xvfb, display = nt.start_xvfb()
    env = dict(os.environ, DISPLAY=display)
    try:
        subprocess.run(["gsettings", "set", "org.gnome.nautilus.preferences",
                        "default-folder-viewer", "list-view"], env=env, check=True)
        with open(os.path.join(env["HOME"], "nautilus.log"), "ab") as log:
            nautilus = subprocess.Popen(["nautilus", "--new-window", mnt + FOLDER], env=env,
                                        stdout=log, stderr=log)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            try:
                with open(out) as f:
                    if json.load(f)["done"] >= files:
                        break
            except (OSError, ValueError):
                pass
            time.sleep(0.5)
        nt.stop_nautilus(nautilus, env)
    finally:
        xvfb.terminate()
        xvfb.wait()


def summary(values):
    ms = sorted(v * 1000 for v in values)
    return (f"mean {sum(ms) / len(ms):.3f} ms, 99th percentile {ms[int(len(ms) * 0.99)]:.3f} ms, "
            f"largest {ms[-1]:.3f} ms over {len(ms)}")


def main(argv):
    if argv[:1] == ["session"]:
        session(argv[1:])
        return 0
    extension, emblems, override, sync_volume, plugin, driver, *rest = argv
    files = int(rest[0]) if rest else 1000
    why = nt.missing()
    if why:
        print("skipped:", why)
        return 77
    work = sandbox.enter(plugin, scratch_mib=512)
    image = os.path.join(work, "sync.img")
    # One placeholder folder of FILES files, in OneDrive (itself one).
    subprocess.run([sync_volume, "--size", "256", image, str(files + 100)], check=True,
                   capture_output=True)
    mnt = os.path.join(work, "mnt")
    os.makedirs(mnt)
    session_dir = nt.prepare(work, extension, emblems, override)
    timed = os.path.join(session_dir, "share", "nautilus-python", "extensions")
    out = os.path.join(session_dir, "times.json")
    os.rename(os.path.join(timed, "cirrova-nautilus.py"), os.path.join(session_dir, "ext.py"))
    with open(os.path.join(timed, "cirrova-timed.py"), "w") as f:
        f.write(WRAPPER.format(extension=os.path.join(session_dir, "ext.py"), out=out))
    os.chown(session_dir, nt.USER, nt.USER)
    nt.add_user(work)
    mount = sandbox.Driver(driver, image, mnt, os.path.join(work, "driver.log"),
                           f"uid={nt.USER},gid={nt.USER}")
    mount.start()
    try:
        entries = len(os.listdir(mnt + FOLDER))
        print("entries in the folder:", entries)
        nt.as_user(session_dir, ["/usr/bin/python3", os.path.abspath(__file__), "session", mnt,
                                 str(entries), out])
        nt.end_user_processes()
    finally:
        mount.stop()
    with open(out) as f:
        times = json.load(f)
    print("files given their state:", times["done"])
    print("update_file_info_full:", summary(times["update"]))
    print("completions:", summary(times["completion"]))
    total = sum(times["update"]) + sum(times["completion"])
    print(f"main thread in the extension: {total * 1000:.1f} ms in all, "
          f"{total * 1000 / times['done']:.3f} ms per file")
    print(f"first call to last state: {times['last'] - times['first']:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
