#!/usr/bin/env python3
"""cirrova-status on a sample volume mounted through a real driver, one
check at a time.

Usage: status_test.py --names usage|mounted
       status_test.py [--fake-statfs SO] usage STATUS [CHECK...]
       status_test.py [--fake-statfs SO] [--damage-folder EXE] [--attrib-eio SO]
                      [--no-names-fs EXE] DRIVER STATUS SAMPLE PLUGIN [CHECK...]

--names prints the names of the checks of one kind, one a line: ctest
makes a test of each. The others run the CHECKs named, or all of that kind,
and say of each whether it passed.

With "usage", the command-line checks run; they need no mount and no root.
Otherwise each check has a sample volume of its own, written by
cirrova-sample and mounted by DRIVER (ntfs-3g or lowntfs-3g) with the built
PLUGIN inside a sandbox (scripts/sandbox): nothing on the host changes. The
names the sample tool cannot write are added through the driver first, and
the driver must stop cleanly after the check, having loaded the plugin and
logged no error from it. Every entry's state must be what the sample tool's
--list says it stands for; the list of local content must drive rsync and
tar to copy exactly that; paths off the volume are reported and do not stop
the walk. The README's recipes for moving a sync folder off Windows run as
written there: copies, the summary of what a list left out, a fetch with
rclone and a backup with tar; and hard links, -h and the progress line on a
pseudo-terminal. Exits 77 (skipped) without root or a usable /dev/fuse.

With FAKE_STATFS (tests/tools/status/fake_statfs.c, built), a directory
whose statfs says the kernel's ntfs3 mounted it must be said to be one, and
one of the "ntfs" type without attributes the old read-only driver's; on
the mounted volume, it makes the tool take the driver's mount for ntfs3's,
and for the read-write ntfs driver's (the values read are the driver's),
which must be classified from the attributes alone, with the warning that
the driver reads online-only files as zeros. With DAMAGE_FOLDER (damage_folder.cpp, built), a folder gets the
damage ntfs3's mkdir does in a placeholder folder: it must be named, and
the README's mend must make it whole. With ATTRIB_EIO (attrib_eio.c,
built), a directory operand whose attributes cannot be read must be counted
as a folder not read; with NO_NAMES_FS (no_names_fs.cpp, built), a file
system that answers ENODATA for every attribute must be walked to the
volume mounted below it. The usage checks also cut the progress line to an
80-column terminal's width with wide, combining and accented names. A
check whose helper is not given is skipped; when all that were asked for
are, the exit status is 77.
"""

import argparse
import os
import shutil
import sys
import traceback

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path[:0] = [os.path.join(ROOT, "scripts", "sandbox"),
                os.path.join(ROOT, "tests", "support")]
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import sandbox  # noqa: E402
from checks import check, failures, verdict  # noqa: E402
from command_line import (check_help_states, check_kernel_driver, check_missing_path,  # noqa: E402
                          check_options_described, check_version, check_wrong_options)
from faults import (check_below_foreign, check_damaged_folder, check_on_ntfs,  # noqa: E402
                    check_on_ntfs3, check_unreadable_operand, check_with_data)
from mounted import (check_copies, check_foreign, check_hard_links, check_human,  # noqa: E402
                     check_left_out, check_not_walked, check_states, check_without_plugin)
from progress import check_interrupt, check_progress, check_progress_widths  # noqa: E402
from recipes import (check_backup, check_copy_recipes, check_fetch,  # noqa: E402
                     check_newline_names)
from tree import add_extras, expected_entries  # noqa: E402


class Check:
    """One check: what runs it, given a Setup; the helper it needs (an
    option's name), if any; and, for one on the sample volume, whether the
    driver is stopped before it runs."""

    def __init__(self, run, needs=None, unmounted=False):
        self.run, self.needs, self.unmounted = run, needs, unmounted


