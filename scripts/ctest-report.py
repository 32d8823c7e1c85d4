#!/usr/bin/env python3
"""What a run of `ctest --repeat until-pass:N` cost and where it wobbled, from its output (each run
of a test prints its own result line): the tests that failed and then passed on a retry, those that
were skipped, and the slowest tests, by the seconds all their runs took.

Usage: ctest-report.py CTEST_OUTPUT [SUITE_RUNS...] [--slowest N]   (N defaults to 10; 0 prints none)

SUITE_RUNS are the lines tests/e2e/run_suite.py wrote for the suites that CTest runs as one test
("Suite.*"): their tests are counted one by one in place of the suite.
"""
import argparse
import collections
import re
import sys

RESULT = re.compile(r"Test\s+#\d+: (\S+).*? \.{3,}\s*(.*?)\s+([\d.]+) sec\s*$")


def runs(lines):
    """(name, outcome, seconds) of every run of a test, in the order they ended."""
    for line in lines:
        m = RESULT.search(line)
        if m:
            yield m.group(1), m.group(2), float(m.group(3))


def retried(results):
    failed, passed = [], set()
    for name, outcome, _ in results:
        if outcome.startswith("Passed"):
            passed.add(name)
        elif name not in failed:
            failed.append(name)
    return [name for name in failed if name in passed]


def skipped(results):
    """Tests that never ran to an end: a desktop missing here, or one a loaded machine kept from starting."""
    names = []
    for name, outcome, _ in results:
        if "Skipped" in outcome and name not in names:
            names.append(name)
    return names


def slowest(results, n):
    seconds, count = collections.Counter(), collections.Counter()
    for name, _, took in results:
        seconds[name] += took
        count[name] += 1
    return [(name, took, count[name]) for name, took in seconds.most_common(n)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("suite_runs", nargs="*")
    parser.add_argument("--slowest", type=int, default=10)
    args = parser.parse_args()
    with open(args.log, encoding="utf-8", errors="replace") as f:
        results = list(runs(f))
    inner = []
    for path in args.suite_runs:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                inner += list(runs(f))
        except FileNotFoundError:
            pass
    counted = {name.split(".")[0] + ".*" for name, _, _ in inner}
    results = [r for r in results if r[0] not in counted] + inner
    names = retried(results)
    if names:
        print("\nThese tests failed once and passed on their retry (%d):" % len(names))
        for name in names:
            print("  " + name)
    names = skipped(results)
    if names:
        print("\nThese tests were skipped, each saying why in its output (%d):" % len(names))
        for name in names:
            print("  " + name)
    top = slowest(results, args.slowest) if args.slowest > 0 else []
    if top:
        total = sum(took for _, _, took in results)
        print("\nThe %d slowest tests (%.0f s of %.0f s over all tests' runs):"
              % (len(top), sum(took for _, took, _ in top), total))
        for name, took, count in top:
            print("  %7.1f s  %s%s" % (took, name, " (%d runs)" % count if count > 1 else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
