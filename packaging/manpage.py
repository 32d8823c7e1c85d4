#!/usr/bin/env python3
"""Writes a program's manual page from its own --help text, so that the two cannot drift.

Usage: manpage.py PROGRAM SUMMARY VERSION OUT.1.gz

The help text's layout is read as written: "usage: NAME [options]", an optional paragraph up to the
first blank line, then headings (a line ending with ':' at the left margin), options (two blanks,
the option and its value, two or more blanks, the description) and descriptions carried on over
deeper indented lines.
"""
import gzip
import re
import subprocess
import sys


def roff(text):
    """Plain text as roff: backslashes and hyphens escaped, no line taken for a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def page(name, summary, version, help_text):
    lines = help_text.rstrip("\n").split("\n")
    usage = re.fullmatch(r"usage: (\S+) (.*)", lines[0])
    if not usage or usage.group(1) != name:
        raise SystemExit(f"manpage: {name} --help does not begin with 'usage: {name} ...'")
    out = [
        f'.TH {name.upper()} 1 "" "{name} {version}" "User Commands"',
        ".nh",
        ".ad l",
        ".SH NAME",
        f"{roff(name)} \\- {roff(summary)}",
        ".SH SYNOPSIS",
        f".B {roff(name)}",
        roff(usage.group(2)),
    ]
    rest = lines[1:]
    prose = []
    while rest and rest[0].strip() and not rest[0].startswith("  "):
        prose.append(rest.pop(0))
    if prose:
        out += [".SH DESCRIPTION"] + [roff(p) for p in prose]
    out.append(".SH OPTIONS")
    for line in rest:
        if not line.strip():
            continue
        option = re.fullmatch(r"  (-\S.*?)(?: {2,}(\S.*))?", line)
        if not line.startswith(" "):
            out += [".SS " + roff(line)]
        elif option:
            out += [".TP", ".B " + roff(option.group(1))]
            if option.group(2):
                out.append(roff(option.group(2)))
        else:
            out.append(roff(line.strip()))
    return "\n".join(out) + "\n"


def main():
    program, summary, version, target = sys.argv[1:5]
    name = program.rsplit("/", 1)[-1]
    help_text = subprocess.run([program, "--help"], check=True, capture_output=True, text=True,
                               env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}).stdout
    with open(target, "wb") as f:
        # mtime 0: the same help gives the same file, as Debian asks of a package.
        f.write(gzip.compress(page(name, summary, version, help_text).encode(), 9, mtime=0))


if __name__ == "__main__":
    main()