def without_plugin(setup):
    """The same volume, with no plugin where the driver looks; the plugin
    is put back after."""
    installed = os.path.join(sandbox.plugin_dir(), sandbox.PLUGIN_NAME)
    os.remove(installed)
    try:
        setup.mount.start()
        check_without_plugin(setup.status, setup.mnt)
    finally:
        check(setup.mount.stop() == "", "no plugin: the driver did not stop cleanly")
        shutil.copy(setup.plugin, installed)


# The command-line checks, which need no mount.
USAGE = {
    "wrong_options": Check(lambda s: check_wrong_options(s.status)),
    "help_states": Check(lambda s: check_help_states(s.status)),
    "version": Check(lambda s: check_version(s.status)),
    "options_described": Check(lambda s: check_options_described(s.status)),
    "missing_path": Check(lambda s: check_missing_path(s.status)),
    "progress_widths": Check(lambda s: check_progress_widths(s.status)),
    "kernel_driver": Check(lambda s: check_kernel_driver(s.status, s.fake_statfs), "fake_statfs"),
}

# The checks on the sample volume, in the order a run of all takes them.
MOUNTED = {
    "states": Check(lambda s: check_states(s.status, s.mnt, s.entries)),
    "on_ntfs3": Check(lambda s: check_on_ntfs3(s.status, s.mnt, s.entries, s.fake_statfs),
                      "fake_statfs"),
    "on_ntfs": Check(lambda s: check_on_ntfs(s.status, s.mnt, s.entries, s.fake_statfs),
                     "fake_statfs"),
    "with_data": Check(lambda s: check_with_data(s.status, s.mnt)),
    "copies": Check(lambda s: check_copies(s.status, s.mnt, s.work, s.entries)),
    "foreign": Check(lambda s: check_foreign(s.status, s.mnt, s.work, s.entries)),
    "unreadable_operand": Check(lambda s: check_unreadable_operand(s.status, s.mnt, s.attrib_eio),
                                "attrib_eio"),
    # Moving a sync folder off Windows.
    "copy_recipes": Check(lambda s: check_copy_recipes(s.status, s.mnt, s.work, s.entries)),
    "left_out": Check(lambda s: check_left_out(s.status, s.mnt, s.entries)),
    "not_walked": Check(lambda s: check_not_walked(s.status, s.mnt)),
    "hard_links": Check(lambda s: check_hard_links(s.status, s.mnt, s.entries)),
    "human": Check(lambda s: check_human(s.status, s.mnt, s.entries)),
    "progress": Check(lambda s: check_progress(s.status, s.mnt, s.entries)),
    "fetch": Check(lambda s: check_fetch(s.status, s.mnt, s.work, s.entries)),
    "backup": Check(lambda s: check_backup(s.status, s.mnt, s.work, s.entries)),
    "newline_names": Check(lambda s: check_newline_names(s.status, s.mnt, s.work, s.entries)),
    "interrupt": Check(lambda s: check_interrupt(s.status, s.mnt, s.work, s.mount.pid)),
    # With the volume's driver stopped: they mount it themselves.
    "below_foreign": Check(lambda s: check_below_foreign(s.status, s.driver, s.image, s.work,
                                                         s.entries, s.no_names_fs),
                           "no_names_fs", unmounted=True),
    "damaged_folder": Check(lambda s: check_damaged_folder(s.status, s.mount, s.image, s.work,
                                                           s.damage_folder),
                            "damage_folder", unmounted=True),
    "without_plugin": Check(without_plugin, unmounted=True),
}


class Setup:
    """What a check is given: the command line's tools and helpers and, on
    the sample volume, its image, mount point, driver (a sandbox.Driver),
    scratch directory and expected entries ({path: (state, pin, size)})."""

    def __init__(self, options, status, driver=None, sample=None, plugin=None):
        self.status, self.driver, self.sample, self.plugin = status, driver, sample, plugin
        self.fake_statfs, self.damage_folder = options.fake_statfs, options.damage_folder
        self.attrib_eio, self.no_names_fs = options.attrib_eio, options.no_names_fs


