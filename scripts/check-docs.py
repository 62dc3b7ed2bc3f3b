#!/usr/bin/env python3
"""Checks the documentation against the tree, and keeps history out of it.

1. The folder link list of docs/architecture.md (the text block between the markers
   `<!-- folder-links:begin -->` and `<!-- folder-links:end -->`, one line `folder: dep dep ...`
   per src/ folder) equals the direct links of src/*/CMakeLists.txt between project folders.
2. Every src/ folder with a CMakeLists.txt has a row `src/<folder>/` in docs/architecture.md.
3. Paths of the repository named in the documents (`src/...`, `scripts/...`, relative Markdown
   links, ...) exist; names with a wildcard or a placeholder are not checked.
4. Every shell block of README.md names what runs its commands: the line before the fence is
   `<!-- run by: PATH ... -->`, each PATH exists, and each command's program appears in one of
   them (so a README command is one a test or scripts/run.sh runs, and names where).
5. The user and maintainer documents hold no history: no commit id, no time or date of a run,
   no account of how the work went ("the last stop", "that morning", "an hour earlier", ...).
   Figures belong in docs/performance.md, one set per version, without when they were taken.

Every problem is printed as one line `file:line: what`; the exit status is 1 when there is any.

Usage: check-docs.py [SOURCE_DIR]   (default: the repository holding this script)
"""

import glob
import importlib.util
import os
import re
import sys

ARCHITECTURE = "docs/architecture.md"
LINKS_BEGIN = "<!-- folder-links:begin -->"
LINKS_END = "<!-- folder-links:end -->"

# Documents for users and maintainers; CHANGELOG.md is history by design and is not scanned.
DOCUMENTS = ["README.md", "docs/*.md", "docs/*.8", "src/*/README.md", "bench/**/README.md",
             "tools/README.md", "deploy/**/README.md"]

# A run of 7 to 40 hex digits holding both a digit and a letter reads as a commit id, except the
# made-up example values that count up from 0 (API keys and hashes in examples).
HEX_RUN = re.compile(r"(?<![0-9A-Za-z_])[0-9a-f]{7,40}(?![0-9A-Za-z_])")
EXAMPLE_HEX = "0123456789abcdef" * 3
HISTORY = [
    (re.compile(r"\b\d{1,2}:\d{2}(?::\d{2})?\s?(?:UTC|GMT|Z)\b"), "a time of day"),
    (re.compile(r"\b\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2})?"), "a date"),
    (re.compile(r"\b(?:last|this|that|previous|earlier|morning's|day's) stop\b", re.I),
     "an account of the work"),
    (re.compile(r"\b(?:that|this) (?:morning|afternoon|evening)\b", re.I), "an account of the work"),
    (re.compile(r"\bthe morning's\b", re.I), "an account of the work"),
    (re.compile(r"\b(?:an|one|two|a few|\d+) (?:hours?|minutes?|days?) (?:earlier|before|ago)\b",
                re.I), "an account of the work"),
    (re.compile(r"\b(?:final|latest) (?:code|tree)\b", re.I), "an account of the work"),
]

# Repository paths worth checking: these top-level folders, and the files named like this.
PATH = re.compile(r"(?<![\w./-])((?:src|scripts|tests|tools|bench|packaging|docs|fuzz|deploy|cmake)"
                  r"/[^\s`'\"()\[\]|]*)")
MD_LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")
PLACEHOLDER = re.compile(r"[*{}<>$]|\.\.\.")


