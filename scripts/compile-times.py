#!/usr/bin/env python3
"""The compile time of a clean build, from its build folder's .ninja_log.

Usage: compile-times.py BUILD_DIR [--top N] [--summary]

Prints the compile seconds summed over every file, then by folder and by file, heaviest first
(--summary: the first line only). Compile steps are the object files and precompiled headers;
links and generated files are left out. A log that is not from one clean build (a second run
appended, or a log that ninja compacted) only says "incremental": its sums would mean nothing.
"""
import argparse
import collections
import os
import re
import sys

COMPILED = re.compile(r"\.(o|obj|gch|pch)$")
# CMake writes a target's objects under <dir>/CMakeFiles/<target>.dir/ with ".." spelled "__".
OBJECT = re.compile(r"^(?:(.*)/)?CMakeFiles/([^/]+)\.dir/(.*?)(?:\.o|\.obj|\.gch|\.pch)$")


def read_log(path):
    """(start_ms, end_ms, output) of each step, in the order ninja wrote them."""
    with open(path, encoding="utf-8", errors="replace") as f:
        header = f.readline()
        if not header.startswith("# ninja log v"):
            raise ValueError(f"{path}: not a ninja log")
        steps = []
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 4 and fields[0].isdigit() and fields[1].isdigit():
                steps.append((int(fields[0]), int(fields[1]), fields[3]))
        return steps


def is_clean(steps):
    """One build from an empty folder: ninja appends each step as it ends, so a second run (or a
    compacted log) shows as an end time going back, or as an output written twice."""
    ends = [end for _, end, _ in steps]
    outputs = [out for _, _, out in steps]
    return bool(steps) and all(a <= b for a, b in zip(ends, ends[1:])) and len(set(outputs)) == len(outputs)


def source_of(output):
    """The source a compile step built, relative to the top of the build folder's tree."""
    m = OBJECT.match(output)
    if not m:
        return output
    rest = m.group(3).replace("__/", "../")
    # A batch of files or a precompiled header is the target's own: every target names them alike.
    if rest.startswith(("Unity/", "cmake_pch")):
        rest = os.path.join(m.group(2), rest)
    return os.path.normpath(os.path.join(m.group(1) or "", rest))


def folder_of(source):
    parts = source.split("/")
    if parts[0] in ("tests",) and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0] if len(parts) > 1 else "."


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build_dir")
    ap.add_argument("--top", type=int, default=15, help="how many files to list (default 15)")
    ap.add_argument("--summary", action="store_true", help="print the total line only")
    args = ap.parse_args()

    log = os.path.join(args.build_dir, ".ninja_log")
    try:
        steps = read_log(log)
    except (OSError, ValueError) as e:
        print(f"compile times: no ninja log ({e})", file=sys.stderr)
        return 1
    if not is_clean(steps):
        print("compile times: incremental")
        return 0

    by_file = collections.Counter()
    for start, end, output in steps:
        if COMPILED.search(output):
            by_file[source_of(output)] += (end - start) / 1000
    by_folder = collections.Counter()
    for source, seconds in by_file.items():
        by_folder[folder_of(source)] += seconds
    total = sum(by_file.values())
    wall = max(end for _, end, _ in steps) / 1000
    print(f"compile times: {total:.0f} s compiling {len(by_file)} files in a clean build "
          f"({wall:.0f} s of wall time)")
    if args.summary:
        return 0
    print("\nby folder:")
    for folder, seconds in by_folder.most_common():
        print(f"  {seconds:8.0f} s  {folder}")
    print(f"\nheaviest files:")
    for source, seconds in by_file.most_common(args.top):
        print(f"  {seconds:8.1f} s  {source}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
