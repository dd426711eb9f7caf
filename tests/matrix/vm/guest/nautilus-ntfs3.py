#!/usr/bin/python3
"""The GNOME Files extension on the sample as the kernel's ntfs3 (or its
read-write ntfs, with DRIVER "ntfs") mounted it, run in the VM as the
desktop user:

    nautilus-ntfs3.py MOUNTPOINT EXTENSION VM_APPEARANCE [DRIVER]

MOUNTPOINT holds cirrova-sample's default volume through DRIVER (ntfs3 if
not given); cirrova-status is on PATH. For every entry cirrova-status -r
--json reports, all of them DRIVER's, the extension's command line
(EXTENSION PATH...) must print what VM_APPEARANCE (lib/state/appearance.h's
appearance() on DRIVER) gives for the state and pin cirrova-status reported; online-only files must say
they read as zeros with the zeros emblem, partial ones that they may; plain
entries their word and no emblem; an entry off the volume nothing. Prints "ok - ..." or
"FAIL - ..." for each check; exits 0 when all hold, 1 otherwise, 2 on a
wrong call.
"""

import json
import os
import subprocess
import sys
import time

PYTHON = "/usr/bin/python3"
ZEROS = "emblem-cirrova-zeros"
failed = False


def check(what, condition, detail=""):
    global failed
    print(("ok - " if condition else "FAIL - ") + what)
    if not condition:
        failed = True
        if detail:
            print("  " + detail.replace("\n", "\n  "))
    return condition


def lines_of(output):
    """{path: (text, emblems)} of TEXT<TAB>EMBLEMS<TAB>PATH lines."""
    table = {}
    for line in output.decode(errors="surrogateescape").splitlines():
        text, emblems, path = line.split("\t", 2)
        table[path] = (text, emblems)
    return table


def main(argv):
    if len(argv) not in (4, 5) or not os.path.isdir(argv[1]):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    mountpoint, extension, vm_appearance = argv[1:4]
    driver = argv[4] if len(argv) == 5 else "ntfs3"
    start = time.monotonic()
    os.chdir(mountpoint)
    status = subprocess.run(["cirrova-status", "-r", "--json", "."], capture_output=True)
    try:
        entries = json.loads(status.stdout)["entries"]
    except (ValueError, KeyError):
        entries = []
    check(f"cirrova-status --json reports {len(entries)} entries, all on {driver}",
          entries and all(e["driver"] == driver for e in entries))
    states = "".join(f"{e['state']}\t{e['pin'] or '-'}\t{e['path']}\n" for e in entries)
    expected = subprocess.run([vm_appearance, driver], input=states.encode(errors="surrogateescape"),
                              capture_output=True)
    if not check("vm_appearance reads every state and pin", expected.returncode == 0,
                 expected.stderr.decode(errors="replace")):
        return 1
    expected = lines_of(expected.stdout)
    paths = [e["path"] for e in entries]
    got = subprocess.run([PYTHON, extension, *paths], capture_output=True)
    check("the extension's command line reads every entry (exit 0)", got.returncode == 0,
          got.stderr.decode(errors="replace"))
    got = lines_of(got.stdout)
    wrong = [f"{p}: {got.get(p)} instead of {expected[p]}" for p in paths
             if got.get(p) != expected[p]]
    check(f"every entry ({len(paths)}) as appearance() gives for cirrova-status's state on "
          f"{driver}",
          not wrong, "\n".join(wrong[:20]))

    def of_state(state):
        return [e["path"] for e in entries if e["state"] == state]

    online, partial = of_state("online-only"), of_state("partial")
    plain = of_state("plain") + of_state("plain-dir")
    check(f"online-only files ({len(online)}) say they read as zeros, with its emblem",
          online and all(", reads as zeros" in got.get(p, ("", ""))[0] and
                         ZEROS in got.get(p, ("", ""))[1].split(",") for p in online))
    check(f"partial files ({len(partial)}) say they may read as zeros, with its emblem",
          partial and all(", may read as zeros" in got.get(p, ("", ""))[0] and
                          ZEROS in got.get(p, ("", ""))[1].split(",") for p in partial))
    check(f"plain entries ({len(plain)}) show their word and no emblem",
          plain and all(got.get(p) in (("plain", ""), ("plain-dir", "")) for p in plain))
    off = subprocess.run([PYTHON, extension, "/etc/hostname", "/"], capture_output=True)
    check("an entry off the volume shows nothing",
          off.returncode == 0 and off.stdout == b"\t\t/etc/hostname\n\t\t/\n",
          repr(off.stdout) + off.stderr.decode(errors="replace"))
    print(f"fact: the extension's check took {time.monotonic() - start:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
