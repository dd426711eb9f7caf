#!/usr/bin/env python3
"""cirrova-status on a sample volume mounted through a real driver.

Usage: status_test.py DRIVER STATUS SAMPLE PLUGIN [FAKE_STATFS DAMAGE_FOLDER
                                                   [ATTRIB_EIO NO_NAMES_FS]]
       status_test.py usage STATUS [FAKE_STATFS]

The volume is written by cirrova-sample and mounted by DRIVER (ntfs-3g or
lowntfs-3g) with the built PLUGIN inside a sandbox (scripts/sandbox): nothing
on the host changes. Every entry's state must be what the sample tool's
--list says it stands for; the list of local content must drive rsync and
tar to copy exactly that; paths off the volume are reported and do not stop
the walk. The README's recipes for moving a sync folder off Windows run as
written there: copies, the summary of what a list left out, a fetch with
rclone and a backup with tar; and hard links, -h and the progress line on a
pseudo-terminal. Exits 77 (skipped) without root or a usable /dev/fuse.

With "usage", only the command-line checks run; they need no mount. With
FAKE_STATFS (tests/tools/status/fake_statfs.c, built), a directory whose statfs
says the kernel's ntfs3 mounted it must be said to be one; on the mounted
volume, it makes the tool take the driver's mount for ntfs3's (the values
read are the driver's), which must be classified from the attributes alone,
with the warning that ntfs3 reads online-only files as zeros. With
DAMAGE_FOLDER (damage_folder.cpp, built), a folder gets the damage ntfs3's
mkdir does in a placeholder folder: it must be named, and the README's
mend must make it whole. With ATTRIB_EIO (attrib_eio.c, built), a directory
operand whose attributes cannot be read must be counted as a folder not
read; with NO_NAMES_FS (no_names_fs.cpp, built), a file system that answers
ENODATA for every attribute must be walked to the volume mounted below it.
The usage checks also cut the progress line to an 80-column terminal's
width with wide, combining and accented names.
"""

import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path[:0] = [os.path.join(ROOT, "scripts", "sandbox"),
                os.path.join(ROOT, "tests", "support")]
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import sandbox  # noqa: E402
from checks import check, failures  # noqa: E402
from command_line import check_kernel_driver, check_usage  # noqa: E402
from faults import (check_below_foreign, check_damaged_folder, check_on_ntfs3,  # noqa: E402
                    check_unreadable_operand)
from mounted import (check_copies, check_foreign, check_hard_links, check_human,  # noqa: E402
                     check_left_out, check_not_walked, check_states, check_without_plugin)
from progress import check_interrupt, check_progress, check_progress_widths  # noqa: E402
from recipes import (check_backup, check_copy_recipes, check_fetch,  # noqa: E402
                     check_newline_names)
from tree import add_extras, expected_entries, run  # noqa: E402


def check_moving_off_windows(status, mnt, work, entries):
    check_copy_recipes(status, mnt, work, entries)
    check_left_out(status, mnt, entries)
    check_not_walked(status, mnt)
    check_hard_links(status, mnt, entries)
    check_human(status, mnt, entries)
    check_progress(status, mnt, entries)
    check_fetch(status, mnt, work, entries)
    check_backup(status, mnt, work, entries)
    check_newline_names(status, mnt, work, entries)


def in_sandbox(work, driver, status, sample, fake_statfs=None, damage_folder=None,
               attrib_eio=None, no_names_fs=None):
    image, mnt = os.path.join(work, "sample.ntfs"), os.path.join(work, "mnt")
    os.mkdir(mnt)
    made = run([sample, image])
    assert made.returncode == 0, made.stdout + made.stderr
    entries = expected_entries(sample)

    mount = sandbox.Driver(driver, image, mnt, os.path.join(work, "driver.log"))
    try:
        mount.start()
        add_extras(mnt, entries)
        check_states(status, mnt, entries)
        if fake_statfs:
            check_on_ntfs3(status, mnt, entries, fake_statfs)
        check_copies(status, mnt, work, entries)
        check_foreign(status, mnt, work, entries)
        if attrib_eio:
            check_unreadable_operand(status, mnt, attrib_eio)
        check_moving_off_windows(status, mnt, work, entries)
        check_interrupt(status, mnt, work, mount.pid)
        check(mount.stop() == "", "the driver did not stop cleanly")
        log = mount.read_log()
        check("Cirrova plugin " in log, "the driver did not load the plugin")
        check("Error in Cirrova plugin call" not in log, f"plugin errors:\n{log}")
        if no_names_fs:
            check_below_foreign(status, driver, image, work, entries, no_names_fs)
        if damage_folder:
            check_damaged_folder(status, mount, image, work, damage_folder)

        # The same volume, with no plugin where the driver looks.
        os.remove(os.path.join(sandbox.plugin_dir(), sandbox.PLUGIN_NAME))
        mount.start()
        check_without_plugin(status, mnt)
    finally:
        check(mount.stop() == "", "the driver did not stop cleanly")


def main(argv):
    if len(argv) in (3, 4) and argv[1] == "usage":
        check_usage(argv[2])
        check_progress_widths(argv[2])
        if len(argv) == 4:
            check_kernel_driver(argv[2], argv[3])
    elif len(argv) in (5, 7, 9):
        driver, status, sample, plugin = argv[1:5]
        if not os.access(driver, os.X_OK):
            print(f"FAIL: there is no driver {driver} (Debian package ntfs-3g)", file=sys.stderr)
            return 1
        in_sandbox(sandbox.enter(plugin), driver, status, sample, *argv[5:])
    else:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    print(f"{len(failures)} failures" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
