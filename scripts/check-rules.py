#!/usr/bin/env python3
"""Checks the rules of the code that the compiler does not:

- guides: every product folder (one holding product sources) has a guide, a README.md with a
  "May use" line;
- layering: each folder includes only what its guide (README.md) lists after "May use:", and
  whatever the guides say, base includes no layer above it; kit never includes platform, link or app; link never includes app or
  kit; platform never includes app, link or link-bindings; app/host and app/client never include
  each other; app never includes platform/linux/ (it reaches the desktop through the object it is
  handed, platform/*.h); the X11 and Wayland backends (platform/linux/x11/, platform/linux/wayland/) never
  include each other; only platform includes X11, SDL, D-Bus, PulseAudio, FFmpeg, libsecret,
  AT-SPI, PipeWire, Wayland or x265; the service includes only link's public headers (the files
  directly in link/). A guide's "May use" names that the check cannot place are findings too;
- no include cycle inside a folder: a file and its header count as one part, and no part of a
  folder includes, directly or through others of that folder, a part that includes it back (the
  lower part would be reaching up into the one built on it);
- no include climbs with `../`: every project path is named from the checkout's top, where the
  layering rules see it (a climbing path would pass them by);
- no `co_await` inside a condition (if, while, for, switch, ?:) or as an operand of && or ||:
  GCC 12 miscompiles those coroutine shapes (see link/src/rt.h);
- file descriptors, X displays, swscale contexts, AVPackets, D-Bus messages and connections and Xlib's replies
  are released only by their owners (HANDLE_OWNERS: base/Handles.h, the platform's Handles.h,
  Handles.cpp and DBus.h), so that every handle has one.
  Tests may open and close what they like.

Prints each finding as file:line: text and exits with 1 when there is one.
Usage: check-rules.py [checkout]  (default: the checkout this script is in)
"""
import fnmatch
import os
import re
import sys

SOURCE_DIRS = ["app", "base", "kit", "link", "link-bindings", "platform", "service", "tests", "bench", "fuzz"]
PRODUCT_DIRS = ["app", "base", "kit", "link", "link-bindings", "platform", "service"]
SOURCE_EXTENSIONS = (".cpp", ".h", ".hpp", ".cc")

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
        kind, tok = m.lastgroup, m.group(0)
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
        if same_level(j) and toks[j][1] in ("=", "return", "co_return"):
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


