#!/usr/bin/env python3
"""The job count of scripts/build_jobs.py: what the memory figures allow, what the build's own
processes hold, when a raise is worth a restart, and a real ninja build raised while it runs, by
memory freed or by memory its own steps hold, past compilers that outlive their stopped steps,
and stopped at once by a signal."""

import os
import pathlib
import signal
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import build_jobs  # noqa: E402

GB = 1048576  # kB
MEMINFO = """MemTotal:       24576000 kB
MemFree:         1200000 kB
MemAvailable:    {available} kB
Buffers:           12000 kB
"""


class JobCount(unittest.TestCase):
    def test_memory_available_is_read_from_the_figures(self):
        self.assertEqual(build_jobs.mem_available_kb(MEMINFO.format(available=4718592)), 4718592)
        with self.assertRaises(ValueError):
            build_jobs.mem_available_kb("MemTotal: 100 kB\nMemFree: 50 kB\n")

    def test_jobs_follow_the_memory_within_the_cores(self):
        cases = [
            # (free, held by the build, a job's share, cores, jobs)
            (4.5 * GB, 0, 3 * GB, 2, 1),     # a busy start: one job
            (21.7 * GB, 0, 3 * GB, 2, 2),    # memory for seven, two cores
            (21.7 * GB, 0, 3 * GB, 15, 7),
            (0.5 * GB, 0, 3 * GB, 15, 1),    # never none
            (4 * GB, 2.5 * GB, 3 * GB, 15, 2),  # what its own compilers hold is the build's
            (1 * GB, 5.5 * GB, 1.5 * GB, 15, 4),
            (60 * GB, 0, 1.5 * GB, 8, 8),
        ]
        for free, held, share, cores, jobs in cases:
            with self.subTest(free=free, held=held, share=share, cores=cores):
                self.assertEqual(build_jobs.jobs_allowed(int(free), int(held), int(share), cores), jobs)

    def test_a_raise_restarts_only_when_the_steps_left_gain_more_than_the_running_ones_lose(self):
        cases = [
            # (jobs, allowed, finished, total, restart)
            (1, 2, 10, 500, True),    # one job: nothing running is lost
            (1, 1, 10, 500, False),   # no raise
            (4, 3, 10, 500, False),   # never lower
            (1, 7, 0, 0, False),      # no step ended yet: nothing known of what is left
            (2, 4, 498, 500, False),  # no more steps left than running
            (6, 7, 490, 500, False),  # 10 steps gain one job; 6 running lose about 15 halves
            (6, 7, 400, 500, True),
            (4, 8, 480, 500, True),
        ]
        for jobs, allowed, finished, total, restart in cases:
            with self.subTest(jobs=jobs, allowed=allowed, finished=finished, total=total):
                self.assertEqual(build_jobs.worth_restart(jobs, allowed, finished, total), restart)


class BuildMemory(unittest.TestCase):
    def setUp(self):
        self.proc = pathlib.Path(tempfile.mkdtemp(prefix="build-jobs-proc."))

    def tearDown(self):
        shutil.rmtree(self.proc)

    def process(self, pid, ppid, name, anon_kb):
        folder = self.proc / str(pid)
        folder.mkdir()
        (folder / "stat").write_text(f"{pid} ({name}) S {ppid} {pid} {pid} 0 -1 4194560 0 0\n")
        (folder / "status").write_text(f"Name:\t{name}\nVmRSS:\t{anon_kb + 9000} kB\n"
                                       f"RssAnon:\t{anon_kb} kB\nRssFile:\t9000 kB\n")

    def test_the_build_holds_the_anonymous_memory_of_its_descendants_only(self):
        self.process(1, 0, "init", 5000)
        self.process(100, 1, "ninja", 10000)
        self.process(101, 100, "sh", 1000)
        self.process(102, 101, "cc1plus", 2000000)
        self.process(103, 100, "odd ) (name", 300000)  # a name with a parenthesis and a space
        self.process(104, 103, "ld", 400000)
        self.process(200, 1, "cc1plus", 2500000)  # another build's compiler
        (self.proc / "self").mkdir()
        (self.proc / "meminfo").write_text(MEMINFO.format(available=1))
        self.assertEqual(build_jobs.build_memory_kb(100, str(self.proc)),
                         10000 + 1000 + 2000000 + 300000 + 400000)
        self.assertEqual(build_jobs.build_memory_kb(104, str(self.proc)), 400000)

    def test_a_process_that_ended_meanwhile_is_left_out(self):
        self.process(100, 1, "ninja", 10000)
        (self.proc / "101").mkdir()  # listed, but gone before its figures were read
        self.assertEqual(build_jobs.build_memory_kb(100, str(self.proc)), 10000)


