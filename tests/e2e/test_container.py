"""The OCI image under podman, run as operators run exporters.

scripts/build-image.sh builds the image from this build's binary (its observation host is the
simulator's); podman runs it as root with Debian's runc (crun refuses these machines' hybrid
cgroups), explicit ulimits within the machine's hard limits (podman's defaults exceed them), a
read-only root, every capability dropped, no new privileges and the host's network, so the
simulator on loopback is both its proxy and its observation service. The configuration folder is
mounted read-only as a folder, so a changed file is seen at reload.
"""
import os
import resource
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from conftest import free_port, parse_logs
from service_helpers import gauge, scrape, stop_bound, wait_until, write_yaml_config
from simulator import TEST_API_KEY

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_IMAGE = os.path.join(REPO, "scripts", "build-image.sh")
IMAGE = "localhost/skyvane-e2e:test"
CONFIG = "/etc/skyvane/skyvane.yaml"
CA_IN_CONTAINER = "/run/skyvane-test/ca.pem"
# What podman waits before it kills: the unit's TimeoutStopSec, above every bound of a stop.
STOP_TIMEOUT = 30
FAMILIES = ["thermals_outdoor_temp", "thermals_outdoor_humidity", "thermals_outdoor_solar_radiation"]


def fail(message):
    pytest.fail(message, pytrace=False)


def podman(*args, timeout=60, check=True):
    try:
        res = subprocess.run(["podman", *args], capture_output=True, text=True, timeout=timeout)
    except FileNotFoundError:
        fail("podman is not installed (scripts/install-deps.sh installs it)")
    if check and res.returncode != 0:
        fail(f"podman {' '.join(args)} failed ({res.returncode}):\n{res.stderr}")
    return res


def limit(kind, want):
    """A soft:hard pair within the machine's hard limit: podman's default is above it here."""
    hard = resource.getrlimit(kind)[1]
    value = want if hard == resource.RLIM_INFINITY else min(want, hard)
    return f"{value}:{value}"


def hardened(name, config_dir, simulator):
    return ["--name", name, "--runtime", "runc",
            "--ulimit", f"nofile={limit(resource.RLIMIT_NOFILE, 65536)}",
            "--ulimit", f"nproc={limit(resource.RLIMIT_NPROC, 4096)}",
            "--read-only", "--cap-drop=ALL", "--security-opt", "no-new-privileges",
            "--stop-timeout", str(STOP_TIMEOUT), "--network", "host",
            "-v", f"{config_dir}:/etc/skyvane:ro",
            "-v", f"{simulator.ca}:{CA_IN_CONTAINER}:ro",
            "-e", f"HTTPS_PROXY={simulator.proxy}", "-e", f"SSL_CERT_FILE={CA_IN_CONTAINER}"]


@pytest.fixture(scope="module")
def image(skyvane):
    if os.geteuid() != 0:
        fail("the container test runs podman as root; run it as root")
    if shutil.which("podman") is None or shutil.which("buildah") is None:
        fail("podman or buildah is not installed (scripts/install-deps.sh installs them)")
    t0 = time.monotonic()
    res = subprocess.run([BUILD_IMAGE, "--binary", skyvane, "--tag", IMAGE],
                         capture_output=True, text=True, timeout=1200)
    if res.returncode != 0:
        fail(f"scripts/build-image.sh failed ({res.returncode}):\n{res.stderr[-4000:]}")
    print(f"image built in {time.monotonic() - t0:.0f} s: {res.stdout.strip()}")
    yield IMAGE
    # Each run builds it afresh: an old copy would only fill the disk.
    podman("rmi", "--force", IMAGE, check=False)


@pytest.fixture
def names():
    """Container names for one test; whatever is left of them is removed at the end."""
    made = []

    def _name():
        made.append("skyvane-e2e-" + uuid.uuid4().hex[:10])
        return made[-1]
    yield _name
    for n in made:
        podman("rm", "--force", "--time", "0", n, check=False)


def config_dir(tmp_path, port, stations, **kw):
    d = tmp_path / "etc-skyvane"
    d.mkdir(exist_ok=True)
    os.chmod(d, 0o755)
    path = write_yaml_config(d / "skyvane.yaml", port, stations, addr="127.0.0.1", **kw)
    os.chmod(path, 0o644)  # the container's user is 65532, not the file's owner
    return d


def state(name, field):
    return podman("inspect", "--format", "{{" + field + "}}", name).stdout.strip()


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def test_image_settings(image):
    cfg = podman("image", "inspect", "--format",
                 "{{json .Config.User}} {{json .Config.Entrypoint}} {{json .Config.Cmd}} "
                 "{{json .Config.ExposedPorts}} {{json .Config.Healthcheck}}", image).stdout.split()
    assert cfg == ['"65532:65532"', '["/usr/bin/skyvane"]', '["-c","/etc/skyvane/skyvane.yaml"]',
                   '{"9130/tcp":{}}', "null"]
    labels = podman("image", "inspect", "--format", "{{json .Labels}}", image).stdout
    for key in ("title", "description", "source", "version", "revision", "licenses", "created"):
        assert f'"org.opencontainers.image.{key}"' in labels, key


