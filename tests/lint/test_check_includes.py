"""scripts/check-includes.py on small made-up source trees: it passes a tree whose links match
its includes and names the fault in each broken one."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-includes.py")

# Three folders: a uses b in its header and c in a source; b's header uses c.
GOOD = {
    "src/a/CMakeLists.txt": "add_library(skyvane_a STATIC a.cc)\n"
                            "target_link_libraries(skyvane_a PUBLIC skyvane_b PRIVATE skyvane::options)\n",
    "src/a/a.h": '#pragma once\n#include "b/b.h"\n',
    "src/a/a.cc": '#include "a/a.h"\n#include "c/c.h"\n',
    "src/b/CMakeLists.txt": "# target_link_libraries(skyvane_b PUBLIC skyvane_a)  (commented out)\n"
                            "add_library(skyvane_b STATIC b.cc)\n"
                            "target_link_libraries(skyvane_b\n  PUBLIC skyvane_c\n  PRIVATE fmt::fmt)\n",
    "src/b/b.h": '#pragma once\n#include "c/c.h"\n',
    "src/b/b.cc": '#include "b/b.h"\n#include <fmt/format.h>\n',
    "src/c/CMakeLists.txt": "add_library(skyvane_c STATIC c.cc)\n",
    "src/c/c.h": "#pragma once\n",
    "src/c/c.cc": '#include "c/c.h"\n',
}

CASES = [
    # (name, changes to GOOD, expected text in the report; None: passes)
    ("Clean", {}, None),
    ("IncludeWithoutLink", {"src/c/c.cc": '#include "c/c.h"\n#include "a/a.h"\n'},
     "src/c/c.cc includes a/ but skyvane_c does not link skyvane_a"),
    ("PrivateLinkOfADependencyGivesNoHeaders",
     {"src/b/CMakeLists.txt": "add_library(skyvane_b STATIC b.cc)\n"
                              "target_link_libraries(skyvane_b PRIVATE skyvane_c)\n",
      "src/b/b.h": "#pragma once\n", "src/b/b.cc": '#include "c/c.h"\n'},
     "src/a/a.cc includes c/ but skyvane_a does not link skyvane_c"),
    ("HeaderNeedsPublicLink",
     {"src/a/CMakeLists.txt": "add_library(skyvane_a STATIC a.cc)\n"
                              "target_link_libraries(skyvane_a PRIVATE skyvane_b skyvane_c)\n"},
     "src/a/a.h (a header) includes b/ but skyvane_a links it only PRIVATE"),
    ("UnusedLink", {"src/c/CMakeLists.txt": "add_library(skyvane_c STATIC c.cc)\n"
                                            "target_link_libraries(skyvane_c PRIVATE skyvane_b)\n"},
     "skyvane_c links b but no file of src/c/ includes b/"),
    ("PublicLinkOnlySourcesUse",
     {"src/a/CMakeLists.txt": "add_library(skyvane_a STATIC a.cc)\n"
                              "target_link_libraries(skyvane_a PUBLIC skyvane_b skyvane_c)\n"},
     "skyvane_a links c PUBLIC but only sources of src/a/ include c/"),
]


@pytest.mark.parametrize("name,changes,want", CASES, ids=[c[0] for c in CASES])
def test_check_includes(tmp_path, name, changes, want):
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
        assert want in run.stdout