def stop_loaded(mount):
    """Stops the driver, which must have loaded the plugin and logged no
    error from it."""
    check(mount.stop() == "", "the driver did not stop cleanly")
    log = mount.read_log()
    check("Cirrova plugin " in log, "the driver did not load the plugin")
    check("Error in Cirrova plugin call" not in log, f"plugin errors:\n{log}")


def on_sample(setup, scratch, name, one):
    """Runs the check `one` on a sample volume of its own, in a directory
    of `scratch` named after it."""
    work = os.path.join(scratch, name)
    os.mkdir(work)
    image, mnt = sandbox.sample_volume(work, setup.sample)
    setup.work, setup.image, setup.mnt = work, image, mnt
    setup.entries = expected_entries(setup.sample)
    setup.mount = sandbox.Driver(setup.driver, image, mnt, os.path.join(work, "driver.log"))
    try:
        setup.mount.start()
        add_extras(mnt, setup.entries)
        if not one.unmounted:
            one.run(setup)
        stop_loaded(setup.mount)
        if one.unmounted:
            one.run(setup)
    finally:
        check(setup.mount.stop() == "", "the driver did not stop cleanly")
    os.remove(image)  # the scratch directory is a small tmpfs


def run_checks(chosen, attempt):
    """Runs each of `chosen` ({name: Check}) by `attempt(name, check)`,
    saying of each whether it passed; an exception fails it."""
    for name, one in chosen.items():
        print(f"--- {name}", flush=True)
        before = len(failures)
        try:
            attempt(name, one)
        except Exception as e:  # any error is the check's failure
            traceback.print_exc()
            check(False, f"{name}: {type(e).__name__}: {e}")
        failed = len(failures) - before
        print(f"FAIL {name}: {failed} failures" if failed else f"PASS {name}", flush=True)


def choose(kind, names, setup):
    """{name: Check} of `kind` (USAGE or MOUNTED) to run: those named (all
    if none), less those whose helper was not given, which are said to be
    skipped; None if a name is not one of them."""
    if any(n not in kind for n in names):
        print(f"unknown checks: {[n for n in names if n not in kind]}; there are: "
              f"{', '.join(kind)}", file=sys.stderr)
        return None
    chosen = {}
    for name in names or kind:
        needs = kind[name].needs
        if needs and not getattr(setup, needs):
            print(f"SKIP {name}: it needs --{needs.replace('_', '-')}")
        else:
            chosen[name] = kind[name]
    return chosen


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1].removeprefix("Usage: "))
    parser.add_argument("--names", choices=("usage", "mounted"))
    for helper in ("--fake-statfs", "--damage-folder", "--attrib-eio", "--no-names-fs"):
        parser.add_argument(helper)
    parser.add_argument("operands", nargs="*")
    options = parser.parse_intermixed_args(argv[1:])
    operands = options.operands

    if options.names:
        print("\n".join(USAGE if options.names == "usage" else MOUNTED))
        return 0
    if len(operands) >= 2 and operands[0] == "usage":
        setup = Setup(options, operands[1])
        chosen = choose(USAGE, operands[2:], setup)
        if chosen is None:
            return 2
        if not chosen:
            return 77
        run_checks(chosen, lambda name, one: one.run(setup))
    elif len(operands) >= 4:
        driver, status, sample, plugin = operands[:4]
        setup = Setup(options, status, driver, sample, plugin)
        chosen = choose(MOUNTED, operands[4:], setup)
        if chosen is None:
            return 2
        if not chosen:
            return 77
        if not os.access(driver, os.X_OK):
            print(f"FAIL: there is no driver {driver} (Debian package ntfs-3g)", file=sys.stderr)
            return 1
        scratch = sandbox.enter(plugin)
        run_checks(chosen, lambda name, one: on_sample(setup, scratch, name, one))
    else:
        parser.print_usage(sys.stderr)
        return 2
    return verdict()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
