"""Trusted roots of the observation client: SSL_CERT_FILE and SSL_CERT_DIR replace the system's,
and a bundle as large as the system's is loaded once, not into every connection."""
import os
import shutil
import subprocess

import pytest

from conftest import free_port
from service_helpers import curl, sanitized, wait_until, write_yaml_config

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# Enough stations to open most of the client's 64 connections through the simulator's tunnels.
STATIONS = [f"KTRUST{i:04d}" for i in range(300)]


def peak_rss_kib(pid):
    """The resident peak (VmHWM): reached during the first fetch, with every connection open
    (only a few stay open once it has ended)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM in /proc/{pid}/status")


def start_and_wait(daemon, simulator, tmp_path, name, env):
    """Starts the service on `STATIONS`; returns it once every station is served."""
    port = free_port()
    cfg = write_yaml_config(tmp_path / f"{name}.yaml", port, STATIONS, interval="1h")
    d = daemon(["-c", cfg], env=env)
    d.wait_for_port(port, timeout=120)
    def served():
        status, _, body = curl(f"http://127.0.0.1:{port}/metrics")
        return status == 200 and body.count(b"thermals_outdoor_temp{") == len(STATIONS)
    wait_until(served, timeout=60, what="every station served")
    return d


def test_system_sized_bundle_is_loaded_once(daemon, simulator, tmp_path, build_dir):
    if not os.path.isfile(SYSTEM_BUNDLE):
        pytest.fail(f"{SYSTEM_BUNDLE} is missing: install ca-certificates (scripts/install-deps.sh)")
    bundle = tmp_path / "bundle.pem"
    with open(bundle, "wb") as out:
        for path in (SYSTEM_BUNDLE, simulator.ca):
            with open(path, "rb") as f:
                out.write(f.read())
    roots = open(bundle, "rb").read().count(b"BEGIN CERTIFICATE")
    assert roots > 100, f"the system bundle holds only {roots - 1} roots"

    measured = {}
    for name, ca in (("one-root", simulator.ca), ("bundle", str(bundle))):
        tunnels = simulator.stats()["tunnels"]
        env = simulator.env()
        env["SSL_CERT_FILE"] = ca
        d = start_and_wait(daemon, simulator, tmp_path, name, env)
        opened = simulator.stats()["tunnels"] - tunnels
        assert opened >= 32, f"only {opened} connections opened: the comparison shows nothing"
        measured[name] = peak_rss_kib(d.proc.pid)
        assert d.stop() == 0
    # Parsed into a store of each connection, Debian's roots cost about 0.8 MiB a connection
    # (over 40 MiB here, more under a sanitizer); loaded once, about one store's worth, which a
    # sanitizer's quarantine of the parser's freed memory swells to about 14 MiB.
    grown = measured["bundle"] - measured["one-root"]
    limit = (40 if sanitized(build_dir) else 12) * 1024
    assert grown < limit, f"{roots} roots took {grown} KiB more than one root ({measured})"


def test_certificate_directory_alone_replaces_the_system_roots(daemon, simulator, tmp_path):
    rehash = shutil.which("openssl")
    if rehash is None:
        pytest.fail("openssl is not installed (scripts/install-deps.sh)")
    certs = tmp_path / "certs"
    certs.mkdir()
    shutil.copy(simulator.ca, certs / "simulator-ca.pem")
    subprocess.run([rehash, "rehash", str(certs)], check=True, capture_output=True, timeout=30)
    env = simulator.env(SSL_CERT_DIR=str(certs))
    del env["SSL_CERT_FILE"]
    d = start_and_wait(daemon, simulator, tmp_path, "dir", env)
    assert d.stop() == 0