def test_image_holds_skyvane_check(image, names, simulator, tmp_path):
    # The mounted file, checked inside the container as the service would load it there.
    port = free_port()
    d = config_dir(tmp_path, port, ["box-1"])
    r = podman("run", "--rm", *hardened(names(), d, simulator), "--entrypoint",
               "/usr/bin/skyvane-check", image, "config", "--strict", CONFIG, check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"PromPort: (uint16) {port}," in r.stdout and r.stdout.rstrip().endswith(": OK")
    assert TEST_API_KEY not in r.stdout + r.stderr


def test_serves_reloads_and_stops_hardened(image, names, simulator, tmp_path):
    port = free_port()
    d = config_dir(tmp_path, port, ["box-1"])
    name = names()
    podman("run", "--detach", *hardened(name, d, simulator), image, "-c", CONFIG, "-d")

    def metrics():
        if state(name, ".State.Status") != "running":
            fail(f"the container stopped:\n{podman('logs', name).stderr}")
        return scrape(port)[1]
    m = wait_until(lambda: metrics() or None, timeout=30, what="the metrics endpoint")
    for family in FAMILIES:
        assert gauge(m, family, "box-1") is not None, family

    # The unprivileged user, no effective capability, no service manager's socket.
    pid = int(state(name, ".State.Pid"))
    status = proc_status(pid)
    assert status["Uid"].split() == ["65532"] * 4
    assert status["Gid"].split() == ["65532"] * 4
    assert int(status["CapEff"], 16) == 0 and int(status["CapPrm"], 16) == 0
    assert status["NoNewPrivs"] == "1"
    with open(f"/proc/{pid}/environ", "rb") as f:
        assert b"NOTIFY_SOCKET=" not in f.read()

    # A changed file in the mounted folder, then SIGHUP: the new station is served.
    config_dir(tmp_path, port, ["box-1", ("box-2", "Shed")])
    podman("kill", "--signal", "HUP", name)
    wait_until(lambda: gauge(scrape(port)[1], "thermals_outdoor_temp", "Shed") is not None,
               timeout=20, what="the reloaded station")

    t0 = time.monotonic()
    podman("stop", name, timeout=60)
    took = time.monotonic() - t0
    assert state(name, ".State.ExitCode") == "0"
    assert took < stop_bound(), f"podman stop took {took:.1f} s"
    logs = podman("logs", name)
    text = logs.stdout + logs.stderr
    assert TEST_API_KEY not in text
    msgs = [l.get("message") for l in parse_logs(logs.stderr)]
    assert "Got stop signal: terminated; stopping" in msgs
    assert msgs[-1] == "Exiting."


def test_stop_during_first_fetch_is_bounded(image, names, simulator, tmp_path):
    port = free_port()
    d = config_dir(tmp_path, port, ["hang-1"])
    name = names()
    podman("run", "--detach", *hardened(name, d, simulator), image, "-c", CONFIG, "-d")
    wait_until(lambda: "Listening for signals..." in podman("logs", name).stderr, timeout=20,
               what="the start")
    wait_until(lambda: simulator.requests("hang-1"), timeout=20, what="the first fetch's request")
    t0 = time.monotonic()
    podman("stop", name, timeout=60)
    took = time.monotonic() - t0
    assert state(name, ".State.ExitCode") == "0"
    # The hung first fetch is given its 10 s, then cut.
    assert took < stop_bound(fetch_hangs=True), f"podman stop took {took:.1f} s"


def unreadable(d):
    path = d / "skyvane.yaml"
    os.chmod(path, 0o600)  # owned by root; the container's user is 65532
    return str(path)


# (test name, what to do to the mounted folder, whether to mount it, what stderr must hold)
BAD_CASES = [
    ("missing_file", lambda d: os.remove(d / "skyvane.yaml"), True,
     [f"failed to parse config '{CONFIG}': open {CONFIG}: no such file or directory"]),
    ("unreadable_file", unreadable, True,
     [f"failed to parse config '{CONFIG}': open {CONFIG}: permission denied"]),
    # Without the mount the image's example runs: its key is a placeholder, which the service
    # refuses, so the first fetch fails.
    ("no_mount", lambda d: None, False, ["received 401 Unauthorized on GET "]),
]


@pytest.mark.parametrize("case", BAD_CASES, ids=[c[0] for c in BAD_CASES])
def test_bad_configuration_exits_1_with_a_clear_line(image, names, simulator, tmp_path, case):
    _, breakage, mount, wants = case
    d = config_dir(tmp_path, free_port(), ["box-1"])
    breakage(d)
    args = hardened(names(), d, simulator)
    if not mount:
        i = args.index(f"{d}:/etc/skyvane:ro")
        del args[i - 1:i + 1]
    res = podman("run", *args, image, timeout=60, check=False)
    assert res.returncode == 1, res.stderr
    for want in wants:
        assert want in res.stderr, res.stderr
    assert TEST_API_KEY not in res.stderr + res.stdout
