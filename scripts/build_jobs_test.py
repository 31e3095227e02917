#!/usr/bin/env python3
"""The job count of scripts/build_jobs.py: what the memory figures allow, what the build's own
processes hold, when a raise is worth a restart, and a real ninja build raised while it runs."""

import os
import pathlib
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


@unittest.skipUnless(shutil.which("ninja") and len(os.sched_getaffinity(0)) >= 2,
                     "needs ninja and two cores")
class StepsBuild(unittest.TestCase):
    """Thirty steps of a real ninja build, each waiting until the test lets it end, run by the
    driver on two cores."""

    STEPS = 30

    def setUp(self):
        self.build = pathlib.Path(tempfile.mkdtemp(prefix="build-jobs."))
        (self.build / "CMakeCache.txt").write_text(f"CMAKE_MAKE_PROGRAM:FILEPATH={shutil.which('ninja')}\n")
        # A step marks itself started, ends once released, and takes its mark away if stopped
        # (its messages go nowhere: a shell stopped by ninja would die writing to the pipe ninja
        # has closed, before its trap runs); it gives up once the build folder is gone.
        (self.build / "build.ninja").write_text(
            "rule step\n"
            "  command = sh -c 'exec 2>/dev/null; trap \"rm -f started.$out; exit 1\" TERM INT; touch started.$out; "
            "while [ ! -e release.$out ]; do [ -e build.ninja ] || exit 1; sleep 0.02; done; "
            "rm -f started.$out; touch $out'\n"
            + "".join(f"build s{i}: step\n" for i in range(1, self.STEPS + 1)))
        self.meminfo = self.build / "meminfo"
        self.driver = None

    def start(self, free_kb):
        self.set_free(free_kb)
        cores = sorted(os.sched_getaffinity(0))[:2]
        self.driver = subprocess.Popen(
            [sys.executable, "-B", str(pathlib.Path(build_jobs.__file__)), "--meminfo", str(self.meminfo),
             "--poll", "0.02", "--spacing", "0", str(self.build), str(3 * GB)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            preexec_fn=lambda: os.sched_setaffinity(0, cores))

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


if __name__ == "__main__":
    unittest.main()
