"""cirrova-status's line of progress on a terminal: its width for any
names, where it is drawn and where not, and what an interrupt leaves."""

import os
import re
import signal
import subprocess
import tempfile

from checks import check
from terminal import (PROGRESS, char_columns, cursor, on_terminal, read_terminal, screen,
                      terminal)
from tree import FOREIGN, added, run


# Folder names for the progress line's widths: (what, name). All but the
# last are too long for an 80-column line.
WIDE_NAMES = [
    ("CJK", "東京の写真と書類" * 8),
    ("combining", " ".join(["Cafe\u0301 cre\u0300me"] * 10)),
    ("accented", ", ".join(["Café déjà vu"] * 8)),
    ("mixed", " ".join(["写真 Cafe\u0301 photos"] * 6)),
    ("CJK that fits", "写真"),
]


def check_progress_widths(status):
    """The progress line is cut to the terminal's width by the columns the
    C library gives each character under the user's locale: on an
    80-column terminal, with CJK, combining and accented folder names, it
    never wraps, and under C.UTF-8 a cut line fills the 79 columns it may
    take (78 when a wide character does not fit in the last). Under the C
    locale each byte counts as a column. The walk is of a folder off any
    NTFS volume: the line is drawn for those too."""
    progress = re.compile(r"cirrova-status: 64 entries, in (.*)")
    with tempfile.TemporaryDirectory(prefix="cirrova-widths.") as root:
        for what, name in WIDE_NAMES:
            os.mkdir(os.path.join(root, name))
            for i in range(100):
                open(os.path.join(root, name, f"f{i:03d}"), "wb").close()
            for locale in ("C.UTF-8", "C"):
                env = dict(os.environ, LC_ALL=locale)
                raw, _ = on_terminal([status, "-r", "--list", "local", name], root, 80,
                                     stdout="file", env=env)
                label = f"progress, {what}, {locale}"
                column, wrapped = cursor(raw, 80)
                check(not wrapped and column == 0,
                      f"{label}: wrapped: {wrapped}, the cursor at column {column}: {raw}")
                frames = [f for f in raw.split(b"\r")
                          if progress.fullmatch(f.decode(errors="replace"))]
                if not check(frames, f"{label}: no progress line: {raw[:300]}"):
                    continue
                line = frames[0].decode(errors="replace")
                shown = progress.fullmatch(line).group(1)
                width = sum(char_columns(ch) for ch in line)
                if name == WIDE_NAMES[-1][1]:
                    check(shown == name, f"{label}: shown as '{shown}'")
                elif locale == "C":
                    check(len(frames[0]) <= 79 and shown.startswith("..."),
                          f"{label}: {len(frames[0])} bytes: {frames[0]}")
                else:
                    tail = shown.removeprefix("...")
                    check(78 <= width <= 79 and shown.startswith("...") and name.endswith(tail)
                          and char_columns(tail[0]) > 0,
                          f"{label}: {width} columns: '{line}'")


def check_progress(status, mnt, entries):
    """On a terminal a long walk shows one line of progress, shortened to
    the terminal's width and gone at the end, when stdout is a file or that
    terminal; with stdout a pipe, whose reader may write to the terminal
    too, there is none. The tool draws the line the first time it looks at
    the clock, after 64 entries: with 100 more in one folder it does,
    however fast the walk."""
    folder = b"plain/a folder whose name is long enough to be shortened, Caf\xc3\xa9"
    files = {folder + b"/f%03d" % i: b"" for i in range(100)}
    columns = 40
    with added(mnt, entries, dirs=[folder], files=files):
        args = [status, "-r", "--list", "local", "."]
        piped = run(args, cwd=mnt)
        check(not PROGRESS.search(piped.stderr), f"progress into a pipe: {piped.stderr}")
        raw, listing = on_terminal(args, mnt, columns, stdout="file")
        check(listing == piped.stdout, "progress: the list differs with stderr on a terminal")
        frames = [f for f in raw.split(b"\r") if PROGRESS.match(f)]
        check(frames, f"no progress line on the terminal: {raw[:300]}")
        check(all(len(f.decode()) < columns for f in frames),
              f"progress wider than the terminal: {frames}")
        check(any(b"..." in f for f in frames), f"progress: no directory shortened: {frames}")
        check(screen(raw) == screen(piped.stderr),
              f"progress: the terminal shows {screen(raw)}")
        quiet, _ = on_terminal([status, "-q", *args[1:]], mnt, columns, stdout="file")
        check(quiet == b"", f"-q on a terminal: {quiet[:300]}")
        # `cirrova-status ... | head`: head writes to the terminal too; and
        # so may what reads a socket a supervisor gave as stdout.
        for to in ("pipe", "socket"):
            raw, listing = on_terminal(args, mnt, columns, stdout=to)
            check(listing == piped.stdout and not PROGRESS.search(raw),
                  f"progress with stdout a {to}: {raw[:300]}")
        # The table on the same terminal comes out whole, the line gone.
        table = run([status, "-r", "."], cwd=mnt)
        raw, _ = on_terminal([status, "-r", "."], mnt, columns, stdout="terminal")
        check(PROGRESS.search(raw), "progress: no line with the table on the terminal")
        check(screen(raw) == screen(table.stdout),
              "progress: the table on the terminal is not the table")


def check_interrupt(status, mnt, work, driver_pid):
    """SIGINT and SIGTERM clear the progress line, and the tool ends by that
    signal. The walk is held where it can be interrupted: a folder of 100
    entries off the volume draws the line, then the volume's driver, stopped,
    keeps the tool waiting on its first request to the volume."""
    folder = os.path.join(work, "before the volume")
    os.makedirs(folder, exist_ok=True)
    for i in range(100):
        open(os.path.join(folder, f"f{i:03d}"), "wb").close()
    for number in (signal.SIGINT, signal.SIGTERM):
        what = f"{signal.Signals(number).name} during a walk"
        master, slave = terminal(80)
        os.kill(driver_pid, signal.SIGSTOP)
        try:
            with open(os.devnull, "wb") as listing:
                # As at a terminal: the sandbox's shell started the test with
                # SIGINT ignored, as it starts any job in the background.
                proc = subprocess.Popen([status, "-r", "--list", "local", folder, mnt],
                                        stdin=subprocess.DEVNULL, stdout=listing, stderr=slave,
                                        preexec_fn=lambda: signal.signal(number, signal.SIG_DFL))
            os.close(slave)
            got = read_terminal(master, until=PROGRESS)
            check(PROGRESS.search(got), f"{what}: no progress line: {got[:300]}")
            proc.send_signal(number)
        finally:
            os.kill(driver_pid, signal.SIGCONT)
        got += read_terminal(master)
        os.close(master)
        proc.wait()
        check(proc.returncode == -number, f"{what}: exit {proc.returncode}")
        shown = screen(got)
        check(not any(PROGRESS.search(line.encode()) for line in shown),
              f"{what}: the terminal still shows {shown}")
        # The shell's prompt then starts on a clean line.
        column, wrapped = cursor(got, 80)
        check(column == 0 and not wrapped,
              f"{what}: the cursor is left at column {column} (wrapped: {wrapped}): {got[-200:]}")
        check(any(FOREIGN in line for line in shown), f"{what}: the terminal shows {shown}")
