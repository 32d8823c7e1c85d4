#!/usr/bin/env python3
"""scripts/ctest-report.py on the output of a `ctest --repeat until-pass:2` run: it names the tests
that passed only on their retry and those skipped, and ranks the slowest by the seconds of all their runs.

Usage: ctest_report_test.py [path of ctest-report.py]
"""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                         os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "ctest-report.py"))

# A flaky test that cost two runs, one that timed out twice, and quick ones.
LOG = """\
Test project /b
      Start  1: A.Quick
 1/5 Test  #1: A.Quick ..........................   Passed    0.51 sec
 2/5 Test  #2: B.Flaky ..........................***Failed   40.00 sec
[ RUN      ] B.Flaky
 2/5 Test  #2: B.Flaky ..........................   Passed   30.25 sec
 3/5 Test  #3: C.Hangs ..........................***Timeout 600.02 sec
 3/5 Test  #3: C.Hangs ..........................***Timeout 600.03 sec
 4/5 Test  #4: Param/D.Slow/1 ...................   Passed   65.00 sec
 5/6 Test  #5: E.Skipped ........................   Passed    0.01 sec
 6/6 Test  #6: F.NotHere ........................***Skipped   0.02 sec
"""


class CtestReport(unittest.TestCase):
    def report(self, *args):
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
            f.write(LOG)
        try:
            return subprocess.run([sys.executable, SCRIPT, f.name, *args], capture_output=True, text=True,
                                  check=True).stdout
        finally:
            os.unlink(f.name)

    def test_names_only_the_tests_that_passed_on_a_retry(self):
        out = self.report()
        retried = out.split("retry (1):\n")[1].split("\n\n")[0].split()
        self.assertEqual(retried, ["B.Flaky"])

    def test_ranks_the_slowest_by_all_their_runs(self):
        out = self.report("--slowest", "3")
        lines = out.split("slowest tests")[1].splitlines()[1:]
        self.assertEqual([l.split()[2] for l in lines], ["C.Hangs", "B.Flaky", "Param/D.Slow/1"])
        self.assertIn("1200.0 s  C.Hangs (2 runs)", lines[0])
        self.assertIn("70.2 s  B.Flaky (2 runs)", lines[1])

    def test_a_suite_run_as_one_test_is_counted_by_its_own_tests(self):
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
            f.write(LOG + " 6/6 Test  #6: W.* .............................   Passed  900.00 sec\n")
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as runs:
            runs.write("Test #0: W.One ..... Failed   100.00 sec\nTest #0: W.Two ..... Passed   500.00 sec\n"
                       "Test #0: W.One ..... Passed   200.00 sec\nTest #0: W.Three ..... Skipped     0.00 sec\n")
        try:
            out = subprocess.run([sys.executable, SCRIPT, f.name, runs.name, "--slowest", "3"], capture_output=True,
                                 text=True, check=True).stdout
        finally:
            os.unlink(f.name)
            os.unlink(runs.name)
        self.assertEqual(out.split("retry (2):\n")[1].split("\n\n")[0].split(), ["B.Flaky", "W.One"])
        lines = out.split("slowest tests")[1].splitlines()[1:]
        self.assertEqual([l.split()[2] for l in lines], ["C.Hangs", "W.Two", "W.One"])
        self.assertNotIn("W.*", out)
        # A skip inside a suite that passed as a whole is named too: under load a desktop may not start.
        self.assertEqual(out.split("output (2):\n")[1].split("\n\n")[0].split(), ["F.NotHere", "W.Three"])

    def test_prints_no_ranking_when_asked_for_none(self):
        self.assertNotIn("slowest", self.report("--slowest", "0"))


if __name__ == "__main__":
    unittest.main()
