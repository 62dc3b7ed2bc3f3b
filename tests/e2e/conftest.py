"""Shared fixtures for the end-to-end tests: the built binary, a runner, log parsing, ports."""
import errno
import fcntl
import json
import os
import random
import re
import signal
import socket
import subprocess
import tempfile
import time

import pytest

PLAIN_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})? ")


def pytest_addoption(parser):
    parser.addoption("--skyvane", required=True, help="path of the built skyvane binary")
    parser.addoption("--build-dir", required=True, help="the CMake build folder")
    # A cross build runs its binary under qemu-user, named here with its arguments
    # ("qemu-aarch64-static;-L;<sysroot>", CMake's list form, or blank-separated).
    parser.addoption("--run-prefix", default="", help="command that runs the binary (an emulator)")
    parser.addoption("--deb-arch", default="", help="Debian architecture the binary is built for")
    # The images test takes the cross builds' binaries beside this build's (ARCH=PATH, repeated).
    parser.addoption("--cross-binary", action="append", default=[],
                     help="ARCH=PATH of a cross-built binary (repeatable)")


@pytest.fixture(scope="session")
def skyvane(request):
    return os.path.abspath(request.config.getoption("--skyvane"))


@pytest.fixture(scope="session")
def build_dir(request):
    return os.path.abspath(request.config.getoption("--build-dir"))


@pytest.fixture(scope="session")
def run_prefix(request):
    text = request.config.getoption("--run-prefix")
    return [a for a in re.split(r"[;\s]+", text) if a]


def clean_env(**extra):
    """An environment without the variables that change the service's behaviour."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("SKYV_DEBUG", "SKYV_CFG", "NOTIFY_SOCKET", "HTTPS_PROXY", "https_proxy",
                        "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE")}
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


class Run:
    def __init__(self, proc_result):
        self.status = proc_result.returncode
        self.stdout = proc_result.stdout
        self.stderr = proc_result.stderr

    @property
    def logs(self):
        return parse_logs(self.stderr)


def parse_logs(stderr):
    """The structured log lines of a stderr text (plain-logger lines are skipped)."""
    out = []
    for line in stderr.splitlines():
        if line.startswith("{\"level\":"):
            out.append(json.loads(line))
    return out


def plain_lines(stderr):
    return [l for l in stderr.splitlines() if PLAIN_PREFIX.match(l)]


@pytest.fixture
def run(skyvane, run_prefix):
    """Runs the binary to completion: run(args, env=..., timeout=...) -> Run."""
    def _run(args, env=None, timeout=20, stdin=subprocess.DEVNULL):
        res = subprocess.run(run_prefix + [skyvane] + list(args), env=env if env is not None else clean_env(),
                             stdin=stdin, capture_output=True, text=True, timeout=timeout)
        return Run(res)
    return _run


# Ports for listeners that must be told their port before they start: the service's configuration
# takes no port 0, and nginx, squid and Prometheus read theirs from a file. Asking the kernel for
# one (bind to 0, close, reuse) races with every other socket on the machine: the port is in the
# ephemeral range, where outgoing connections and other binds to port 0 take theirs. These come
# from below that range instead, which the kernel never hands out by itself, and each one is held
# by a lock file for the life of this pytest process, so parallel runs of the harness never name
# the same port.
PORT_LOCK_DIR = os.path.join(tempfile.gettempdir(), "skyvane-e2e-ports")
_LOWEST_PORT = 10000
_PORT_TRIES = 500
_held_ports = {}  # port -> its open lock file, kept until the process ends


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port):
    """Whether nothing holds `port` on any address, in either family (without SO_REUSEADDR, so
    a port with connections still in TIME_WAIT is passed over too)."""
    families = [(socket.AF_INET, "0.0.0.0")]
    if socket.has_ipv6:
        families.append((socket.AF_INET6, "::"))
    for family, any_addr in families:
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind((any_addr, port))
        except OSError as e:
            if e.errno == errno.EADDRNOTAVAIL and family == socket.AF_INET6:
                continue  # no IPv6 on this machine
            return False
    return True


def free_port():
    """A loopback port that nothing uses now and that stays reserved to this test process."""
    high = _ephemeral_low() - 1
    assert high > _LOWEST_PORT + 1000, f"ephemeral port range starts too low ({high + 1})"
    os.makedirs(PORT_LOCK_DIR, exist_ok=True)
    try:
        os.chmod(PORT_LOCK_DIR, 0o1777)  # shared by every user's runs, like /tmp
    except OSError:
        pass  # someone else's: they opened it up
    rng = random.SystemRandom()
    for _ in range(_PORT_TRIES):
        port = rng.randint(_LOWEST_PORT, high)
        if port in _held_ports:
            continue
        path = os.path.join(PORT_LOCK_DIR, f"{port}.lock")
        try:
            lock = open(path, "a")
        except OSError:
            continue  # another user's lock file
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        if _bindable(port):
            _held_ports[port] = lock
            return port
        lock.close()
    raise AssertionError(f"no free port below {high + 1} after {_PORT_TRIES} tries")


class Daemon:
    """A running skyvane process whose stderr is collected in the background."""

    def __init__(self, args, env, stderr_path):
        self.stderr_path = stderr_path
        self._err = open(stderr_path, "wb")
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self._err)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def logs(self):
        return parse_logs(self.stderr())

    def wait_for_log(self, pred, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for entry in self.logs():
                if pred(entry):
                    return entry
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"log line not seen; stderr was:\n{self.stderr()}")

    def wait_for_port(self, port, host="127.0.0.1", timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection((host, port), timeout=0.5):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    raise AssertionError(f"exited with {self.proc.returncode}:\n{self.stderr()}")
                time.sleep(0.05)
        raise AssertionError(f"port {port} never opened; stderr:\n{self.stderr()}")

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._err.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self._err.close()


@pytest.fixture
def daemon(skyvane, run_prefix, tmp_path):
    """Starts the binary in the background: daemon(args, env) -> Daemon. Killed at teardown."""
    started = []

    def _start(args, env=None):
        d = Daemon(run_prefix + [skyvane] + list(args), env if env is not None else clean_env(),
                   str(tmp_path / f"stderr-{len(started)}.log"))
        started.append(d)
        return d
    yield _start
    for d in started:
        d.kill()


# The observation simulator (CONNECT proxy and fake service): `sim_server`, `simulator`.
from simulator import sim_server, simulator  # noqa: E402,F401
