"""Every shell script of the repository passes shellcheck."""
import os
import re
import shutil
import subprocess

import pytest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# Maintainer scripts have no .sh suffix; they are found by their #! line like the others.
SHEBANG = re.compile(rb"#!\s*(/usr)?/bin/(env\s+)?(sh|bash|dash)\b")


def shell_scripts():
    found = []
    for top, dirs, files in os.walk(SOURCE):
        # Build trees and version control hold no scripts of ours.
        dirs[:] = [d for d in dirs if d not in (".git", "node_modules") and not d.startswith("build")]
        for name in files:
            path = os.path.join(top, name)
            if name.endswith(".sh"):
                found.append(path)
                continue
            try:
                with open(path, "rb") as f:
                    head = f.read(64)
            except OSError:
                continue
            if SHEBANG.match(head):
                found.append(path)
    return sorted(found)


def test_scripts_are_found():
    rel = [os.path.relpath(p, SOURCE) for p in shell_scripts()]
    for expected in ["scripts/test.sh", "packaging/debian/postinst", "packaging/debian/prerm",
                     "packaging/debian/postrm"]:
        assert expected in rel, rel


def test_shellcheck_reports_no_warning():
    shellcheck = shutil.which("shellcheck")
    if shellcheck is None:
        pytest.fail("shellcheck is not installed (scripts/install-deps.sh installs it)")
    scripts = shell_scripts()
    r = subprocess.run([shellcheck, "--severity=warning", "--format=gcc", *scripts],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
