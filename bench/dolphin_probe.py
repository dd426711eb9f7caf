#!/usr/bin/python3
"""One Dolphin run of file_manager_bench.py, inside the run's session bus,
as the desktop user: starts the accessibility bus and Dolphin on FIRST;
once Dolphin's view lists FIRST, opens FOLDER in that window through
Dolphin's own D-Bus call (the one a second `dolphin FOLDER` makes) and
polls, through AT-SPI, how many items the view of FOLDER holds.

Usage: dolphin_probe.py EVENTS DOLPHIN_LOG FIRST FOLDER COUNT FIRST_COUNT GUARD

EVENTS gets "SECONDS EVENT ARGS" lines (CLOCK_MONOTONIC, as Qt's
%{time boot} in DOLPHIN_LOG): "open", then "items N" at each change of the
count, then "quit". Ends Dolphin once COUNT items are there and, with the
overlay plugin (its log lines in DOLPHIN_LOG), every file of FOLDER was
read by the plugin with emblems to show; or past GUARD seconds.
"""

import os
import re
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# How often AT-SPI is asked: each ask is served on Dolphin's main thread.
POLL_SECONDS = 0.1
ASKED = re.compile(r"^\s*(\S+) cirrova\.overlay asked (.*) answered ")
READ = re.compile(r"^\s*(\S+) cirrova\.overlay read (.*) as .* emblems (\S*)$")


def event(out, *words):
    out.write(f"{time.monotonic():.6f} {' '.join(str(w) for w in words)}\n")
    out.flush()


def dolphin_app(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.Error:
            continue
    return None


def item_lists(node, depth=0):
    """The accessibles under `node` that hold the view's items: lists and
    tables (their children are not walked)."""
    found = []
    try:
        role = node.get_role()
        if role in (Atspi.Role.LIST, Atspi.Role.TABLE, Atspi.Role.TREE_TABLE,
                    Atspi.Role.LIST_BOX, Atspi.Role.TREE):
            return [node]
        if depth > 30:
            return found
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                found.extend(item_lists(child, depth + 1))
    except gi.repository.GLib.Error:
        pass
    return found


def counts(app):
    result = []
    for node in item_lists(app):
        try:
            result.append((node, node.get_child_count()))
        except gi.repository.GLib.Error:
            pass
    return result


def answered(log, prefix):
    """(asked, read, last) for the files under `prefix`: how many Dolphin
    asked the plugin about, how many of those the plugin's worker has read
    with emblems to show, and when (CLOCK_MONOTONIC) the last of those was
    read. The answer reaches Dolphin's main thread next (overlaysChanged,
    queued), which the plugin does not log: a little early, by that hop.
    Dolphin asks about the items in sight, and about the others only in
    folders of up to 500 items (KFileItemModelRolesUpdater), so in larger
    ones the count is of those it asked about."""
    asked, read = set(), {}
    try:
        with open(log, errors="replace") as f:
            for line in f:
                m = ASKED.match(line)
                if m and m.group(2).startswith(prefix):
                    asked.add(m.group(2))
                    continue
                m = READ.match(line)
                if m and m.group(2).startswith(prefix) and m.group(2) not in read \
                        and m.group(3):
                    read[m.group(2)] = float(m.group(1))
    except OSError:
        return 0, 0, None
    done = [t for path, t in read.items() if path in asked]
    return len(asked), len(done), max(done, default=None)


def main(argv):
    events_path, log, first, folder, count, first_count, guard = argv[1:8]
    count, first_count, guard = int(count), int(first_count), float(guard)
    with_plugin = bool(os.environ.get("QT_PLUGIN_PATH"))
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = open(events_path, "w")
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               QT_MESSAGE_PATTERN="%{time boot} %{category} %{message}")
    with open(log, "wb") as dolphin_out:
        dolphin = subprocess.Popen(["dolphin", "--new-window", "-qwindowgeometry",
                                    "1400x900+0+0", first], env=env,
                                   stdout=dolphin_out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + guard
    status = 1
    try:
        app = None
        while app is None and time.monotonic() < deadline and dolphin.poll() is None:
            time.sleep(POLL_SECONDS)
            app = dolphin_app(dolphin.pid)
        # The first folder listed: its view holds its entries.
        before = set()
        while app is not None and time.monotonic() < deadline and dolphin.poll() is None:
            now = counts(app)
            if any(n == first_count for _, n in now):
                before = {id(node) for node, _ in now}
                break
            time.sleep(POLL_SECONDS)
        event(out, "first", first_count)
        event(out, "open", folder)
        subprocess.run(["gdbus", "call", "--session", "--dest", f"org.kde.dolphin-{dolphin.pid}",
                        "--object-path", "/dolphin/Dolphin_1", "--method",
                        "org.kde.dolphin.MainWindow.openDirectories",
                        f"['file://{folder}']", "false"], stdout=subprocess.DEVNULL, check=True)
        items = -1
        shown = None
        # Dolphin asks in turns (the items in sight, then the rest): the
        # asks are taken as complete once no new one came for this long.
        settle = 2.0
        progress = (0, 0, None)
        still_since = time.monotonic()
        while time.monotonic() < deadline and dolphin.poll() is None:
            now = max((n for node, n in counts(app) if n != first_count or count == first_count),
                      default=0)
            if now != items:
                items = now
                event(out, "items", items)
            if with_plugin:
                now_progress = answered(log, folder + "/")
                if now_progress != progress:
                    progress, still_since = now_progress, time.monotonic()
                asked, read, last = progress
                if asked and read == asked and time.monotonic() - still_since >= settle:
                    shown = last
            if items >= count and (not with_plugin or shown is not None):
                if shown is not None:
                    event(out, "shown", f"{shown:.6f}", progress[0])
                event(out, "quit")
                status = 0
                break
            time.sleep(POLL_SECONDS)
    finally:
        if dolphin.poll() is None:
            dolphin.send_signal(signal.SIGTERM)
            try:
                dolphin.wait(10)
            except subprocess.TimeoutExpired:
                dolphin.kill()
                dolphin.wait()
        launcher.terminate()
        launcher.wait()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
