"""The observation client through a real forward proxy: squid, relaying CONNECT to the
simulator as its parent proxy. Proxy credentials come from HTTPS_PROXY and never show."""
import base64
import signal
import subprocess
from urllib.parse import quote

import pytest

from conftest import clean_env, free_port
from frontends import Squid, nginx  # noqa: F401
from service_helpers import gauge, scrape, wait_until, write_yaml_config
from simulator import TEST_API_KEY, sim
from test_fetch import MASK, ProbeRun, debug_entries, masked_url, probe  # noqa: F401

USER = "skyvane-proxy-user7"
PASSWORD = "Pr0xy:S3cret/@%x"
# Every form the credentials could take in an output.
SECRETS = [USER, PASSWORD, quote(USER, safe=""), quote(PASSWORD, safe=""),
           base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()]


@pytest.fixture(scope="module")
def squid(sim_server):
    try:
        s = Squid(sim_server, {USER: PASSWORD})
    except RuntimeError as e:
        pytest.fail(f"cannot run squid as the forward proxy: {e}")
    yield s
    s.stop()


@pytest.fixture
def proxy(squid, simulator):
    assert squid.alive(), "squid has ended"
    return squid


def via(simulator, proxy_url, **extra):
    """The environment of a client that reaches the simulated service through `proxy_url`."""
    return clean_env(HTTPS_PROXY=proxy_url, SSL_CERT_FILE=simulator.ca, **extra)


def assert_no_secrets(*texts):
    for text in texts:
        for secret in SECRETS:
            assert secret not in text, f"proxy credential {secret!r} in the output"


def fetch(probe, env, stations, base_url=None, debug=True):
    args = [probe, "--key", TEST_API_KEY] + (["--debug"] if debug else [])
    if base_url:
        args += ["--base-url", base_url]
    res = subprocess.run(args + list(stations), env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=90)
    r = ProbeRun(res, 0)
    assert r.status == 0, r.stderr
    assert TEST_API_KEY not in res.stdout + res.stderr
    assert_no_secrets(res.stdout, res.stderr)
    return r


@pytest.mark.parametrize("port,user,password,who", [
    ("open_port", None, None, "-"),
    ("auth_port", USER, PASSWORD, USER),
], ids=["without-credentials", "with-credentials"])
def test_connect_through_squid(probe, proxy, simulator, port, user, password, who):
    before = len(proxy.tunnels())
    tunnels = simulator.stats()["tunnels"]
    env = via(simulator, proxy.url(getattr(proxy, port), user, password))
    stations = ["plain-1", "gzip-1", "deflate-1", "fixed-1"]
    r = fetch(probe, env, stations)
    assert r.error is None
    for s in stations:
        assert r.values(s) == (sim.FIXED_VALUES if s == "fixed-1" else sim.normal_values(s, 1))
    assert sorted(debug_entries(r.stderr)) == sorted(stations)
    # squid logs a tunnel when it closes, so after the client has ended.
    opened = simulator.stats()["tunnels"] - tunnels
    assert opened >= 1
    wait_until(lambda: len(proxy.tunnels()) - before >= opened, timeout=10,
               what="squid's access log")
    assert set(proxy.tunnels()[before:]) == {("TCP_TUNNEL/200", who)}


@pytest.mark.parametrize("port,user,password,status", [
    ("auth_port", None, None, 407),
    ("auth_port", USER, "not-" + PASSWORD, 407),
    ("auth_port", "someone-else", PASSWORD, 407),
    ("deny_port", USER, PASSWORD, 403),
], ids=["no-credentials", "wrong-password", "unknown-user", "refusing-proxy"])
def test_proxy_refusal_fails_each_station_clearly(probe, proxy, simulator, port, user, password,
                                                  status):
    env = via(simulator, proxy.url(getattr(proxy, port), user, password))
    r = fetch(probe, env, ["plain-1", "fixed-1"])
    assert r.error in {f'Get "{masked_url(s)}": CONNECT tunnel failed, response {status}'
                       for s in ("plain-1", "fixed-1")}, r.error
    assert r.values("plain-1") is None and r.values("fixed-1") is None
    # No answer from the service: no debug entry, nothing reached it.
    assert debug_entries(r.stderr) == {}
    assert simulator.requests() == []


