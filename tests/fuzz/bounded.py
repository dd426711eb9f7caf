"""The fuzzers' steps in a child process, each image under a time limit.

A campaign hands one image at a time to a worker: a child process in a
session of its own (volume_fuzz.py worker) that reads requests, one JSON
line each, on its stdin, and answers on its stdout, telling before each
step which one it starts. An image that is not done within its limit is
stopped: the drivers it started are killed through the sandbox, then the
worker's process group (the worker, the workload, ntfsfix, the probe),
then anything left that runs or is mounted in the worker's directory. The
next image gets a new worker. So the campaign's own Python (mutations, parsing) is bounded in
time too, whatever an image holds.

Replies: "done" (the result), "error" (an exception in the fuzzer's own
code, with its traceback and step), "over" (not done within the limit, and
the step it was in), "died" (the worker ended without answering).
"""

import concurrent.futures
import gzip
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import traceback

import ntfs_records

SANDBOX_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                            "sandbox", "cirrova-sandbox")

# Steps that are the fuzzer's own Python: one that outlasts the image's
# limit is a defect of the fuzzer, as an exception in it is.
OWN_STEPS = ("start", "mutate", "parse", "twin")

_channel = None
_step = ""


def own_step(name):
    return name.split(" ")[0] in OWN_STEPS


def step(name):
    """Tells the campaign which step of the image the worker starts."""
    global _step
    _step = name
    if _channel:
        _channel.write(json.dumps({"step": name}) + "\n")
        _channel.flush()


def serve(handlers):
    """The worker's loop: each request on stdin to handlers[request["do"]],
    its result or its exception back. What else the worker's code prints
    goes to stderr, not into the answers."""
    global _channel
    _channel = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    for line in sys.stdin:
        request = json.loads(line)
        step("start")
        try:
            reply = {"result": handlers[request["do"]](request)}
        except Exception:  # the fuzzer's own fault: told to the campaign
            reply = {"error": traceback.format_exc(), "step": _step}
        _channel.write(json.dumps(reply) + "\n")
        _channel.flush()


class Reply:
    def __init__(self, kind, seconds, result=None, step="", error=""):
        self.kind, self.seconds, self.result = kind, seconds, result
        self.step, self.error = step, error


def mounts_under(directory):
    """Mount points below `directory`, deepest first."""
    prefix = os.path.realpath(directory) + "/"
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            # mountinfo writes space, tab, newline and backslash in octal.
            point = line.split()[4].encode().decode("unicode_escape").encode("latin-1").decode(
                errors="surrogateescape")
            if point.startswith(prefix):
                found.append(point)
    return sorted(found, key=len, reverse=True)


def _driver_states(directory):
    """The sandbox's state directories (MOUNTPOINT.driver) below
    `directory`, with the pid of each driver that still runs with such a
    mount point among its arguments (or None)."""
    prefix = os.path.realpath(directory) + "/"
    mounted = set(mounts_under(directory))
    found = []
    for top, dirs, _ in os.walk(os.path.realpath(directory)):
        # Never into a mount: its driver may be the one that hangs.
        dirs[:] = [name for name in dirs if os.path.join(top, name) not in mounted]
        for name in dirs:
            if not name.endswith(".driver"):
                continue
            state, pid = os.path.join(top, name), None
            try:
                with open(os.path.join(state, "pid")) as f:
                    number = int(f.read().strip() or 0)
                with open("/proc/%d/cmdline" % number, "rb") as f:
                    words = f.read().decode(errors="replace").split("\0")
                if number > 1 and any(w.startswith(prefix) for w in words):
                    pid = number
            except (OSError, ValueError):
                pass
            found.append((state, pid))
    return found


