"""The image is reproducible: two clones of one commit in different folders, each built from
scratch by scripts/build-image.sh, give the same image id."""
import os
import shutil
import subprocess

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def fail(message):
    pytest.fail(message, pytrace=False)


def run(cmd, cwd=None, timeout=60, env=None):
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout, env=env)
    if r.returncode != 0:
        fail(f"{' '.join(cmd)} failed ({r.returncode}):\n{r.stdout[-2000:]}{r.stderr[-4000:]}")
    return r


def test_two_clones_of_one_commit_give_one_image_id(tmp_path):
    if os.geteuid() != 0:
        fail("the image build runs buildah as root; run it as root")
    for tool in ("buildah", "podman", "git"):
        if shutil.which(tool) is None:
            fail(f"{tool} is not installed (scripts/install-deps.sh installs it)")
    commit = run(["git", "rev-parse", "HEAD"], cwd=REPO).stdout.strip()
    env = dict(os.environ, SKYVANE_OBSERVATION_HOST="obs.skyvane.test")
    env.pop("SOURCE_DATE_EPOCH", None)  # the commit's time, as a user's build takes it
    ids, tags = [], []
    try:
        # Folders of different names and depths: the path must not reach the image.
        for i, folder in enumerate([tmp_path / "a", tmp_path / "deeper" / "clone-b"]):
            folder.parent.mkdir(parents=True, exist_ok=True)
            run(["git", "clone", "--quiet", "--no-checkout", REPO, str(folder)], timeout=300)
            run(["git", "checkout", "--quiet", commit], cwd=folder)
            tag = f"localhost/skyvane-repro-{i}:test"
            tags.append(tag)
            r = run([str(folder / "scripts" / "build-image.sh"), "--tag", tag], cwd=folder,
                    timeout=1800, env=env)
            image_id = [l.split(": ", 1)[1] for l in r.stdout.splitlines() if l.startswith("id: ")]
            assert image_id, r.stdout
            ids.append(image_id[-1])
        assert ids[0] == ids[1], f"two builds of {commit} differ: {ids}"
    finally:
        for tag in tags:
            subprocess.run(["podman", "rmi", "--force", tag], capture_output=True, timeout=120)