@pytest.mark.parametrize("name,value,bypassed", [
    ("NO_PROXY", "127.0.0.1", True),
    ("no_proxy", "other.test,127.0.0.1", True),
    ("NO_PROXY", "*", True),
    ("NO_PROXY", "other.test", False),
    (None, None, False),
], ids=["address", "lower-case-list", "star", "other-host", "unset"])
def test_no_proxy_bypass(probe, proxy, simulator, nginx, name, value, bypassed):
    # The HTTP/2 front end by address: reached directly when exempt; otherwise squid refuses
    # the tunnel, since it only tunnels to port 443.
    base = f"https://127.0.0.1:{nginx.h2_port}/v2/pws/observations/current"
    before = len(nginx.access())
    env = via(simulator, proxy.url(proxy.auth_port, USER, PASSWORD))
    if name:
        env[name] = value
    r = fetch(probe, env, ["plain-1"], base_url=base)
    if bypassed:
        assert r.error is None
        assert r.values("plain-1") == sim.normal_values("plain-1", 1)
        assert len(nginx.access()) == before + 1
    else:
        assert r.error.endswith(": CONNECT tunnel failed, response 403"), r.error
        assert len(nginx.access()) == before


@pytest.mark.parametrize("proxy_url", [
    "ftp://{cred}@127.0.0.1:{port}",
    "http://{cred}@[::1",
], ids=["unsupported-scheme", "bad-syntax"])
def test_libcurl_messages_that_echo_the_proxy_are_masked(probe, proxy, simulator, proxy_url):
    cred = f"{quote(USER, safe='')}:{quote(PASSWORD, safe='')}"
    env = via(simulator, proxy_url.format(cred=cred, port=proxy.auth_port))
    r = fetch(probe, env, ["plain-1"])
    assert f"{MASK}@" in r.error, r.error
    assert r.error.startswith(f'Get "{masked_url("plain-1")}": Unsupported proxy ')


def test_daemon_output_never_holds_proxy_credentials(skyvane, proxy, simulator, tmp_path):
    """The whole service with SKYV_DEBUG=1: start-up, the configuration dump, debug entries,
    scrapes and stop through an authenticating proxy; then a refused proxy and a proxy URL that
    libcurl rejects, whose failures stop the service."""
    good = proxy.url(proxy.auth_port, USER, PASSWORD)
    wrong = proxy.url(proxy.auth_port, USER, PASSWORD + "x")
    bad = f"ftp://{quote(USER, safe='')}:{quote(PASSWORD, safe='')}@127.0.0.1:1"
    for proxy_url, ok in [(good, True), (wrong, False), (bad, False)]:
        port = free_port()
        cfg = write_yaml_config(tmp_path / "c.yaml", port, ["ST-1", "gzip-2"], interval="300ms")
        env = via(simulator, proxy_url, SKYV_DEBUG="1")
        err_path = tmp_path / f"stderr-{port}.log"
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([skyvane, "-c", cfg], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=err)
            try:
                if ok:
                    wait_until(lambda: scrape(port)[0] == 200, timeout=20, what="a scrape")
                    wait_until(lambda: len(simulator.requests("gzip-2")) >= 3, timeout=20,
                               what="refreshes through the proxy")
                    n = len(simulator.requests("gzip-2"))
                    wait_until(lambda: gauge(scrape(port)[1], "thermals_outdoor_temp", "gzip-2")
                               in {sim.normal_values("gzip-2", v)["temp"] for v in (n, n + 1)},
                               timeout=10, what="refreshed values")
                    proc.send_signal(signal.SIGTERM)
                assert proc.wait(timeout=20) == (0 if ok else 1)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait(timeout=5)
            out = proc.stdout.read().decode(errors="replace")
            proc.stdout.close()
        text = err_path.read_text(errors="replace")
        assert_no_secrets(out, text)
        assert TEST_API_KEY not in out + text
        simulator.reset()
        if ok:
            assert "DEBUG " in text and "Exiting." in text
        else:
            assert "CONNECT tunnel failed, response 407" in text or f"{MASK}@" in text, text
