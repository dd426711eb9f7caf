"""A pseudo-terminal for cirrova-status's progress line, and what a terminal
makes of what it is sent: the lines it shows, where its cursor is left, and
how many columns a character takes."""

import fcntl
import os
import pty
import re
import select
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unicodedata


PROGRESS = re.compile(rb"cirrova-status: \d+ entries, in ")


def terminal(columns):
    """A pseudo-terminal `columns` wide: (master, slave)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return master, slave


def read_terminal(master, until=None, seconds=60):
    """What the terminal gets, up to a match of `until` (a pattern), or to
    the end when the last writer has gone; at most for `seconds`."""
    got = bytearray()
    deadline = time.monotonic() + seconds
    while not (until and until.search(got)):
        if not select.select([master], [], [], max(0, deadline - time.monotonic()))[0]:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the last writer has gone
            break
        if not chunk:
            break
        got += chunk
    return bytes(got)


def on_terminal(args, cwd, columns, stdout="pipe", env=None):
    """Runs `args` with stderr on a pseudo-terminal `columns` wide, stdout
    going to a pipe, to a socket (as a supervisor or a remote runner gives
    one), to a file, or to the same "terminal": (what the terminal got, what
    stdout got elsewhere)."""
    master, slave = terminal(columns)
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    with tempfile.TemporaryFile() as listing, ours, theirs:
        out = {"pipe": subprocess.PIPE, "socket": theirs, "file": listing,
               "terminal": slave}[stdout]
        proc = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stderr=slave, stdout=out,
                                env=env)
        os.close(slave)
        theirs.close()
        piped = []
        reader = None
        if stdout == "pipe":
            reader = threading.Thread(target=lambda: piped.append(proc.stdout.read()))
        elif stdout == "socket":
            reader = threading.Thread(target=lambda: piped.append(read_socket(ours)))
        if reader:
            reader.start()
        got = read_terminal(master)
        os.close(master)
        if reader:
            reader.join()
        proc.wait()
        listing.seek(0)
        return got, piped[0] if piped else listing.read()


def read_socket(sock):
    got = bytearray()
    while chunk := sock.recv(65536):
        got += chunk
    return bytes(got)


def screen(raw):
    """The lines a terminal shows after `raw`: a carriage return goes back to
    the start of the line and text overwrites what is there; trailing spaces
    do not show."""
    lines = []
    for line in raw.decode(errors="replace").split("\n"):
        cells, column = [], 0
        for ch in line:
            if ch == "\r":
                column = 0
                continue
            cells[column:column + 1] = [ch]
            column += 1
        lines.append("".join(cells).rstrip())
    return lines


def char_columns(ch):
    """Columns a terminal gives a character: none to a combining mark or a
    format character, two to a wide East Asian one, else one."""
    if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


def cursor(raw, columns):
    """Where a terminal `columns` wide leaves its cursor after `raw` (UTF-8),
    and whether a line rewritten in place (one a carriage return follows, or
    the last, unended) ran past its last column and wrapped: (column,
    wrapped). A carriage return or a newline goes back to column 0; a
    message, ended by a newline, may wrap. The pseudo-terminal has turned
    each newline into a carriage return and a newline."""
    column, wrapped, overflow = 0, False, False
    for ch in raw.replace(b"\r\n", b"\n").decode(errors="replace"):
        if ch in "\r\n":
            wrapped |= overflow and ch == "\r"
            column, overflow = 0, False
            continue
        width = char_columns(ch)
        if column + width > columns:
            overflow, column = True, 0
        column += width
    return column, wrapped or overflow