# A process that holds some anonymous memory (and maps a file if given one, pages that are not
# the build's to count), starts a process of its own kind with the arguments left if any, prints
# its pid and those of its descendants, and ends when its standard input closes (and so do they).
HOLDER = """
import mmap, subprocess, sys, os
anon_mb, file_path, rest = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
held = b"\\x01" * (anon_mb << 20)
if file_path != "-":
    with open(file_path, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
    sum(mapped[at] for at in range(0, len(mapped), 4096))
pids = str(os.getpid())
if rest:
    child = subprocess.Popen([sys.executable, __file__] + rest, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    pids += " " + child.stdout.readline().strip()
print(pids, flush=True)
sys.stdin.read()
"""


class RealBuildMemory(unittest.TestCase):
    """The count on the real /proc: a process tree holding known amounts of anonymous memory and
    a mapped file, beside a process outside it that holds more."""

    MB = 1024  # kB

    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="build-jobs-memory."))
        (self.scratch / "holder.py").write_text(HOLDER)
        self.holders = []

    def tearDown(self):
        for holder in self.holders:
            holder.stdin.close()
            holder.wait(timeout=60)
            holder.stdout.close()
        shutil.rmtree(self.scratch)

    def hold(self, *arguments):
        holder = subprocess.Popen([sys.executable, "-B", str(self.scratch / "holder.py")] + [str(a) for a in arguments],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.holders.append(holder)
        return [int(pid) for pid in holder.stdout.readline().split()]

    def test_the_build_holds_the_anonymous_memory_of_its_real_descendants(self):
        mapped = self.scratch / "mapped"
        with open(mapped, "wb") as f:
            f.write(b"\x02" * (64 << 20))
        root, child = self.hold(48, mapped, 96, "-")
        self.hold(160, "-")  # another build's compiler
        # Each interpreter's own heap comes on top: a few MB.
        for pid, low in ((root, 48 + 96), (child, 96)):
            with self.subTest(pid=pid):
                held = build_jobs.build_memory_kb(pid)
                self.assertGreaterEqual(held, low * self.MB)
                self.assertLess(held, (low + 40) * self.MB)


@unittest.skipUnless(shutil.which("ninja") and len(os.sched_getaffinity(0)) >= 2,
                     "needs ninja and two cores")
class StepsBuild(unittest.TestCase):
    """Thirty steps of a real ninja build, each waiting until the test lets it end, run by the
    driver on two cores."""

    STEPS = 30

    def setUp(self):
        self.build = pathlib.Path(tempfile.mkdtemp(prefix="build-jobs."))
        (self.build / "CMakeCache.txt").write_text(f"CMAKE_MAKE_PROGRAM:FILEPATH={shutil.which('ninja')}\n")
        (self.build / "build.ninja").write_text(
            "rule step\n"
            f"  command = {self.step_command()}\n"
            + "".join(f"build s{i}: step\n" for i in range(1, self.STEPS + 1)))
        self.meminfo = self.build / "meminfo"
        self.driver = None

    def step_command(self):
        # A step marks itself started, ends once released, and takes its mark away if stopped
        # (its messages go nowhere: a shell stopped by ninja would die writing to the pipe ninja
        # has closed, before its trap runs); it gives up once the build folder is gone.
        return ("sh -c 'exec 2>/dev/null; trap \"rm -f started.$out; exit 1\" TERM INT; touch started.$out; "
                "while [ ! -e release.$out ]; do [ -e build.ninja ] || exit 1; sleep 0.02; done; "
                "rm -f started.$out; touch $out'")

    def start(self, free_kb, per_job_kb=3 * GB, poll=0.02, cores=None):
        """Starts the driver on two cores (or with `cores` as its count of them)."""
        self.set_free(free_kb)
        pinned = sorted(os.sched_getaffinity(0))[:2]
        counted = ["--cores", str(cores)] if cores else []
        self.driver = subprocess.Popen(
            [sys.executable, "-B", str(pathlib.Path(build_jobs.__file__)), "--meminfo", str(self.meminfo),
             "--poll", str(poll), "--spacing", "0"] + counted + [str(self.build), str(per_job_kb)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            preexec_fn=lambda: os.sched_setaffinity(0, pinned))

    def tearDown(self):
        for step in range(1, self.STEPS + 1):
            (self.build / f"release.s{step}").touch()
        try:
            if self.driver:
                self.driver.wait(timeout=60)
        finally:
            if self.driver:
                if self.driver.poll() is None:
                    self.driver.kill()
                    self.driver.wait()
                self.driver.stdout.close()
            shutil.rmtree(self.build)

    def set_free(self, kb):
        scratch = self.meminfo.with_suffix(".new")
        scratch.write_text(MEMINFO.format(available=kb))
        scratch.replace(self.meminfo)

    def waiting(self):
        return [p.name[len("started."):] for p in self.build.glob("started.*")]

    def eventually(self, condition, what):
        for _ in range(3000):
            if condition():
                return
            time.sleep(0.02)
        self.fail(f"never saw {what}")

    def wait_for(self, condition, what):
        def seen():
            if condition():
                return True
            if self.driver.poll() is not None:
                self.fail(f"the build ended while waiting for {what}:\n{self.driver.stdout.read()}")
            return False

        self.eventually(seen, what)


class RaisedWhileItRuns(StepsBuild):
    """The build starts with memory for one job, memory for four frees after the first step,
    and the driver goes on with two jobs (its two cores) after the next one, redoing the step
    it broke off."""

    def test_a_build_started_with_one_job_goes_on_with_more_once_memory_frees(self):
        self.start(3 * GB)
        released = []

        def release_one():
            self.wait_for(lambda: len(self.waiting()) == 1, "one step running")
            step = self.waiting()[0]
            (self.build / f"release.{step}").touch()
            released.append(step)
            self.wait_for(lambda: (self.build / step).exists(), f"{step} ending")

        release_one()
        self.set_free(12 * GB)
        # Released one at a time, until the steps left run two at once.
        def unreleased():
            return [s for s in self.waiting() if s not in released]

        while len(unreleased()) < 2:
            self.wait_for(lambda: len(unreleased()) >= 1, "a step running")
            if len(unreleased()) == 1:
                step = unreleased()[0]
                (self.build / f"release.{step}").touch()
                released.append(step)
                self.wait_for(lambda: (self.build / step).exists() or len(unreleased()) == 2,
                              f"{step} ending")
        for step in range(1, self.STEPS + 1):
            (self.build / f"release.s{step}").touch()
        self.assertEqual(self.driver.wait(timeout=60), 0)
        output = self.driver.stdout.read()
        lines = [line for line in output.splitlines() if line.startswith("scripts/build: ")]
        self.assertEqual(len(lines), 2, output)
        self.assertIn("1 job (3.0 GB of memory free, 3.0 GB a job, 2 cores)", lines[0])
        self.assertIn("2 jobs from here", lines[1])
        self.assertNotIn("interrupted", output)
        for step in range(1, self.STEPS + 1):
            self.assertTrue((self.build / f"s{step}").exists(), f"s{step} was not built")


# A step as a shell over a compiler, each a process of its own (as ninja, sh and cc1plus): the
# step marks itself started and waits for its compiler. The compiler marks itself compiling
# (compiling.<step>.<pid>), holds some anonymous memory, and once its step is released writes
# the step's output. Stopped (ninja signals the step's whole process group), the step ends at
# once, while its compiler takes a while longer to end, as a compiler finishing a write, and
# marks that it outlived its step (lingered.<step>). A step that starts while a compiler of an
# earlier run of it still runs marks the overlap (overlap.<step>).
STEP = """
import glob, os, signal, subprocess, sys, time
role, out, hold_mb, linger = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
stopped = False
def stop(*_):
    global stopped
    if role == "step":
        try:
            os.unlink("started." + out)
        except OSError:
            pass
        os._exit(1)
    stopped = True
signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)
if role == "step":
    if glob.glob("compiling." + out + ".*"):
        open("overlap." + out, "w").close()
    open("started." + out, "w").close()
    code = subprocess.call([sys.executable, "-B", __file__, "compile"] + sys.argv[2:])
    os.unlink("started." + out)
    sys.exit(code)
mark = "compiling.%s.%d" % (out, os.getpid())
open(mark, "w").close()
held = b"\\x01" * (hold_mb << 20)
while not stopped and not os.path.exists("release." + out):
    if not os.path.exists("build.ninja"):
        sys.exit(1)
    time.sleep(0.02)
if stopped:
    time.sleep(linger)
    open("lingered." + out, "w").close()
    os.unlink(mark)
    sys.exit(1)
open(out, "w").close()
os.unlink(mark)
"""


class CompiledSteps(StepsBuild):
    """Steps of a shell and a compiler each, built by a driver that counts three cores: it
    starts with two jobs, and a raise to three stops ninja while a step runs with its compiler
    mid-way."""

    HOLD_MB = 0
    LINGER = 0.0

    def step_command(self):
        (self.build / "step.py").write_text(STEP)
        return f"{sys.executable} -B step.py step $out {self.HOLD_MB} {self.LINGER}"

    def marks(self, kind):
        return sorted(p.name for p in self.build.glob(kind + ".*"))

    def raise_to_three_jobs(self, after_first_step=lambda: None):
        """Releases the steps one at a time, each once the other one running is compiling too
        (calling `after_first_step` once the first ended), until three run at once, then all of
        them; returns the driver's lines and output once it ended the build."""
        released = []

        def running():
            return [s for s in self.waiting() if s not in released]

        while len(running()) < 3:
            self.wait_for(lambda: len(running()) >= 2 and all(self.marks(f"compiling.{s}") for s in running()),
                          "two steps compiling")
            if len(running()) >= 3:
                break
            step = sorted(running())[0]
            (self.build / f"release.{step}").touch()
            released.append(step)
            self.wait_for(lambda: (self.build / step).exists() or len(running()) >= 3, f"{step} ending")
            if len(released) == 1:
                after_first_step()
        for step in range(1, self.STEPS + 1):
            (self.build / f"release.s{step}").touch()
        self.assertEqual(self.driver.wait(timeout=60), 0)
        output = self.driver.stdout.read()
        self.assertNotIn("interrupted", output)
        for step in range(1, self.STEPS + 1):
            self.assertTrue((self.build / f"s{step}").exists(), f"s{step} was not built")
        return [line for line in output.splitlines() if line.startswith("scripts/build: ")], output


class RaisedByWhatItsStepsHold(CompiledSteps):
    """The memory figure stays at two jobs' shares, but each running compiler holds more than
    another share: that memory is the build's own, so the driver goes on with three jobs."""

    HOLD_MB = 96

    def test_memory_its_own_compilers_hold_counts_as_the_builds(self):
        self.start(128 * 1024, per_job_kb=64 * 1024, cores=3)
        lines, output = self.raise_to_three_jobs()
        self.assertEqual(len(lines), 2, output)
        self.assertIn("2 jobs (0.1 GB of memory free, 0.1 GB a job, 3 cores)", lines[0])
        self.assertIn("3 jobs from here", lines[1])


class RaisedPastLingeringCompilers(CompiledSteps):
    """A raise stops ninja while a step's compiler runs, and that compiler outlives its shell
    for a while: the driver waits for it before ninja runs the step again, so that no two runs
    of a step overlap."""

    LINGER = 1.5

    def test_a_restart_waits_for_the_compilers_its_stopped_steps_left(self):
        self.start(6 * GB, cores=3)
        lines, output = self.raise_to_three_jobs(lambda: self.set_free(12 * GB))
        self.assertEqual(len(lines), 2, output)
        self.assertIn("3 jobs from here", lines[1])
        self.assertTrue(self.marks("lingered"), "no step was stopped while its compiler ran")
        self.assertEqual(self.marks("overlap"), [])
        self.assertEqual(self.marks("compiling"), [])


class DriverEnds(StepsBuild):
    """A driver killed while two steps run: its ninja stops them and ends, rather than building
    on with no one reading its output."""

    def test_a_driver_killed_mid_build_takes_its_ninja_and_steps_down(self):
        self.start(6 * GB)
        self.wait_for(lambda: len(self.waiting()) == 2, "two steps running")

        def name(pid):
            try:
                return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
            except OSError:  # (a step's sleep that ended meanwhile)
                return None

        ninjas = [pid for pid in build_jobs.descendants(self.driver.pid) if name(pid) == "ninja"]
        self.assertEqual(len(ninjas), 1)
        self.driver.kill()
        self.driver.wait()

        def gone(pid):
            try:  # (a process that ended and that no one waited for yet counts as gone)
                return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                return True

        self.eventually(lambda: not self.waiting(), "the running steps stopped")
        self.eventually(lambda: gone(ninjas[0]), "ninja ended")
        self.assertFalse(any((self.build / f"s{step}").exists() for step in range(1, self.STEPS + 1)))


class StoppedBySignal(StepsBuild):
    """A signal sent to the driver alone (not to its process group) while its steps run and
    print nothing: it is passed on to ninja at once, not at the next look at the memory (an hour
    away here) or the next line ninja prints, and the driver ends with the signal's status."""

    def test_a_signal_stops_the_build_at_once(self):
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop.name):
                self.start(6 * GB, poll=3600)
                try:
                    self.wait_for(lambda: len(self.waiting()) == 2, "two steps running")
                    self.driver.send_signal(stop)
                    self.eventually(lambda: not self.waiting(), "the running steps stopped")
                    self.assertEqual(self.driver.wait(timeout=60), 128 + stop)
                    self.assertFalse(any((self.build / f"s{step}").exists() for step in range(1, self.STEPS + 1)))
                finally:
                    # (a driver that did not stop takes its ninja down as it is killed)
                    if self.driver.poll() is None:
                        self.driver.kill()
                        self.driver.wait()
                    self.driver.stdout.close()
                    self.driver = None


if __name__ == "__main__":
    unittest.main()
