"""scripts/check-docs.py on small made-up trees: it passes a tree whose documents match it and
names the fault in each broken one."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-docs.py")

ARCHITECTURE = """# Architecture

| folder | what |
|---|---|
| `src/a/` | uses b |
| `src/b/` | base |

<!-- folder-links:begin -->
```text
a: b
b:
```
<!-- folder-links:end -->
"""

# Two folders: a links b (and a third-party target, which the list leaves out).
GOOD = {
    "src/a/CMakeLists.txt": "add_library(skyvane_a STATIC a.cc)\n"
                            "target_link_libraries(skyvane_a PUBLIC skyvane_b PRIVATE fmt::fmt)\n",
    "src/b/CMakeLists.txt": "add_library(skyvane_b STATIC b.cc)\n",
    "src/b/README.md": "# b\n\nThe base; see [the architecture](../../docs/architecture.md).\n",
    "docs/architecture.md": ARCHITECTURE,
    "docs/skyvane.8": '.TH SKYVANE 8 2026-12-16 "SkyVane"\n.SH NAME\nskyvane\n',
    "README.md": "# X\n\nKey `0123456789abcdef0123456789abcdef`; `src/a/CMakeLists.txt`; "
                 "`tests/e2e/test_*.py`; [arch](docs/architecture.md#links).\n\n"
                 "<!-- run by: scripts/run.sh -->\n```sh\nsudo cmake -S . -B build \\\n"
                 "    -DX=1 && (cd build && FOO=1 ninja)  # builds\n```\n",
    "scripts/run.sh": "cmake -S . -B build\nninja -C build\n",
    "CHANGELOG.md": "# Changelog\n\n## 0.1.0 (2026-12-16, 6ec8d2b)\n",
}

CASES = [
    # (name, changes to GOOD, expected text in the report; None: passes)
    ("Clean", {}, None),
    ("LinkMissingFromList",
     {"src/b/CMakeLists.txt": "add_library(skyvane_b STATIC b.cc)\n"
                              "add_library(skyvane_c STATIC c.cc)\n"
                              "target_link_libraries(skyvane_b PRIVATE skyvane_c)\n",
      "src/c/CMakeLists.txt": "add_library(skyvane_c STATIC c.cc)\n"},
     "src/c/ is missing from the link list; CMake: c: "),
    ("ListSaysMoreThanCMake",
     {"src/a/CMakeLists.txt": "add_library(skyvane_a STATIC a.cc)\n"},
     "a links nothing in CMake, the list says b"),
    ("ListedFolderGone", {"docs/architecture.md": ARCHITECTURE.replace("b:\n", "b:\nz: b\n")},
     "z is in the link list but src/z/ has no CMakeLists.txt"),
    ("FolderWithoutRow",
     {"docs/architecture.md": ARCHITECTURE.replace("| `src/b/` | base |\n", "")},
     "src/b/ has no row in the folder table"),
    ("NoListAtAll", {"docs/architecture.md": "# Architecture\n"}, "no block between"),
    ("CommitId", {"README.md": "Final figures (6ec8d2b).\n"}, "README.md:1: a commit id? 6ec8d2b"),
    ("RunTime", {"docs/performance.md": "Run at 14:31 UTC.\n"}, "a time of day: '14:31 UTC'"),
    ("RunDate", {"src/b/README.md": "Measured 2026-12-16.\n"}, "a date: '2026-12-16'"),
    ("Narration", {"docs/reliability.md": "Against the last stop's code:\n"},
     "an account of the work: 'last stop'"),
    ("Morning", {"README.md": "Same machine that morning.\n"}, "'that morning'"),
    ("HourEarlier", {"README.md": "Two runs an hour earlier.\n"}, "'an hour earlier'"),
    ("ManPageBodyDate", {"docs/skyvane.8": '.TH SKYVANE 8 2026-12-16 "S"\nSince 2026-01-02.\n'},
     "docs/skyvane.8:2: a date"),
    ("MissingPath", {"README.md": "See `scripts/gone.sh`.\n"}, "names scripts/gone.sh, which does not exist"),
    ("ShellBlockWithoutRunBy", {"README.md": "# X\n\n```sh\nls\n```\n"},
     "README.md:3: a shell block without `<!-- run by: PATH ... -->`"),
    ("RunByMissingFile", {"README.md": "<!-- run by: tests/gone.py -->\n```sh\nls\n```\n"},
     "README.md:2: run by tests/gone.py, which does not exist"),
    ("ProgramRunByNone",
     {"README.md": "<!-- run by: scripts/run.sh -->\n```sh\ncmake --build build\n"
                   "sudo systemctl reload skyvane\n```\n"},
     "README.md:2: systemctl is run by none of scripts/run.sh"),
    ("BrokenLink", {"docs/architecture.md": ARCHITECTURE + "[x](operations.md)\n"},
     "link to operations.md, which does not exist"),
]


@pytest.mark.parametrize("name,changes,want", CASES, ids=[c[0] for c in CASES])
def test_check_docs(tmp_path, name, changes, want):
    for rel, text in {**GOOD, **changes}.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    run = subprocess.run([sys.executable, SCRIPT, str(tmp_path)], capture_output=True, text=True,
                         timeout=60)
    if want is None:
        assert run.returncode == 0, run.stdout + run.stderr
    else:
        assert run.returncode == 1, run.stdout + run.stderr
        assert want in run.stdout, run.stdout
