#!/usr/bin/env python3
"""scripts/apt-wait.sh's apt_get against an apt tree of its own (APT_CONFIG), whose lock another
process holds the way apt does (a POSIX record lock): it waits and then runs, or gives up after
its bound with a message; other failures come back at once.

Usage: apt_wait_test.py [path of apt-wait.sh]
"""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                         os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "apt-wait.sh"))


@unittest.skipUnless(shutil.which("apt-get"), "no apt-get here")
class AptWait(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        for d in ("etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d",
                  "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "var/lib/dpkg", "var/log/apt"):
            os.makedirs(os.path.join(self.root, d))
        for f in ("etc/apt/sources.list", "var/lib/dpkg/status"):
            open(os.path.join(self.root, f), "w").close()
        conf = os.path.join(self.root, "apt.conf")
        with open(conf, "w") as f:
            f.write(f'Dir "{self.root}/";\n')
        self.env = dict(os.environ, APT_CONFIG=conf, SUDO="")
        self.held = []

    def tearDown(self):
        for f in self.held:
            f.close()
        shutil.rmtree(self.root)

    def hold(self, path):
        f = open(os.path.join(self.root, path), "w")
        # A record lock belongs to its process: another process is needed to hold it against apt.
        holder = subprocess.Popen([sys.executable, "-c",
                                   "import fcntl, sys, time; fcntl.lockf(sys.stdin, fcntl.LOCK_EX); "
                                   "print('held', flush=True); time.sleep(600)"], stdin=f, stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        self.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdout.close()))
        self.held.append(f)
        return holder

    def apt_get(self, args, wait):
        return subprocess.Popen(["bash", "-c", f'source "{SCRIPT}"; apt_get {args}'],
                                env=dict(self.env, VZ_APT_LOCK_WAIT=str(wait)),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_waits_for_the_lock_then_runs(self):
        holder = self.hold("var/lib/apt/lists/lock")
        run = self.apt_get("update", wait=120)
        # The message comes once the first try met the lock (after apt's own); then the other one
        # finishes.
        line = ""
        while "another package manager" not in line and run.poll() is None:
            line = run.stderr.readline()
        self.assertIn("another package manager is running", line)
        self.assertIn(f"process {holder.pid}", line)
        self.assertIn("waiting up to 120 s", line)
        holder.kill()
        holder.wait()
        _, err = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 0, err)
        self.assertNotIn("gave up", err)

    def test_gives_up_after_its_bound(self):
        self.hold("var/lib/apt/lists/lock")
        started = time.monotonic()
        run = self.apt_get("update", wait=3)
        _, err = run.communicate(timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertGreaterEqual(time.monotonic() - started, 3)
        self.assertIn("Could not get lock", err)
        self.assertIn("gave up after waiting 3 s", err)

    def test_other_failures_come_back_at_once(self):
        run = self.apt_get("install -y no-such-package-here", wait=120)
        _, err = run.communicate(timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("Unable to locate package", err)
        self.assertNotIn("waiting", err)

    def test_runs_at_once_when_no_one_holds_the_lock(self):
        run = self.apt_get("update", wait=120)
        _, err = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 0, err)
        self.assertEqual("", err)


if __name__ == "__main__":
    unittest.main()