class Worker:
    """One worker process at a time for the images of one campaign slot,
    all of whose files and mounts lie in `directory`."""

    def __init__(self, argv, directory):
        self.argv, self.directory = argv, directory
        self.process = None
        os.makedirs(directory, exist_ok=True)

    def _start(self):
        self.stderr = open(os.path.join(self.directory, "worker.stderr"), "w+b")
        self.process = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.stderr, start_new_session=True)
        self.buffer = b""

    def call(self, request, limit):
        """Runs `request` in the worker, stopped after `limit` seconds."""
        if self.process is None:
            self._start()
        started = time.monotonic()
        deadline, current = started + limit, "start"
        try:
            self.process.stdin.write((json.dumps(request) + "\n").encode())
            self.process.stdin.flush()
        except BrokenPipeError:
            pass  # it died: the read below tells it
        while True:
            line = self._line(deadline)
            seconds = time.monotonic() - started
            if line is None:
                self.stop()
                return Reply("over", seconds, step=current)
            if not line:
                return Reply("died", seconds, step=current, error=self.stop())
            message = json.loads(line)
            if "error" in message:
                # What it left running or mounted goes with it.
                self.stop()
                return Reply("error", seconds, step=message["step"], error=message["error"])
            if "result" in message:
                return Reply("done", seconds, result=message["result"])
            current = message["step"]

    def _line(self, deadline):
        """The worker's next line; None past `deadline`, b"" once it ended."""
        while b"\n" not in self.buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            ready, _, _ = select.select([self.process.stdout], [], [], remaining)
            if not ready:
                return None
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                return b""
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def stop(self):
        """Ends the worker and all it started; what it said on stderr, and
        how it ended. The worker is stopped first, so that it starts
        nothing more; its drivers are killed through the sandbox, which
        waits for each and detaches its mount; then its process group is
        killed (the workload, ntfsfix, a probe, a mount helper). Whatever
        is left (a driver that did not die by the sandbox's hand) is killed
        by its pid, and its mount detached."""
        process, self.process = self.process, None
        if process is None:
            return ""
        try:
            os.kill(process.pid, signal.SIGSTOP)
        except ProcessLookupError:
            pass
        for state, pid in _driver_states(self.directory):
            if pid:
                subprocess.run([SANDBOX_TOOL, "kill", state[:-len(".driver")]], capture_output=True,
                               timeout=120)
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            status = "exit status %s" % process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = "still running 30 s after SIGKILL"
        states = _driver_states(self.directory)
        for _, pid in states:
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for point in mounts_under(self.directory):
            subprocess.run(["umount", "-l", point], capture_output=True, timeout=60)
        # Their watchers are gone: no exit status will come, and the
        # sandbox, at its end, would wait for one.
        for state, _ in states:
            shutil.rmtree(state, ignore_errors=True)
        process.stdin.close()
        process.stdout.close()
        self.stderr.seek(0)
        said = self.stderr.read()[-4000:].decode(errors="replace")
        self.stderr.close()
        return "%s; its stderr ends:\n%s" % (status, said)

    def close(self):
        if self.process is None:
            return
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
            self.process.stdout.close()
            self.stderr.close()
            self.process = None
        except subprocess.TimeoutExpired:
            self.stop()


def run_for(seconds, jobs, directory, argv, limit, request_of, on_reply, images=None):
    """Images through `jobs` workers until `seconds` have passed (or
    `images` were done): request_of(index, slot directory) makes each
    image's request, on_reply(index, request, reply) takes its reply (from
    the slot's thread). An image started before the deadline is stopped
    at its `limit`, so this ends at most `limit` seconds (and a stop's
    cleanup) after the deadline. Returns how long after the deadline."""
    deadline = time.monotonic() + seconds
    lock = threading.Lock()
    counter = iter(range(images if images is not None else 1 << 62))

    def slot(number):
        worker = Worker(argv, os.path.join(directory, "slot-%d" % number))
        try:
            while time.monotonic() < deadline:
                with lock:
                    index = next(counter, None)
                if index is None:
                    return
                request = request_of(index, worker.directory)
                on_reply(index, request, worker.call(request, limit))
        finally:
            worker.close()

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for f in [pool.submit(slot, n) for n in range(jobs)]:
            f.result()  # an exception of the campaign's own ends it
    return time.monotonic() - deadline


def image_step(request, mutate, rng_of, check, program):
    """In a worker: image `index` of `seed`, `base` mutated into `image` by
    mutate(image, targets, rng_of(seed, index)), then check(image) by
    `program` (the step's name), which gives (findings, a word for the
    outcome)."""
    shutil.copyfile(request["base"], request["image"])
    step("mutate")
    done = mutate(ntfs_records.Image(request["image"]), request["targets"],
                  rng_of(request["seed"], request["index"]))
    step(program)
    found, answer = check(request["image"])
    return {"done": done, "found": found, "answer": answer}


def replay_step(request, check, program):
    """In a worker: the kept image `kept`, unpacked into `image`, through
    check(image) by `program`."""
    with gzip.open(request["kept"], "rb") as f, open(request["image"], "wb") as out:
        shutil.copyfileobj(f, out)
    step(program)
    return {"found": check(request["image"])[0]}


