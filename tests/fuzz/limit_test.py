#!/usr/bin/env python3
"""The fuzzers' time limit on one image, on real hangs: kept images
replayed through the real drivers, each driver stopped (SIGSTOP) once it
has mounted, as a deadlocked driver would be, so that the workload waits on
it for good. Each image must be stopped at its limit, in the workload, and
reported as a hang; the replay must go on to the next image, end, and
leave nothing mounted or running (which it reports as an error of its own).

Usage: limit_test.py PLUGIN IMAGE.img.gz...   (exit 77 without root or /dev/fuse)
"""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# Far more than an image takes to be copied, checked and mounted, and less
# than the workload's own timeout, so the image's limit is what stops it.
LIMIT = 20


def main():
    plugin, images = sys.argv[1], sys.argv[2:]
    done = subprocess.run([sys.executable, os.path.join(HERE, "volume_fuzz.py"), "replay",
                           "--plugin", plugin, "--image-seconds", str(LIMIT), "--stop-driver",
                           *images], capture_output=True, text=True)
    print(done.stdout + done.stderr)
    if done.returncode == 77:
        return 77
    failures = []
    if done.returncode != 1:
        failures.append("exit status %d, not 1 (hangs found)" % done.returncode)
    if "FUZZER ERROR" in done.stdout:
        failures.append("the replay reported an error of its own")
    for image in images:
        name = re.escape(os.path.basename(image))
        hang = r"^%s: FINDING\n  hang: not done within its limit of %d s, stopped in step " \
               r"'workload ntfs-3g'$" % (name, LIMIT)
        if not re.search(hang, done.stdout, re.M):
            failures.append("%s: not reported as stopped at its limit in the workload" % image)
    if "0 passed, %d failed" % len(images) not in done.stdout:
        failures.append("the replay did not go through every image")
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
