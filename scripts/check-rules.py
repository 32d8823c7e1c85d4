#!/usr/bin/env python3
"""Checks the rules of the code that the compiler does not:

- layering: kit never includes platform, link or app; link never includes app or kit; the
  service includes only link's public headers (the files directly in link/);
- no `co_await` inside a condition (if, while, for, switch, ?:) or as an operand of && or ||:
  GCC 12 miscompiles those coroutine shapes (see link/src/rt.h);
- X displays, swscale contexts, AVPackets and file descriptors are released only by the
  handle owners of base/Handles.h (descriptors) and platform/linux/Handles.h (X and FFmpeg,
  released in platform/linux/Handles.cpp), so that every owner is one of them. Tests may open and close
  what they like.

Prints each finding as file:line: text and exits with 1 when there is one.
Usage: check-rules.py [checkout]  (default: the checkout this script is in)
"""
import os
import re
import sys

SOURCE_DIRS = ["app", "kit", "link", "link-bindings", "platform", "service", "tests", "bench", "fuzz"]
PRODUCT_DIRS = ["app", "kit", "link", "link-bindings", "platform", "service"]
HANDLES = "base/Handles.h"
# Files whose handles are not converted yet, with the reason; each is a debt to pay, not a rule.
HANDLE_RELEASES = {"base/Handles.h", "platform/linux/Handles.h", "platform/linux/Handles.cpp"}

# --- a small C++ tokenizer: comments and literals out, line numbers kept -----------------------

TOKEN = re.compile(
    r"""(?P<ws>\s+)
      | (?P<line_comment>//[^\n]*)
      | (?P<block_comment>/\*.*?\*/)
      | (?P<raw>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")
      | (?P<string>"(?:\\.|[^"\\\n])*")
      | (?P<number>\.?\d(?:'?[\w.]|[eEpP][+-])*)
      | (?P<char>'(?:\\.|[^'\\\n])+')
      | (?P<ident>[A-Za-z_]\w*)
      | (?P<punct>::|->\*?|\+\+|--|<<=?|>>=?|<=>|[<>!=]=|&&|\|\||[-+*/%&|^]=|\.\.\.|.)""",
    re.S | re.X,
)


def tokens(text):
    """(kind, text, line) for every token that is code; preprocessor lines are skipped."""
    out = []
    line = 1
    pos = 0
    at_line_start = True
    while pos < len(text):
        m = TOKEN.match(text, pos)
        kind = m.lastgroup if m.lastgroup not in ("delim",) else "raw"
        for name in ("ws", "line_comment", "block_comment", "raw", "string", "number", "char", "ident", "punct"):
            if m.group(name) is not None:
                kind = name
                break
        tok = m.group(0)
        if kind == "punct" and tok == "#" and at_line_start:
            # A preprocessor line, with its continuations.
            end = pos
            while True:
                nl = text.find("\n", end)
                if nl == -1:
                    end = len(text)
                    break
                if text[nl - 1] == "\\":
                    end = nl + 1
                    continue
                end = nl
                break
            line += text.count("\n", pos, end)
            pos = end
            continue
        if kind not in ("ws", "line_comment", "block_comment"):
            out.append((kind, tok, line))
            at_line_start = False
        elif "\n" in tok:
            at_line_start = True
        line += tok.count("\n")
        pos = m.end()
    return out


# --- co_await in conditions ---------------------------------------------------------------------

CONDITION_KEYWORDS = {"if", "while", "for", "switch"}
OPEN = {"(": ")", "[": "]", "{": "}"}
CLOSE = {")", "]", "}"}


def co_await_findings(toks):
    found = []
    # The enclosing open brackets of every token: (index of the open token) stack.
    stack = []
    enclosing = []
    for i, (kind, tok, _) in enumerate(toks):
        if tok in CLOSE and stack:
            stack.pop()
        enclosing.append(list(stack))
        if tok in OPEN:
            stack.append(i)

    for i, (kind, tok, line) in enumerate(toks):
        if tok != "co_await":
            continue
        outer = enclosing[i]
        # Inside the parentheses of a condition, at any depth up to the nearest brace.
        why = None
        for o in reversed(outer):
            if toks[o][1] == "{":
                break
            if toks[o][1] == "(" and o > 0 and toks[o - 1][1] in CONDITION_KEYWORDS:
                why = "inside the condition of `%s`" % toks[o - 1][1]
                break
            if toks[o][1] == "(" and o > 1 and toks[o - 1][1] == "constexpr" and toks[o - 2][1] == "if":
                why = "inside the condition of `if`"
                break
        if not why:
            why = operand_of_logic(toks, enclosing, i)
        if why:
            found.append((line, "co_await " + why))
    return found


