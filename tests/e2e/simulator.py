"""Starts tools/obs_simulator.py for end-to-end tests and talks to its control endpoints.

Fixtures: `sim_server` (one simulator for the whole session) and `simulator` (the same process,
reset before each test: no recorded requests, no scenario table, the default API key).
"""
import importlib.util
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from conftest import clean_env

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SIM_PATH = os.path.join(REPO, "tools", "obs_simulator.py")
HOST = "obs.skyvane.test"
BASE_URL = f"https://{HOST}/v2/pws/observations/current"
# Distinctive enough that a leak anywhere in an output is found by a plain substring search.
TEST_API_KEY = "e2eKey7Qm2Zr9XbLw4Tn8Vd3Hy5Pc"


def _load_module():
    spec = importlib.util.spec_from_file_location("obs_simulator", SIM_PATH)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


# The simulator's own value functions, so that tests expect exactly what it serves.
sim = _load_module()


class Simulator:
    def __init__(self, workdir, api_key=TEST_API_KEY):
        os.makedirs(workdir, exist_ok=True)
        self.workdir = workdir
        self.api_key = api_key
        ready = os.path.join(workdir, "ready.json")
        # A ready file left by an earlier run would name a port nobody listens on any more.
        if os.path.exists(ready):
            os.remove(ready)
        self.stderr_path = os.path.join(workdir, "simulator.err")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [sys.executable, SIM_PATH, "--quiet", "--ready-file", ready,
             "--state-dir", os.path.join(workdir, "state"), "--api-key", api_key],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._err)
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"simulator did not start: {self._stderr()}")
            time.sleep(0.05)
        with open(ready) as f:
            info = json.load(f)
        self.port = info["port"]
        self.ca = info["ca"]
        self.cert = info["cert"]  # the service host's certificate and key, for front ends
        self.key = info["key"]
        self.proxy = f"http://127.0.0.1:{self.port}"
        # Control requests never go through a proxy of the environment.
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def _stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"{self.proxy}{path}", data=data, method=method)
        with self._opener.open(req, timeout=10) as resp:
            return json.loads(resp.read() or b"null")

    def env(self, **extra):
        """The environment of a client that reaches the service through this simulator."""
        return clean_env(HTTPS_PROXY=self.proxy, SSL_CERT_FILE=self.ca, **extra)

    def requests(self, station=None):
        path = "/_sim/requests"
        if station is not None:
            path += "?" + urllib.parse.urlencode({"stationId": station})
        return self._call("GET", path)

    def clear_requests(self):
        self._call("DELETE", "/_sim/requests")

    def set_scenarios(self, table):
        return self._call("PUT", "/_sim/scenarios", table)

    def set_api_key(self, key):
        self._call("PUT", "/_sim/apikey", key)

    def set_forward(self, port):
        """Splices tunnels to the service host to a local TLS server on `port` (None: serve
        them here again). A reset clears it."""
        self._call("PUT", "/_sim/forward", port)

    def stats(self):
        return self._call("GET", "/_sim/stats")

    def reset(self):
        self._call("POST", "/_sim/reset")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self._err.close()


@pytest.fixture(scope="session")
def sim_server(tmp_path_factory):
    s = Simulator(str(tmp_path_factory.mktemp("simulator")))
    yield s
    s.stop()


@pytest.fixture
def simulator(sim_server):
    assert sim_server.alive(), "the simulator has ended"
    sim_server.reset()
    yield sim_server