def load_check_includes():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-includes.py")
    spec = importlib.util.spec_from_file_location("check_includes", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def cmake_links(source_dir):
    """{folder: set of project folders it links directly} from src/*/CMakeLists.txt."""
    targets, links = load_check_includes().read_cmake(os.path.join(source_dir, "src"))
    owner = {t: folder for folder, ts in targets.items() for t in ts}
    graph = {}
    for folder, own in targets.items():
        deps = set()
        for target in own:
            for _, dep in links.get(target, []):
                if dep in owner and owner[dep] != folder:
                    deps.add(owner[dep])
        graph[folder] = deps
    return graph


def documented_links(text):
    """({folder: set}, line of the block, problems) from the block between the markers."""
    lines = text.splitlines()
    try:
        begin = lines.index(LINKS_BEGIN)
        end = lines.index(LINKS_END, begin)
    except ValueError:
        return None, 0, [f"no block between {LINKS_BEGIN} and {LINKS_END}"]
    graph, problems = {}, []
    for number in range(begin + 1, end):
        line = lines[number].strip()
        if not line or line.startswith("```"):
            continue
        folder, colon, deps = line.partition(":")
        if not colon or not re.fullmatch(r"[A-Za-z0-9_]+", folder.strip()):
            problems.append(f"{ARCHITECTURE}:{number + 1}: not a `folder: dep dep ...` line: {line}")
            continue
        folder = folder.strip()
        if folder in graph:
            problems.append(f"{ARCHITECTURE}:{number + 1}: {folder} listed twice")
        graph[folder] = set(deps.split())
    return graph, begin + 1, problems


def check_links(source_dir):
    path = os.path.join(source_dir, ARCHITECTURE)
    if not os.path.isfile(path):
        return [f"{ARCHITECTURE}: missing"]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    documented, line, problems = documented_links(text)
    if documented is None:
        return [f"{ARCHITECTURE}: {p}" for p in problems]
    actual = cmake_links(source_dir)
    for folder in sorted(set(actual) | set(documented)):
        where = f"{ARCHITECTURE}:{line}"
        if folder not in documented:
            problems.append(f"{where}: src/{folder}/ is missing from the link list; CMake: "
                            f"{folder}: {' '.join(sorted(actual[folder]))}")
        elif folder not in actual:
            problems.append(f"{where}: {folder} is in the link list but src/{folder}/ has no "
                            "CMakeLists.txt")
        elif documented[folder] != actual[folder]:
            problems.append(f"{where}: {folder} links {' '.join(sorted(actual[folder])) or 'nothing'}"
                            f" in CMake, the list says {' '.join(sorted(documented[folder])) or 'nothing'}")
        if folder in actual and f"`src/{folder}/`" not in text:
            problems.append(f"{ARCHITECTURE}: src/{folder}/ has no row in the folder table")
    return problems


def documents(source_dir):
    found = set()
    for pattern in DOCUMENTS:
        for path in glob.glob(os.path.join(source_dir, pattern), recursive=True):
            if os.path.isfile(path) and "/build" not in os.path.relpath(path, source_dir):
                found.add(os.path.relpath(path, source_dir))
    return sorted(found)


def check_history(rel, lines):
    problems = []
    for number, line in enumerate(lines, 1):
        if rel.endswith(".8") and line.startswith(".TH "):
            continue  # a man page's own date
        for run in HEX_RUN.findall(line):
            if re.search(r"[0-9]", run) and re.search(r"[a-f]", run) and not EXAMPLE_HEX.startswith(run):
                problems.append(f"{rel}:{number}: a commit id? {run}")
        for pattern, what in HISTORY:
            m = pattern.search(line)
            if m:
                problems.append(f"{rel}:{number}: {what}: {m.group(0)!r}")
    return problems


def check_paths(source_dir, rel, lines):
    problems = []
    base = os.path.dirname(os.path.join(source_dir, rel))
    for number, line in enumerate(lines, 1):
        for target in MD_LINK.findall(line):
            if re.match(r"[a-z]+:", target) or PLACEHOLDER.search(target):
                continue
            if not os.path.exists(os.path.normpath(os.path.join(base, target))):
                problems.append(f"{rel}:{number}: link to {target}, which does not exist")
        for name in PATH.findall(line):
            name = name.split("#")[0].rstrip(".,:;")
            if PLACEHOLDER.search(name):
                continue
            if not os.path.exists(os.path.join(source_dir, name)):
                problems.append(f"{rel}:{number}: names {name}, which does not exist")
    return problems


RUN_BY = re.compile(r"^<!--\s*run by:\s*(.+?)\s*-->$")
SHELL_FENCE = re.compile(r"^```(?:sh|bash|shell)\s*$")


def programs(command):
    """The programs a shell command line runs: the first word of each part, past sudo, env
    assignments and grouping."""
    found = []
    for part in re.split(r"&&|\|\||[;|()]", command):
        words = [w for w in part.split() if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=\S*", w)]
        while words and words[0] in ("sudo", "exec", "env"):
            words = words[1:]
        if words and words[0] not in ("cd",) and not words[0].startswith("#"):
            found.append(words[0])
    return found


def check_run_by(source_dir, rel, lines):
    problems = []
    for number, line in enumerate(lines):
        if not SHELL_FENCE.match(line):
            continue
        previous = next((l.strip() for l in reversed(lines[:number]) if l.strip()), "")
        m = RUN_BY.match(previous)
        if not m:
            problems.append(f"{rel}:{number + 1}: a shell block without `<!-- run by: PATH ... -->` "
                            "naming the test or script that runs its commands")
            continue
        texts = []
        for name in m.group(1).split():
            path = os.path.join(source_dir, name)
            if not os.path.isfile(path):
                problems.append(f"{rel}:{number + 1}: run by {name}, which does not exist")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                texts.append(f.read())
        command = ""
        for body in lines[number + 1:]:
            if body.startswith("```"):
                break
            command += body.split(" #")[0].rstrip()
            if command.endswith("\\"):
                command = command[:-1] + " "
                continue
            for program in programs(command):
                # The program as written (a path such as scripts/x.sh) or its bare name.
                names = "|".join(re.escape(n) for n in {program, os.path.basename(program)})
                word = re.compile(r"(?<![\w/-])(?:" + names + r")(?![\w-])")
                if texts and not any(word.search(t) for t in texts):
                    problems.append(f"{rel}:{number + 1}: {program} is run by none of {m.group(1)}")
            command = ""
    return problems


def check(source_dir):
    problems = check_links(source_dir)
    readme = os.path.join(source_dir, "README.md")
    if os.path.isfile(readme):
        with open(readme, encoding="utf-8") as f:
            problems += check_run_by(source_dir, "README.md", f.read().splitlines())
    for rel in documents(source_dir):
        with open(os.path.join(source_dir, rel), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        problems += check_history(rel, lines)
        problems += check_paths(source_dir, rel, lines)
    return problems


def main(argv):
    source_dir = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = check(os.path.abspath(source_dir))
    for p in problems:
        print(p)
    if problems:
        print(f"check-docs: {len(problems)} problem(s) in the documentation", file=sys.stderr)
        return 1
    print("check-docs: the documentation matches the tree and holds no history")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