def keep_image(finding_dir, image, name, found, replay_command):
    """Keeps `image` gzipped as NAME.img.gz in `finding_dir`, with NAME.txt
    giving the command that replays it and what was found."""
    os.makedirs(finding_dir, exist_ok=True)
    kept = os.path.join(finding_dir, name + ".img.gz")
    with open(image, "rb") as f, gzip.open(kept, "wb", compresslevel=9) as out:
        shutil.copyfileobj(f, out)
    with open(os.path.join(finding_dir, name + ".txt"), "w") as f:
        f.write("replay: %s %s\n\n" % (replay_command, kept))
        for text in found:
            f.write(text + "\n\n")
    return kept


def image_campaign(fuzzer, worker_argv, samples, counted, scratch, seconds, seed, jobs, limit,
                   finding_dir, replay_command, log, keep_error):
    """Mutated images of `samples` through one program for `seconds`, each
    in a worker (worker_argv) asked to do "FUZZER-image" and stopped after
    `limit`. `samples` is what the worker's "FUZZER-samples" gave: "samples"
    (paths), "targets" (what the mutations aim at, one per sample) and
    "counted" (a number per sample, of what `counted` names). An image's
    result holds "done" (its mutations), "found" (findings) and "answer" (a
    word for its outcome, tallied). keep_error(...) keeps an error of the
    fuzzer's own. Returns (findings, hangs, fuzzer errors)."""
    paths = samples["samples"]
    log("%s fuzz: seed %d, %d jobs, %d s, samples: %s" % (fuzzer, seed, jobs, seconds, ", ".join(
        "%s (%d %s)" % (os.path.basename(p), n, counted)
        for p, n in zip(paths, samples["counted"]))))
    started = time.monotonic()
    lock = threading.Lock()
    counts = {"images": 0, "findings": 0, "hangs": 0, "errors": 0, "answers": {}}

    def request_of(index, directory):
        n = base_of(seed, index, len(paths))
        return {"do": fuzzer + "-image", "seed": seed, "index": index, "base": paths[n],
                "targets": samples["targets"][n],
                "image": os.path.join(directory, fuzzer + "-image.img")}

    def on_reply(index, request, reply):
        name = "%s-seed-%d-image-%d" % (fuzzer, seed, index)
        base = os.path.basename(request["base"])
        with lock:
            counts["images"] += 1
            if reply.kind in ("error", "died") or (reply.kind == "over" and own_step(reply.step)):
                counts["errors"] += 1
                keep_error(name, request, reply)
                return
            if reply.kind == "over":
                counts["hangs"] += 1
                text = "not done within its limit of %d s, stopped in step '%s'" % (
                    limit, reply.step)
                kept = keep_image(finding_dir, request["image"], name, ["hang: " + text],
                                  replay_command)
                log("HANG image %d (%s): %s\n  kept: %s" % (index, base, text, kept))
                return
            result = reply.result
            answers = counts["answers"]
            answers[result["answer"]] = answers.get(result["answer"], 0) + 1
            if not result["found"]:
                return
            counts["findings"] += 1
            kept = keep_image(finding_dir, request["image"], name, result["found"],
                              replay_command)
            log("FINDING image %d (%s): %s\n  kept: %s" % (
                index, base, "; ".join(result["done"]), kept))
            for text in result["found"]:
                log("  " + text[:2000])

    late = run_for(seconds, jobs, os.path.join(scratch, fuzzer), worker_argv, limit, request_of,
                   on_reply)
    elapsed = time.monotonic() - started
    log("%s fuzz: %d images, %d findings, %d hangs, %d fuzzer errors in %.0f s (ended %.1f s "
        "after its deadline; an image's limit is %d s): %.1f images/s" % (
            fuzzer, counts["images"], counts["findings"], counts["hangs"], counts["errors"],
            elapsed, max(late, 0), limit, counts["images"] / elapsed if elapsed else 0))
    for answer, count in sorted(counts["answers"].items(), key=lambda a: -a[1])[:12]:
        log("  %6d  %s" % (count, answer))
    return counts["findings"], counts["hangs"], counts["errors"]


def base_of(seed, index, count):
    """Which of `count` bases image `index` of `seed` starts from."""
    return random.Random(seed * 1000003 + index).randrange(count)
