#!/usr/bin/env python3
"""scripts/build_jobs.py <build folder> <kB a job> [targets...]: runs ninja there with as many
jobs as the cores and the free memory allow, and raises the count while the build runs.

A build started while another one ends sees little memory free and would keep one job to its
end. Ninja takes no new job count while it runs, so this one stops it and starts it again with
more: it reads the memory every few seconds, and once the build may use more jobs (the memory
free plus what its own processes hold, a job's share each, never more than the cores) and the
steps left gain more than the running ones lose, it stops ninja right after a step ends and
starts it again; ninja goes on where it stopped, and redoes the steps it broke off. The count
is raised at most once a minute and never lowered. Prints one line each time the count is set.
A signal to this process stops ninja as Ctrl-C would, and so does this process's end.
"""

import argparse
import ctypes
import os
import re
import selectors
import signal
import subprocess
import sys
import time

STATUS = re.compile(rb"^\[(\d+)/(\d+)\] ")
INTERRUPTED = b"ninja: build stopped: interrupted by user."


def mem_available_kb(meminfo):
    """MemAvailable of /proc/meminfo's text, in kB."""
    for line in meminfo.splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1])
    raise ValueError("no MemAvailable in the memory figures")


def descendants(root, proc="/proc"):
    """Process `root` and all its descendants, as /proc lists them now."""
    children = {}
    for entry in os.listdir(proc):
        if not entry.isdigit():
            continue
        try:
            with open(os.path.join(proc, entry, "stat")) as f:
                # The name in parentheses may hold spaces and parentheses of its own.
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def build_memory_kb(root, proc="/proc"):
    """The anonymous memory (kB) held by process `root` and all its descendants: the compilers'
    heaps, what the build itself takes from what is free."""
    total = 0
    for pid in descendants(root, proc):
        try:
            with open(os.path.join(proc, str(pid), "status")) as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total


try:
    PRCTL = ctypes.CDLL(None, use_errno=True).prctl  # (Linux)
except (OSError, AttributeError):
    PRCTL = None