def includes(text):
    """(line, included path) of every #include."""
    return [(text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INCLUDE.finditer(text)]
# Folders an include can name; anything else (system, Qt, generated headers) is no one's layer.
PROJECT_TOPS = set(SOURCE_DIRS)

# Rules that hold whatever the guides say: (files under, never include under, why).
FIXED_RULES = [
    ("base/", ("kit/", "link/", "link-bindings/", "platform/", "app/", "service/"), "base includes no layer above it"),
    ("kit/", ("platform/", "link/", "app/"), "kit never includes platform, link or app"),
    ("link/", ("app/", "kit/"), "link never includes app or kit"),
    ("platform/", ("app/", "link/", "link-bindings/"), "platform never includes app, link or link-bindings"),
    ("app/host/", ("app/client/",), "the host never includes the client"),
    ("app/client/", ("app/host/",), "the client never includes the host"),
    # The app reaches the desktop only through the desktop object it is handed (platform/*.h).
    ("app/", ("platform/linux/",), "the app never includes platform/linux/: it uses the desktop object it is handed"),
    # The two desktop backends share only what sits above them in platform/.
    ("platform/linux/x11/", ("platform/linux/wayland/",), "the X11 backend never includes the Wayland one"),
    ("platform/linux/wayland/", ("platform/linux/x11/",), "the Wayland backend never includes the X11 one"),
]

# The desktop's and the codecs' libraries, which only platform/ includes (Qt is the toolkit and
# not one of them).
PLATFORM_LIBRARIES = ("X11/", "SDL", "dbus/", "pulse/", "libav", "libsw", "libsecret/", "atspi/", "pipewire/",
                      "spa/", "wayland-", "x265")


def fixed_findings(rel, incs):
    top = rel.split("/", 1)[0]
    found = []
    for line, inc in incs:
        first = inc.split("/", 1)[0]
        for under, never, why in FIXED_RULES:
            if rel.startswith(under) and inc.startswith(never):
                found.append((line, "includes %s (%s)" % (inc, why)))
        if top != "platform" and inc.startswith(PLATFORM_LIBRARIES):
            found.append((line, "includes %s (only platform includes the desktop's and the codecs' libraries)" % inc))
        if top == "service" and first == "link" and inc.count("/") != 1:
            found.append((line, "the service includes %s (only link's public headers, link/*.h)" % inc))
        elif top == "service" and first in ("kit", "platform", "app", "link-bindings"):
            found.append((line, "the service includes %s (only its own and link's public headers)" % inc))
    return found


# A folder guide (README.md) says what its folder's code may include in a sentence starting
# "May use:", listing folders and files in backticks (`capture/`, `services/ScreenCovers.h`,
# found in the folder, beside it or above it) and the words below. Parentheses give reasons and are
# not read. The guide holds its folder and the folders below it that have no guide of their own
# (every product folder should have one); a folder always uses what its guide holds and base/. A
# folder below it with a guide of its own is a room of its own: used only as far as listed.
GUIDE = "README.md"
WORDS = {"platform": "platform/", "kit": "kit/", "link": "link/", "link bindings": "link-bindings/", "base": "base/",
         "nothing": None}
# Words for the ground of one role: a file name without its extension, wherever it sits in the role.
ROLE_WORDS = {
    "app/host": {"the log": "HostLog", "the main actor": "MainActor", "the options": "HostOptions",
                 "settings": "HostSettings", "the settings": "HostSettings"},
    "app/client": {"the log": "PlimLog", "the options": "PlimOptions", "settings": "PlimSettings",
                   "the settings": "PlimSettings", "the model": "PlimModel", "the store": "PlimStore",
                   "the clock": "PlimClock", "the serial queue": "SerialQueue"},
}


class Guide:
    def __init__(self, folder, path):
        self.folder, self.path = folder, path
        self.prefixes = ["base/"]
        self.files = set()
        self.stems = set()  # (role, file name without extension)
        self.rooms = []  # folders below this one with guides of their own

    def holds(self, inc):
        return inc.startswith(self.folder + "/") and not any(inc.startswith(r + "/") for r in self.rooms)

    def allows(self, inc):
        if self.holds(inc) or inc in self.files:
            return True
        if any(inc.startswith(p) for p in self.prefixes):
            return True
        stem = os.path.splitext(os.path.basename(inc))[0]
        return any(inc.startswith(role + "/") and stem == s for role, s in self.stems)


def may_use_sentence(text):
    """The text after "May use:" up to the end of its sentence, and its line; None when absent."""
    at = text.find("May use:")
    if at < 0:
        return None
    line = text.count("\n", 0, at) + 1
    i = at + len("May use:")
    quoted = depth = 0
    start = i
    while i < len(text):
        c = text[i]
        if c == "`":
            quoted ^= 1
        elif not quoted and c == "(":
            depth += 1
        elif not quoted and c == ")":
            depth = max(0, depth - 1)
        elif not quoted and not depth and c == "." and (i + 1 == len(text) or text[i + 1].isspace()):
            break
        i += 1
    return text[start:i], line


def read_guide(root, folder, files_by_stem):
    """The guide of `folder` and the findings about the guide itself (names the check cannot
    place); (None, []) when it has no "May use" sentence."""
    path = os.path.join(folder, GUIDE)
    with open(os.path.join(root, path), encoding="utf-8") as f:
        sentence = may_use_sentence(f.read())
    if sentence is None:
        return None, []
    body, line = sentence
    guide = Guide(folder, path)
    problems = []
    role = max((r for r in ROLE_WORDS if folder == r or folder.startswith(r + "/")), key=len, default=None)
    body = re.sub(r"\([^)]*\)", " ", body)
    # Items are parted by commas and "and", outside backticks.
    for item in re.split(r"(?:,|\band\b)(?=(?:[^`]*`[^`]*`)*[^`]*$)", body):
        item = " ".join(item.split())
        names = re.findall(r"`([^`]+)`", item)
        if not item:
            continue
        if not names:
            word = item.lower()
            if word in WORDS:
                if WORDS[word]:
                    guide.prefixes.append(WORDS[word])
            elif role and word in ROLE_WORDS[role]:
                stem = ROLE_WORDS[role][word]
                if (role, stem) not in files_by_stem:
                    problems.append((line, 'names "%s" under "May use" (%s), which is not in %s' % (item, stem, role)))
                guide.stems.add((role, stem))
            else:
                problems.append((line, 'names "%s" under "May use", a word check-rules.py does not know '
                                       "(name it in backticks, or add it to its words)" % item))
            continue
        for name in names:
            placed = place(root, folder, name)
            if placed is None:
                problems.append((line, "names `%s` under \"May use\", which is not in the tree" % name))
            elif placed.endswith("/"):
                guide.prefixes.append(placed)
            else:
                guide.files.add(placed)
    return guide, problems


def place(root, folder, name):
    """`name` as a path from the checkout: in the guide's folder, beside it or above it, else from
    the top. A folder ends with /."""
    bare = name.rstrip("/")
    base = folder
    while True:
        rel = os.path.normpath(os.path.join(base, bare))
        full = os.path.join(root, rel)
        if os.path.isdir(full):
            return rel + "/"
        if os.path.isfile(full) and not name.endswith("/"):
            return rel
        if not base:
            return None
        base = os.path.dirname(base)


def walk(root, tops):
    """(folder from the checkout, its file names) under each top folder; build folders left out."""
    for top in tops:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = [d for d in dirnames if not d.startswith("build")]
            yield os.path.relpath(dirpath, root), filenames


def read_guides(root):
    """Every product folder's guide with a "May use" sentence, by folder, and the findings about
    the guides themselves: a folder of product sources without one, and names they cannot place."""
    files_by_stem = set()
    folders, product = [], []
    for folder, filenames in walk(root, PRODUCT_DIRS):
        if GUIDE in filenames:
            folders.append(folder)
        if any(n.endswith(SOURCE_EXTENSIONS) for n in filenames):
            product.append(folder)
        for role in ROLE_WORDS:
            if folder == role or folder.startswith(role + "/"):
                files_by_stem |= {(role, os.path.splitext(n)[0]) for n in filenames}
    guides, problems = {}, []
    for folder in folders:
        guide, found = read_guide(root, folder, files_by_stem)
        if guide:
            guides[folder] = guide
        problems += [(os.path.join(folder, GUIDE), line, why) for line, why in found]
    for folder, guide in guides.items():
        guide.rooms = [f for f in guides if f.startswith(folder + "/")]
    problems += [(os.path.join(folder, GUIDE), 1, 'the folder has no guide with a "May use" line '
                                                  "(every product folder has one)")
                 for folder in product if folder not in guides]
    return guides, problems


def guide_findings(rel, incs, guides):
    folder = os.path.dirname(rel)
    while folder and folder not in guides:
        folder = os.path.dirname(folder)
    if not folder:
        return []
    guide = guides[folder]
    found = []
    for line, inc in incs:
        if inc.split("/", 1)[0] in PROJECT_TOPS and not guide.allows(inc):
            found.append((line, "includes %s, which %s does not list under \"May use\"" % (inc, guide.path)))
    return found


def climbing_findings(incs):
    return [(line, "includes %s, which climbs with ../ (name it from the checkout's top)" % inc)
            for line, inc in incs if ".." in inc.replace("\\", "/").split("/")]


def cycle_findings(edges):
    """`edges`: {part: {included part: (file, line)}} of one folder's parts (paths without the
    extension). Each include that closes a cycle, as (file, line, text)."""
    def reaches(start, goal):
        seen, todo = set(), [start]
        while todo:
            part = todo.pop()
            if part == goal:
                return True
            if part not in seen:
                seen.add(part)
                todo.extend(edges.get(part, {}))
        return False
    found = []
    for part, targets in sorted(edges.items()):
        for target, (rel, line) in sorted(targets.items()):
            if reaches(target, part):
                found.append((rel, line, "includes %s, which includes %s back: parts of a folder include one way"
                              % (os.path.basename(target) + ".h", os.path.basename(part))))
    return found


# --- handle wrappers ------------------------------------------------------------------------------

RELEASES = {
    "XCloseDisplay": "an X display",
    "sws_freeContext": "a swscale context",
    "av_packet_free": "an AVPacket",
    "close": "a file descriptor",
    "dbus_message_unref": "a D-Bus message",
    "dbus_connection_unref": "a D-Bus connection",
    "dbus_connection_close": "a D-Bus connection",
    "XFree": "memory from Xlib",
}
# The owners: the files that release handles, as patterns (`*` crosses folders) with what each
# releases. An owner that moves or a new one is one more line here.
HANDLE_OWNERS = [
    ("base/Handles.h", {"close"}),
    ("platform/*Handles.[ch]*", {"XCloseDisplay", "sws_freeContext", "av_packet_free", "XFree"}),
    ("platform/*DBus.h", {"dbus_message_unref", "dbus_connection_unref", "dbus_connection_close"}),
]
FD_NAME = re.compile(r"(?i).*(fd|sock)")
# Tokens after which `close(` is a call of the C function, not a method or a declaration.
CALL_CONTEXT = {"(", "{", "}", ";", ",", "=", "return", "!", "&&", "||", "?", ":", ")", "else"}


def may_release(rel):
    allowed = set()
    for pattern, releases in HANDLE_OWNERS:
        if fnmatch.fnmatchcase(rel, pattern):
            allowed |= releases
    return allowed


def handle_findings(rel, toks):
    allowed = may_release(rel)
    found = []
    for i, (kind, tok, line) in enumerate(toks):
        if kind != "ident" or tok not in RELEASES or tok in allowed or i + 1 >= len(toks) or toks[i + 1][1] != "(":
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
        owners = " or ".join(p for p, r in HANDLE_OWNERS if tok in r)
        found.append((line, "%s released by hand (%s belongs to its owner, %s)" % (RELEASES[tok], tok, owners)))
    return found


# --- main -------------------------------------------------------------------------------------------

def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    guides, findings = read_guides(root)
    parts = {}  # folder -> its parts' includes of each other
    for folder, filenames in walk(root, SOURCE_DIRS):
        for name in sorted(filenames):
            if not name.endswith(SOURCE_EXTENSIONS):
                continue
            rel = os.path.join(folder, name)
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                text = f.read()
            toks = tokens(text)
            here = co_await_findings(toks)
            incs = includes(text)
            here += climbing_findings(incs)
            if rel.split("/", 1)[0] in PRODUCT_DIRS:
                fixed = fixed_findings(rel, incs)
                # An include that breaks a fixed rule is reported once, by that rule.
                broken = {line for line, _ in fixed}
                here += fixed + [f for f in guide_findings(rel, incs, guides) if f[0] not in broken]
                here += handle_findings(rel, toks)
                part = os.path.splitext(rel)[0]
                for line, inc in incs:
                    if os.path.dirname(inc) == folder and os.path.splitext(inc)[0] != part:
                        parts.setdefault(folder, {}).setdefault(part, {}).setdefault(os.path.splitext(inc)[0], (rel, line))
            findings += [(rel, line, why) for line, why in here]
    for edges in parts.values():
        findings += cycle_findings(edges)
    for rel, line, why in sorted(findings):
        print("%s:%d: %s" % (rel, line, why))
    if findings:
        print("check-rules: %d finding(s)" % len(findings), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
