#!/usr/bin/env python3
"""Names the tests that failed and then passed on their retry, from the output of
`ctest --repeat until-pass:N` (each run of a test prints its own result line)."""
import re
import sys

RESULT = re.compile(r"Test\s+#\d+: (\S+).*? \.{3,}\s*(.*?)\s+[\d.]+ sec\s*$")


def retried(lines):
    failed, passed = [], set()
    for line in lines:
        m = RESULT.search(line)
        if not m:
            continue
        name, outcome = m.group(1), m.group(2)
        if outcome.startswith("Passed"):
            passed.add(name)
        elif name not in failed:
            failed.append(name)
    return [name for name in failed if name in passed]


def main():
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        names = retried(f)
    if names:
        print("\nThese tests failed once and passed on their retry (%d):" % len(names))
        for name in names:
            print("  " + name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