def become_subreaper():
    """Makes the processes this one's children leave behind its own, so that it can wait for
    them."""
    if PRCTL:
        PRCTL(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def stop_with_parent(parent):
    """Run in ninja before it starts: ninja is stopped, as by Ctrl-C, when its parent ends,
    killed or failing, instead of building on with no one reading its output."""
    if PRCTL:
        PRCTL(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:  # (it ended before the request was in place)
            os.kill(os.getpid(), signal.SIGTERM)


def wait_orphans(bound=30.0):
    """Waits (a while at most) for what a stopped ninja left running: it waits for the shells it
    started, not for the compilers under them, which must not write a step's output once the
    step runs anew."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            time.sleep(0.02)


def jobs_allowed(available_kb, build_kb, per_job_kb, cores):
    """The jobs the memory allows the build (what is free and what it holds, a job's share
    each), at least one and at most one a core."""
    return max(1, min(cores, (available_kb + build_kb) // per_job_kb))


def worth_restart(jobs, allowed, finished, total):
    """Whether stopping ninja right after a step ends, to go on with `allowed` jobs instead of
    `jobs`, gains more than it loses: the other running steps, about half done on average, are
    redone, while each step left runs in a share of the time."""
    left = total - finished
    return allowed > jobs and left > jobs and left * (allowed - jobs) > jobs * (jobs - 1) // 2


def ninja_program(build):
    """The ninja the build folder was configured with."""
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_MAKE_PROGRAM:"):
                return line.split("=", 1)[1].strip()
    return "ninja"


def say(text):
    sys.stdout.write("scripts/build: " + text + "\n")
    sys.stdout.flush()


def gigabytes(kb):
    return f"{kb / 1048576:.1f} GB"


def run(build, per_job_kb, targets, meminfo="/proc/meminfo", poll=5.0, spacing=60.0, cores=None):
    cores = cores or len(os.sched_getaffinity(0))
    driver = os.getpid()
    become_subreaper()

    def available():
        with open(meminfo) as f:
            return mem_available_kb(f.read())

    def allowed_now(pid):
        try:
            return jobs_allowed(available(), build_memory_kb(pid), per_job_kb, cores)
        except (OSError, ValueError):
            return 1

    free = available()
    jobs = jobs_allowed(free, 0, per_job_kb, cores)
    say(f"{jobs} job{'s' if jobs > 1 else ''} ({gigabytes(free)} of memory free, "
        f"{gigabytes(per_job_kb)} a job, {cores} cores)")
    stop_signal = None
    ninja = None

    def on_signal(signum, _frame):
        # Passed on at once: a signal sent to this process alone (not to the terminal's group)
        # would otherwise wait for ninja's next line.
        nonlocal stop_signal
        stop_signal = signum
        if ninja is not None and ninja.returncode is None:
            ninja.send_signal(signal.SIGTERM)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    command = [ninja_program(build), "-C", build]
    env = dict(os.environ, NINJA_STATUS="[%f/%t] ")
    out = sys.stdout.buffer
    while True:
        ninja = subprocess.Popen(command + ["-j", str(jobs)] + targets, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 preexec_fn=lambda: stop_with_parent(driver))
        started = time.monotonic()
        raise_to = None  # the count to go on with once a step ends
        restarting = False
        interrupted = False
        finished, total = 0, 0
        pending = b""
        forwarded = False
        with selectors.DefaultSelector() as selector:
            selector.register(ninja.stdout, selectors.EVENT_READ)
            next_look = started + poll
            while True:
                if stop_signal is not None and not forwarded:
                    forwarded = True
                    ninja.send_signal(signal.SIGTERM)
                events = selector.select(timeout=max(0.0, next_look - time.monotonic()))
                if events:
                    chunk = os.read(ninja.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    pending += chunk
                    *lines, pending = pending.split(b"\n")
                    for line in lines:
                        if restarting and line == INTERRUPTED:
                            interrupted = True
                            continue
                        out.write(line + b"\n")
                        status = STATUS.match(line)
                        if status:
                            finished, total = int(status.group(1)), int(status.group(2))
                            if raise_to and not restarting and stop_signal is None:
                                # Memory may have gone since: what it allows now, if still more.
                                raise_to = min(raise_to, allowed_now(ninja.pid))
                                if worth_restart(jobs, raise_to, finished, total):
                                    restarting = True
                                    ninja.send_signal(signal.SIGTERM)
                                else:
                                    raise_to = None
                    out.flush()
                now = time.monotonic()
                if now >= next_look:
                    next_look = now + poll
                    if raise_to is None and now - started >= spacing and stop_signal is None:
                        allowed = allowed_now(ninja.pid)
                        if worth_restart(jobs, allowed, finished, total):
                            raise_to = allowed
        if pending:
            out.write(pending)
            out.flush()
        code = ninja.wait()
        # (a step that failed as ninja was being stopped ends the build as it would have)
        if restarting and interrupted and stop_signal is None:
            wait_orphans()
            if stop_signal is not None:
                return 128 + stop_signal
            jobs = raise_to
            say(f"{jobs} jobs from here ({gigabytes(available())} of memory free)")
            continue
        if stop_signal is not None:
            return 128 + stop_signal
        return code


def main():
    parser = argparse.ArgumentParser(description="Runs ninja with jobs that follow the memory.")
    parser.add_argument("build")
    parser.add_argument("per_job_kb", type=int)
    parser.add_argument("targets", nargs="*")
    # For the tests: another memory figure file, shorter waits, and more cores than they pin it
    # to.
    parser.add_argument("--meminfo", default="/proc/meminfo")
    parser.add_argument("--poll", type=float, default=5.0)
    parser.add_argument("--spacing", type=float, default=60.0)
    parser.add_argument("--cores", type=int)
    args = parser.parse_args()
    return run(args.build, args.per_job_kb, args.targets, args.meminfo, args.poll, args.spacing, args.cores)


if __name__ == "__main__":
    sys.exit(main())
