#!/usr/bin/env python3
"""Checks that the CMake graph of src/ is its include graph.

Each folder src/<f>/ is built by the libraries its CMakeLists.txt adds (skyvane_<f> and helpers).
A file of src/<f>/ that includes "<g>/..." of another folder needs skyvane_<g> within reach: linked
directly, or through the PUBLIC links of what it links (PRIVATE links of a dependency give no
headers). Beyond that, the links must say no more than the includes:
  - a header (.h) that includes "<g>/..." needs <g> through a PUBLIC link, since users get it too;
  - a folder linking skyvane_<g> directly must include some "<g>/..." header;
  - a PUBLIC link to skyvane_<g> needs a header of the folder that includes "<g>/...".
Every problem is printed as one line; the exit status is 1 when there is any.

Usage: check-includes.py [SOURCE_DIR]   (default: the repository holding this script)
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([A-Za-z0-9_]+)/[^">]+[">]', re.M)
ADD_LIBRARY = re.compile(r"\badd_library\s*\(\s*([A-Za-z0-9_:.+-]+)", re.I)
LINK = re.compile(r"\btarget_link_libraries\s*\(([^)]*)\)", re.I)
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE"}
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".cc", ".cpp", ".inc", ".in")


def strip_comments(text):
    # A '#' starts a comment outside quotes; bracket comments are not used in this project.
    out = []
    for line in text.splitlines():
        quoted = False
        for i, c in enumerate(line):
            if c == '"':
                quoted = not quoted
            elif c == "#" and not quoted:
                line = line[:i]
                break
        out.append(line)
    return "\n".join(out)


def read_cmake(src):
    """{folder: set of targets} and {target: [(visibility, dependency)]} of src/*/CMakeLists.txt."""
    targets, links = {}, {}
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            text = strip_comments(f.read())
        targets[folder] = set(ADD_LIBRARY.findall(text))
        for body in LINK.findall(text):
            words = body.split()
            if not words:
                continue
            target, visibility = words[0], "PUBLIC"  # the plain signature behaves like PUBLIC
            for word in words[1:]:
                if word in KEYWORDS:
                    visibility = word
                else:
                    links.setdefault(target, []).append((visibility, word))
    return targets, links


def scan_includes(src, folder):
    """{included folder: [(file relative to src, is header)]} of one source folder."""
    found = {}
    for top, _, files in os.walk(os.path.join(src, folder)):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(top, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            rel = os.path.relpath(path, src)
            for other in INCLUDE.findall(text):
                found.setdefault(other, []).append((rel, name.endswith((".h", ".hh", ".hpp"))))
    return found


def check(source_dir):
    src = os.path.join(source_dir, "src")
    targets, links = read_cmake(src)
    owner = {t: folder for folder, ts in targets.items() for t in ts}

    def public_closure(target, seen):
        # Folders whose headers come with linking `target`: its own and those of its PUBLIC
        # (or INTERFACE) links, recursively.
        if target in seen or target not in owner:
            return set()
        seen.add(target)
        reach = {owner[target]}
        for visibility, dep in links.get(target, []):
            if visibility in ("PUBLIC", "INTERFACE"):
                reach |= public_closure(dep, seen)
        return reach

    problems = []
    for folder in sorted(targets):
        own = targets[folder]
        public, private = set(), set()
        direct = {}  # project folder -> visibilities of the folder's direct links to it
        for t in own:
            for visibility, dep in links.get(t, []):
                if dep not in owner or owner[dep] == folder:
                    continue
                direct.setdefault(owner[dep], set()).add(visibility)
                reach = public_closure(dep, set())
                (public if visibility in ("PUBLIC", "INTERFACE") else private).update(reach)
        includes = scan_includes(src, folder)
        main = f"skyvane_{folder}" if f"skyvane_{folder}" in own else sorted(own)[0] if own else folder
        for other, users in sorted(includes.items()):
            if other == folder or other not in targets:
                continue
            file = users[0][0]
            if other not in public | private:
                problems.append(f"src/{file} includes {other}/ but {main} does not link "
                                f"{'/'.join(sorted(targets[other])) or other}")
                continue
            headers = [f for f, is_header in users if is_header]
            if headers and other not in public:
                problems.append(f"src/{headers[0]} (a header) includes {other}/ but {main} "
                                f"links it only PRIVATE: make it PUBLIC")
        for other, visibilities in sorted(direct.items()):
            users = includes.get(other, [])
            if not users:
                problems.append(f"{main} links {other} but no file of src/{folder}/ includes "
                                f"{other}/: drop the link")
            elif visibilities & {"PUBLIC", "INTERFACE"} and not any(h for _, h in users):
                problems.append(f"{main} links {other} PUBLIC but only sources of src/{folder}/ "
                                f"include {other}/: make it PRIVATE")
    return problems


def main(argv):
    source_dir = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = check(os.path.abspath(source_dir))
    for p in problems:
        print(p)
    if problems:
        print(f"check-includes: {len(problems)} problem(s): the CMake links of src/ differ from "
              "its includes", file=sys.stderr)
        return 1
    print("check-includes: every src/ folder links what it includes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