def operand_of_logic(toks, enclosing, i):
    """Whether the co_await at i stands beside &&, || or ?: at its own bracket level, within
    the same argument or statement."""
    depth = enclosing[i]
    n = len(toks)

    def same_level(j):
        return enclosing[j] == depth

    # Walk left and right at the same level until a delimiter of the expression.
    stops = {",", ";", "{", "}"}
    j = i - 1
    while j >= 0 and not (same_level(j) and toks[j][1] in stops) and len(enclosing[j]) >= len(depth):
        if same_level(j) and toks[j][1] in ("&&", "||", "?", "and", "or"):
            return "as an operand of `%s`" % toks[j][1]
        if same_level(j) and toks[j][1] in ("=", "return", "co_return") and toks[j][1] != "?":
            break
        j -= 1
    j = i + 1
    while j < n and not (same_level(j) and toks[j][1] in stops) and len(enclosing[j]) >= len(depth):
        if same_level(j) and toks[j][1] in ("&&", "||", "?", "and", "or"):
            return "as an operand of `%s`" % toks[j][1]
        j += 1
    return None


# --- layering -------------------------------------------------------------------------------------

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*["<]([^">]+)[">]', re.M)


def layering_findings(rel, text):
    top = rel.split("/", 1)[0]
    found = []
    for m in INCLUDE.finditer(text):
        inc = m.group(1)
        line = text.count("\n", 0, m.start()) + 1
        first = inc.split("/", 1)[0]
        if top == "kit" and first in ("platform", "link", "app"):
            found.append((line, "kit includes %s (kit never includes platform, link or app)" % inc))
        elif top == "link" and first in ("app", "kit"):
            found.append((line, "link includes %s (link never includes app or kit)" % inc))
        elif top == "service" and first == "link" and inc.count("/") != 1:
            found.append((line, "the service includes %s (only link's public headers, link/*.h)" % inc))
        elif top == "service" and first in ("kit", "platform", "app", "link-bindings"):
            found.append((line, "the service includes %s (only its own and link's public headers)" % inc))
    return found


# --- handle wrappers ------------------------------------------------------------------------------

RELEASES = {
    "XCloseDisplay": "an X display",
    "sws_freeContext": "a swscale context",
    "av_packet_free": "an AVPacket",
    "close": "a file descriptor",
}
FD_NAME = re.compile(r"(?i).*(fd|sock)")
# Tokens after which `close(` is a call of the C function, not a method or a declaration.
CALL_CONTEXT = {"(", "{", "}", ";", ",", "=", "return", "!", "&&", "||", "?", ":", ")", "else"}


def handle_findings(rel, toks):
    if rel in HANDLE_RELEASES:
        return []
    found = []
    for i, (kind, tok, line) in enumerate(toks):
        if kind != "ident" or tok not in RELEASES or i + 1 >= len(toks) or toks[i + 1][1] != "(":
            continue
        prev = toks[i - 1][1] if i > 0 else ";"
        global_name = prev == "::"
        if global_name:
            prev = toks[i - 2][1] if i > 1 else ";"
            if toks[i - 2][0] == "ident":  # a qualified name of something else
                continue
        if prev not in CALL_CONTEXT:
            continue
        # An unqualified close(...) in a class is its own member, unless it is given a descriptor.
        if tok == "close" and not global_name and not FD_NAME.match(toks[i + 2][1]):
            continue
        found.append((line, "%s released by hand (own it through %s)" % (RELEASES[tok], HANDLES)))
    return found


# --- main -------------------------------------------------------------------------------------------

def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    findings = []
    for top in SOURCE_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = [d for d in dirnames if not d.startswith("build")]
            for name in sorted(filenames):
                if not name.endswith((".cpp", ".h", ".hpp", ".cc")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                toks = tokens(text)
                here = layering_findings(rel, text) + co_await_findings(toks)
                if top in PRODUCT_DIRS:
                    here += handle_findings(rel, toks)
                findings += [(rel, line, why) for line, why in here]
    for rel, line, why in sorted(findings):
        print("%s:%d: %s" % (rel, line, why))
    if findings:
        print("check-rules: %d finding(s)" % len(findings), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
