"""The sandbox (sandbox.sh) for the Python suites, through its command line.

enter() runs the calling script again inside a new sandbox; Driver starts and
stops a driver there, attach() puts an image on a loop device, and with a
desktop's services (udisks) in the sandbox a file manager's mount can be
made as its user does.
"""

import os
import subprocess
import sys

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cirrova-sandbox")
PLUGIN_NAME = "ntfs-plugin-9000001a.so"


def enter(plugin, scratch_mib=256, desktop_uid=None):
    """Returns the scratch directory of the sandbox this script runs in. Run
    outside one, the script runs again inside a new one with `plugin` in the
    driver's plugin directory, with the same arguments; where there can be
    none (not root, no /dev/fuse), it exits 77. With `desktop_uid`, the
    sandbox runs what a desktop has, udisks for that user among it."""
    if not os.environ.get("CIRROVA_SANDBOX"):
        desktop = ["--desktop", str(desktop_uid)] if desktop_uid is not None else []
        os.execv(TOOL, [TOOL, "run", "--plugin", plugin, "--scratch-mib", str(scratch_mib),
                        *desktop, "--", sys.executable, *sys.argv])
    return os.environ["CIRROVA_SANDBOX"]


def sample_volume(work, sample):
    """Writes the sample volume with the tool `sample` into the scratch
    directory `work`, and makes a mount point beside it: (image, mnt)."""
    image = os.path.join(work, "sample.ntfs")
    subprocess.run([sample, image], capture_output=True, check=True)
    mnt = os.path.join(work, "mnt")
    os.mkdir(mnt)
    return image, mnt


def udisks_missing():
    """Why udisks does not run in this sandbox, or "" when it does."""
    if os.environ.get("CIRROVA_UDISKS"):
        return ""
    return os.environ.get("CIRROVA_UDISKS_MISSING", "the sandbox runs no desktop")


def plugin_dir():
    """The driver's plugin directory, which holds the plugin inside the sandbox."""
    return os.environ["CIRROVA_PLUGIN_DIR"]


class Driver:
    """A driver on an image, started in the foreground and stopped by the sandbox."""

    def __init__(self, driver, image, mnt, log, options=""):
        self.driver, self.image, self.mnt, self.log = driver, image, mnt, log
        self.options = options
        self.running = False

    def start(self):
        options = "no_detach" + ("," + self.options if self.options else "")
        started = subprocess.run([TOOL, "mount", self.mnt, self.log, self.driver, "-o", options,
                                  self.image, self.mnt], capture_output=True)
        if started.returncode != 0:
            raise RuntimeError(started.stderr.decode(errors="replace"))
        self.pid = int(started.stdout)
        self.running = True

    def stop(self, command=()):
        """Unmounts, with `command` in place of umount if given, and waits
        for the driver; what went wrong, or ""."""
        if not self.running:
            return ""
        self.running = False
        stopped = subprocess.run([TOOL, "unmount", self.mnt, *command], capture_output=True)
        return stopped.stderr.decode(errors="replace") if stopped.returncode else ""

    def read_log(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")


def unmount(mnt, command=()):
    """Unmounts a volume whose driver mount(8) or udisks started, with
    `command` in place of umount if given, and waits for the driver to exit;
    what went wrong, or ""."""
    stopped = subprocess.run([TOOL, "unmount", mnt, *command], capture_output=True)
    return stopped.stderr.decode(errors="replace") if stopped.returncode else ""


def attach(image):
    """Puts `image`, a file in the sandbox, on a loop device; its name. The
    device is detached when the sandbox ends, if not before."""
    attached = subprocess.run([TOOL, "attach", image], capture_output=True)
    if attached.returncode != 0:
        raise RuntimeError(attached.stderr.decode(errors="replace"))
    return attached.stdout.decode().strip()


def detach(device):
    """Detaches a loop device attach() gave; what went wrong, or ""."""
    detached = subprocess.run([TOOL, "detach", device], capture_output=True)
    return detached.stderr.decode(errors="replace") if detached.returncode else ""
