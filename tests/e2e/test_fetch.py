"""Fetch of station observations end to end: fetch_probe against the observation simulator.

fetch_probe runs the real observation client and fetch, and prints one JSON object:
{"error": text or null, "gauges": {family: {label: value}}, "seconds": float}.
"""
import json
import os
import re
import resource
import subprocess
import time

import pytest

from simulator import BASE_URL, HOST, TEST_API_KEY, sim

MASK = "*" * 20
FAMILIES = {
    "temp": "thermals_outdoor_temp",
    "humidity": "thermals_outdoor_humidity",
    "windSpeed": "thermals_outdoor_wind_speed",
    "windGust": "thermals_outdoor_wind_gust",
    "pressure": "thermals_outdoor_pressure",
    "precipRate": "thermals_outdoor_precip_rate",
    "precipTotal": "thermals_outdoor_precip_accum",
    "solarRadiation": "thermals_outdoor_solar_radiation",
}
NO_OBS = "no observations were received"
USER_AGENT = re.compile(r"^[A-Za-z][A-Za-z0-9._-]*/[0-9][A-Za-z0-9._+-]* \(https?://[^ ()]+\)$")
DEBUG_HEAD = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} DEBUG [A-Z][A-Z0-9_-]* $")
ERROR_HEAD = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} ERROR [A-Z][A-Z0-9_-]* ")


def query(station, key=TEST_API_KEY):
    from urllib.parse import quote_plus
    return (f"apiKey={quote_plus(key, safe='-_.~')}&format=json&numericPrecision=decimal"
            f"&stationId={quote_plus(station, safe='-_.~')}&units=m")


def masked_url(station):
    return f"{BASE_URL}?apiKey={MASK}&format=json&numericPrecision=decimal" \
           f"&stationId={station}&units=m"


@pytest.fixture(scope="session")
def probe(build_dir):
    path = os.path.join(build_dir, "tools/fetch_probe/fetch_probe")
    if os.access(path, os.X_OK):
        return path
    pytest.fail(f"fetch_probe is not built in {build_dir}: build the fetch_probe target")


class ProbeRun:
    def __init__(self, res, elapsed):
        self.status = res.returncode
        self.stdout = res.stdout
        self.stderr = res.stderr
        self.elapsed = elapsed
        try:
            self.out = json.loads(res.stdout)
        except ValueError:
            raise AssertionError(f"no JSON on stdout (status {res.returncode}):\n"
                                 f"{res.stdout}\n{res.stderr}")
        self.error = self.out["error"]
        self.gauges = self.out["gauges"]

    def values(self, label):
        """The eight values of a label, by answer key; None when the label has no series."""
        got = {k: self.gauges.get(f, {}).get(label) for k, f in FAMILIES.items()}
        present = [v is not None for v in got.values()]
        assert all(present) or not any(present), f"partial series for {label!r}: {got}"
        return got if all(present) else None


def run_probe(probe, simulator, stations, key=TEST_API_KEY, debug=False, repeat=None,
              base_url=BASE_URL, timeout=90, open_files=None):
    """Runs fetch_probe through the simulator; base_url None keeps the built-in resource;
    open_files sets the probe's limit of descriptors (soft and hard)."""
    args = [probe, "--key", key]
    if debug:
        args.append("--debug")
    if repeat:
        args += ["--repeat", str(repeat)]
    if base_url:
        args += ["--base-url", base_url]
    args += list(stations)
    start = time.monotonic()
    limit = None
    if open_files is not None:
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
    res = subprocess.run(args, env=simulator.env(), stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=timeout, preexec_fn=limit)
    r = ProbeRun(res, time.monotonic() - start)
    # Whatever happened, the key never shows, neither as sent nor form-encoded.
    for secret in {key, query("", key).split("&")[0][len("apiKey="):]}:
        assert secret not in r.stdout, "API key on stdout"
        assert secret not in r.stderr, "API key on stderr"
    assert r.status == 0, r.stderr
    return r


def parse_http_error(text):
    """Splits an HTTP failure report into its parts, checking its layout on the way."""
    lines = text.split("\n")
    first = lines[0]
    assert lines[1] == "\tRequest headers:", text
    i = 2

    def headers():
        nonlocal i
        out = {}
        while i < len(lines) and lines[i].startswith("\t\t") and not lines[i].startswith("\t\t\t"):
            assert lines[i].endswith(":"), lines[i]
            name = lines[i][2:-1]
            assert name not in out, f"{name} listed twice"
            i += 1
            out[name] = []
            while i < len(lines) and lines[i].startswith("\t\t\t"):
                out[name].append(lines[i][3:])
                i += 1
        return out

    req = headers()
    assert lines[i] == "\tResponse headers:", text
    i += 1
    resp = headers()
    rest = "\n".join(lines[i:])
    body = None
    if rest:
        assert rest.startswith("Response body:\n"), repr(rest)
        body = rest[len("Response body:\n"):]
    return first, req, resp, body


def expect_values(spec, station, version=1):
    if spec == "normal":
        return sim.normal_values(station, version)
    if spec == "fixed":
        return dict(sim.FIXED_VALUES)
    return spec


def normal_with(station, **changes):
    v = sim.normal_values(station, 1)
    v.update(changes)
    return v


def body(text):
    """A scenario that answers 200 application/json with exactly this text."""
    return {"body": text}


ZERO = dict.fromkeys(sim.GAUGE_KEYS, 0.0)
SOME = {"temp": -3.25, "humidity": 91.0, "windSpeed": 0.0, "windGust": 7.5, "pressure": 998.1,
        "precipRate": 1.25, "precipTotal": 12.0, "solarRadiation": 0.0}
SOME_JSON = ('{"observations":[{"humidity":91,"solarRadiation":0,"metric":{"temp":-3.25,'
             '"windSpeed":0,"windGust":7.5,"pressure":998.1,"precipRate":1.25,'
             '"precipTotal":12}}]}')


# ---------------------------------------------------------------------------------------------
# One station per case: (station id, scenario or None for the id's own prefix, expected values
# or None, expected error: exact text, a compiled pattern, "any" for any failure, or None).

CASES = [
    ("plain-1", None, "normal", None),
    ("fixed-1", None, "fixed", None),
    ("gzip-1", None, "normal", None),
    ("deflate-1", None, "normal", None),
    ("charset-1", None, "normal", None),
    ("capshumidity-1", None, "normal", None),
    ("twoobs-1", None, "normal", None),
    ("concat-1", None, "normal", None),
    ("solarnull-1", None, normal_with("solarnull-1", solarRadiation=0.0), None),
    ("solarmissing-1", None, normal_with("solarmissing-1", solarRadiation=0.0), None),
    ("xml-1", None, "normal", None),
    ("redirect1-1", None, "normal", None),
    ("redirect10-1", None, "normal", None),
    ("truncated-1", None, "normal", None),
    ("big-1", {"huge": 4 * 1024 * 1024}, "normal", None),
    ("rel-1", {"base": "redirect3", "relative_location": True}, "normal", None),
    ("nocontent-1", None, None, NO_OBS),
    ("textplain-1", None, None, NO_OBS),
    ("upperjson-1", None, None, NO_OBS),
    ("emptylist-1", None, None, NO_OBS),
    ("nullobs-1", None, None, NO_OBS),
    ("emptyobj-1", None, None, NO_OBS),
    ("xmlempty-1", {"body": "<CurrentObservation/>", "content_type": "application/xml"},
     None, NO_OBS),
    # Decoding rules: exact or case-blind keys, nulls, integers, types, several documents.
    ("some-1", body(SOME_JSON), SOME, None),
    ("casekeys-1", body(SOME_JSON.replace('"metric"', '"METRIC"').replace('"temp"', '"Temp"')
                        .replace('"solarRadiation"', '"SOLARRADIATION"')), SOME, None),
    ("nullfields-1", body('{"observations":[{"humidity":null,"metric":null,"epoch":null}]}'),
     ZERO, None),
    ("nullobsitem-1", body('{"observations":[null]}'), ZERO, None),
    ("dupkey-1", body(SOME_JSON.replace('"humidity":91', '"humidity":5,"humidity":91')),
     SOME, None),
    ("laterdoc-1", body('{"observations":[{"humidity":5}]} ' + SOME_JSON), SOME, None),
    ("intepoch-1", body(SOME_JSON.replace('"humidity"', '"epoch":-9223372036854775808,'
                                                       '"winddir":359,"humidity"')), SOME, None),
    ("extra-1", body(SOME_JSON.replace('"humidity"', '"unknown":{"a":[1,{"b":null}]},'
                                                     '"humidity"')), SOME, None),
    ("expepoch-1", body('{"observations":[{"epoch":1.7e9}]}'), None, "any"),
    ("bigepoch-1", body('{"observations":[{"epoch":9223372036854775808}]}'), None, "any"),
    ("hugefloat-1", body('{"observations":[{"metric":{"temp":1e400}}]}'), None, "any"),
    ("strhumidity-1", body('{"observations":[{"humidity":"63"}]}'), None, "any"),
    ("objlist-1", body('{"observations":{"humidity":63}}'), None, "any"),
    ("toplist-1", body('[]'), None, "any"),
    ("winddir-1", None, None, "any"),
    ("malformed-1", None, None, "any"),
    ("trailing-1", None, None, "any"),
    ("truncatedjson-1", None, None, "any"),
    ("br-1", None, None, "any"),
    # Answers beyond what the client keeps in memory fail instead of exhausting it.
    ("huge-1", None, None, "any"),
    ("gzipbomb-1", None, None, "any"),
    ("redirectloop-1", None, None,
     re.compile(r'^Get "https://obs\.skyvane\.test/v2/pws/observations/[^"]*apiKey=\*{20}&'
                r'[^"]*": .+', re.S)),
    ("status404-1", None, None, re.compile(
        r"^received 404 Not Found on GET " + re.escape(masked_url("status404-1")) + ":\n")),
    ("status401-1", None, None, re.compile(
        r"^received 401 Unauthorized on GET " + re.escape(masked_url("status401-1")) + ":\n")),
    ("status500-1", None, None, re.compile(
        r"^received 500 Internal Server Error on GET " + re.escape(masked_url("status500-1")))),
    ("notmodified-1", None, None, re.compile(r"^received 304 Not Modified on GET ")),
    ("dupheader-1", None, None, re.compile(r"^received 503 Service Unavailable on GET ")),
]


@pytest.mark.parametrize("station,scenario,values,error", CASES, ids=[c[0] for c in CASES])
def test_station_scenarios(probe, simulator, station, scenario, values, error):
    if scenario is not None:
        simulator.set_scenarios({station: scenario})
    r = run_probe(probe, simulator, [station])
    if error is None:
        assert r.error is None
    elif error == "any":
        assert r.error
    elif isinstance(error, str):
        assert r.error == error
    else:
        assert error.match(r.error), r.error
    assert r.values(station) == (expect_values(values, station) if values else None)


def test_station_request_as_the_service_sees_it(probe, simulator):
    station = "AB 12&x"
    # The built-in resource this time: the test build names the simulated host.
    r = run_probe(probe, simulator, [station], base_url=None)
    assert r.error is None
    assert r.values(station) == sim.normal_values(station, 1)
    (req,) = simulator.requests()
    assert req["method"] == "GET"
    assert req["path"] == "/v2/pws/observations/current"
    assert req["query"] == (f"apiKey={TEST_API_KEY}&format=json&numericPrecision=decimal"
                            "&stationId=AB+12%26x&units=m")
    names = [n.lower() for n, _ in req["headers"]]
    assert sorted(names) == ["accept-encoding", "host", "user-agent"]
    h = {n.lower(): v for n, v in req["headers"]}
    assert h["host"] == HOST
    assert h["accept-encoding"] == "gzip, deflate"
    assert USER_AGENT.match(h["user-agent"]), h["user-agent"]


def test_cookie_is_sent_back_and_connection_reused(probe, simulator):
    tunnels = simulator.stats()["tunnels"]
    r = run_probe(probe, simulator, ["cookie-1"], repeat=3)
    assert r.error is None
    reqs = simulator.requests("cookie-1")
    assert len(reqs) == 3
    assert reqs[0]["cookie"] is None
    assert reqs[1]["cookie"] == "simsession=s1"
    assert reqs[2]["cookie"] == "simsession=s2"
    assert sorted(n.lower() for n, _ in reqs[1]["headers"]) == \
        ["accept-encoding", "cookie", "host", "user-agent"]
    # Every fetch moves the values on; the last one wins.
    assert r.values("cookie-1") == sim.normal_values("cookie-1", 3)
    # Keep-alive: one tunnel carried all three requests.
    assert simulator.stats()["tunnels"] - tunnels == 1


@pytest.mark.parametrize("name,label", [
    (" Backyard ", " Backyard "),
    ("Backyard", "Backyard"),
    ("", "lbl-1"),
    ("   ", "lbl-1"),
    ("\u00a0\t", "lbl-1"),
    ("Garten Süd", "Garten Süd"),
], ids=["blanks-kept", "plain", "empty", "blanks-only", "unicode-space-only", "utf8"])
def test_station_label(probe, simulator, name, label):
    r = run_probe(probe, simulator, [f"lbl-1={name}"])
    assert r.error is None
    assert r.values(label) == sim.normal_values("lbl-1", 1)
    if label != "lbl-1":
        assert r.values("lbl-1") is None


def test_empty_station_list_sends_nothing(probe, simulator):
    r = run_probe(probe, simulator, [])
    assert r.error is None
    assert all(not r.gauges.get(f) for f in FAMILIES.values())
    assert simulator.requests() == []


def test_stations_with_one_label_share_one_series(probe, simulator):
    simulator.set_scenarios({"twin-a": "fixed", "twin-b": "fixed"})
    r = run_probe(probe, simulator, ["twin-a=Twin", "twin-b=Twin"])
    assert r.error is None
    assert r.values("Twin") == sim.FIXED_VALUES
    assert all(set(r.gauges[f]) == {"Twin"} for f in FAMILIES.values())
    assert len(simulator.requests()) == 2


def test_wrong_key_is_refused_and_neither_key_leaks(probe, simulator):
    wrong = "WrongKey/+ &x" + TEST_API_KEY[::-1]
    r = run_probe(probe, simulator, ["plain-1"], key=wrong, debug=True)
    first, req, resp, body = parse_http_error(r.error)
    assert first == f"received 401 Unauthorized on GET {masked_url('plain-1')}:"
    assert body is None
    assert r.error.endswith("\n")
    (sent,) = simulator.requests()
    # The real key went out, form-encoded.
    assert sent["query"].startswith("apiKey=WrongKey%2F%2B+%26x")


def test_http_error_report_layout(probe, simulator):
    simulator.set_scenarios({
        "gz500-1": {"status": 500, "encoding": "gzip", "content_type": "text/plain",
                    "body": "  compressed failure text\n"},
    })
    cases = {
        "status404-1": ("404 Not Found", "application/json",
                        sim.STATUS_BODIES[404].decode()),
        "status401-1": ("401 Unauthorized", None, None),
        "status500-1": ("500 Internal Server Error", "text/plain; charset=utf-8",
                        "Internal failure of the observation store"),
        "dupheader-1": ("503 Service Unavailable", "text/plain", "service busy"),
        "gz500-1": ("500 Internal Server Error", "text/plain", "compressed failure text"),
    }
    for station, (status, ctype, body_text) in cases.items():
        r = run_probe(probe, simulator, [station])
        first, req, resp, body = parse_http_error(r.error)
        assert first == f"received {status} on GET {masked_url(station)}:"
        assert req.get("Accept-Encoding") == ["gzip, deflate"]
        assert len(req.get("User-Agent", [])) == 1 and USER_AGENT.match(req["User-Agent"][0])
        assert "Accept" not in req and "Authorization" not in req
        assert body == body_text, station
        if body_text is None:
            assert r.error.endswith("\n") and r.error.split("\n")[-2].startswith("\t\t\t")
        else:
            assert r.error.endswith(body_text)
        if ctype:
            assert resp.get("Content-Type") == [ctype], resp
        lower = {k.lower() for k in resp}
        if station == "gz500-1":
            assert "content-encoding" not in lower and "content-length" not in lower
        else:
            assert "content-length" in lower
        if station == "dupheader-1":
            assert resp["X-Sim-Trace"] == ["first", "second"]
        assert r.values(station) is None


def test_refusing_proxy_gives_a_no_answer_failure(probe, simulator):
    other = "https://other.skyvane.test/v2/pws/observations/current"
    r = run_probe(probe, simulator, ["plain-1"], base_url=other, debug=True)
    # No answer, so no debug entry.
    assert debug_entries(r.stderr) == {}
    prefix = (f'Get "{other}?apiKey={MASK}&format=json&numericPrecision=decimal'
              f'&stationId=plain-1&units=m": ')
    assert r.error.startswith(prefix), r.error
    assert len(r.error) > len(prefix)
    assert r.values("plain-1") is None
    assert simulator.requests() == []


def test_three_of_five_fail_last_failure_wins(probe, simulator):
    simulator.set_scenarios({
        "f-a": "status404",
        "f-b": {"base": "status500", "delay": 0.5},
        "f-c": {"base": "emptylist", "delay": 1.5},
        "ok-a": "fixed",
        "ok-b": {"base": "normal", "delay": 0.2},
    })
    r = run_probe(probe, simulator, ["f-a", "ok-a", "f-b", "ok-b", "f-c"])
    assert r.error == NO_OBS
    assert r.values("ok-a") == sim.FIXED_VALUES
    assert r.values("ok-b") == sim.normal_values("ok-b", 1)
    for s in ("f-a", "f-b", "f-c"):
        assert r.values(s) is None
    assert len(simulator.requests()) == 5


def test_fetch_waits_for_the_slowest_station(probe, simulator):
    r = run_probe(probe, simulator, ["plain-1", "slow8-1", "fixed-1"])
    assert r.error is None
    assert 8.0 <= r.out["seconds"] < 12.0
    assert r.values("slow8-1") == sim.normal_values("slow8-1", 1)
    assert r.values("plain-1") == sim.normal_values("plain-1", 1)


def test_stations_run_in_parallel(probe, simulator):
    stations = [f"slow2-{i}" for i in range(20)]
    r = run_probe(probe, simulator, stations)
    assert r.error is None
    assert r.out["seconds"] < 6.0
    assert all(r.values(s) == sim.normal_values(s, 1) for s in stations)


def test_every_station_request_starts_at_once(probe, simulator):
    # More stations than any bound on connections the client ever had, each answered after 5 s
    # over HTTP/1.1 (through the simulator's proxy, one connection per request in flight): the
    # fetch takes one answer's time, not one per wave of connections. A wave would start after
    # the first answers, so no request comes an answer's time after the first, and the fetch
    # ends before two. The answer's time leaves room for 250 TLS handshakes on a slow build.
    delay = 5.0
    stations = [f"slow{delay:g}-{i}" for i in range(250)]
    simulator.clear_requests()
    r = run_probe(probe, simulator, stations)
    assert r.error is None, r.error
    assert all(r.values(s) == sim.normal_values(s, 1) for s in stations)
    times = sorted(q["time"] for q in simulator.requests())
    assert len(times) == len(stations)
    assert times[-1] - times[0] < delay, f"requests came over {times[-1] - times[0]:.1f} s"
    assert r.out["seconds"] < 2 * delay, r.out["seconds"]


def test_stations_beyond_the_descriptor_limit_fail_alone(probe, simulator, build_dir):
    # Fewer descriptors than stations in flight: the requests that get no descriptor (for a
    # socket, or for the trusted roots of a new connection) fail with their own reason, the
    # others are answered, and the fetch ends normally (the probe's status is checked).
    if os.path.basename(build_dir.rstrip("/")) == "asan":
        # UBSan checks an object's dynamic type after testing through a pipe that its memory
        # is readable: with every descriptor taken that test fails, and the first virtual call
        # stops the probe with a false "invalid vptr" (its reports cannot be made to go on).
        pytest.skip("UBSan's vptr check needs a free descriptor; run by the other builds")
    stations = [f"slow2-{i}" for i in range(300)]
    r = run_probe(probe, simulator, stations, open_files=128)
    answered = [s for s in stations if r.values(s) is not None]
    assert 0 < len(answered) < len(stations), len(answered)
    assert all(r.values(s) == sim.normal_values(s, 1) for s in answered)
    assert r.error and r.error.startswith('Get "'), r.error
    assert r.error.split('": ', 1)[0][len('Get "'):] in {masked_url(s) for s in stations}, r.error


def test_never_answering_station_is_bounded(probe, simulator):
    r = run_probe(probe, simulator, ["hang-1", "fixed-1"], timeout=200)
    assert r.error and r.error.startswith(f'Get "{masked_url("hang-1")}": '), r.error
    assert r.values("fixed-1") == sim.FIXED_VALUES
    assert r.values("hang-1") is None


# ---------------------------------------------------------------------------------------------
# The client's debug log

def debug_entries(stderr):
    """{station: entry lines} of the debug entries on stderr, checking each one's frame."""
    lines = stderr.split("\n")
    entries = {}
    i = 0
    while i < len(lines):
        if not DEBUG_HEAD.match(lines[i]):
            i += 1
            continue
        assert lines[i + 1] == "=" * 78, lines[i:i + 3]
        j = i + 2
        while lines[j] != "=" * 78:
            j += 1
        entry = lines[i + 1:j + 1]
        m = re.match(r"^GET  /v2/pws/observations/current\?(\S+)  HTTP/1\.1$", entry[2])
        assert m, entry[2]
        station = dict(p.split("=", 1) for p in m.group(1).split("&"))["stationId"]
        entries[station] = entry
        i = j + 1
    return entries


def section(entry, start, end):
    a = entry.index(start)
    b = entry.index(end, a)
    return entry[a + 1:b]


def test_debug_log_entries(probe, simulator):
    simulator.set_scenarios({"gz500-1": {"status": 500, "encoding": "gzip",
                                         "content_type": "text/plain", "body": " gz text \n"}})
    stations = ["fixed-1", "status500-1", "gz500-1", "gzip-1", "nocontent-1", "br-1",
                "textplain-1"]
    r = run_probe(probe, simulator, stations, debug=True)
    assert r.error
    entries = debug_entries(r.stderr)
    # An answer with an unsupported encoding writes no entry.
    assert sorted(entries) == sorted(s for s in stations if s != "br-1")
    for station, e in entries.items():
        assert e[1] == "~~~ REQUEST ~~~"
        assert e[2] == f"GET  /v2/pws/observations/current?apiKey={MASK}&format=json" \
                       f"&numericPrecision=decimal&stationId={station}&units=m  HTTP/1.1"
        assert e[3] == f"HOST   : {HOST}"
        assert e[4] == "HEADERS:"
        req = section(e, "HEADERS:", "BODY   :")
        names = [l[1:l.index(":")] for l in req]
        assert all(l.startswith("\t") for l in req) and names == sorted(names)
        assert "\tAccept-Encoding: gzip, deflate" in req
        assert e[e.index("BODY   :") + 1] == "***** NO CONTENT *****"
        assert "-" * 78 in e and "~~~ RESPONSE ~~~" in e
        status = next(l for l in e if l.startswith("STATUS       : "))
        assert next(l for l in e if l.startswith("PROTO        : ")) == "PROTO        : HTTP/1.1"
        received = next(l for l in e if l.startswith("RECEIVED AT  : "))
        assert re.match(r"^RECEIVED AT  : \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?"
                        r"(Z|[+-]\d\d:\d\d)$", received), received
        duration = next(l for l in e if l.startswith("DURATION     : "))
        assert re.match(r"^DURATION     : [0-9.]+(ns|µs|ms|s)$|^DURATION     : "
                        r"(\d+h)?(\d+m)?[0-9.]+s$", duration), duration
        resp = section(e, "HEADERS      :", "BODY         :")
        rnames = [l[1:l.index(":")] for l in resp if l]
        assert rnames == sorted(rnames)
        body = e[e.index("BODY         :") + 1:-1]
        if station == "status500-1":
            assert status == "STATUS       : 500 Internal Server Error"
            assert body == ["Internal failure of the observation store"]
        elif station == "gz500-1":
            assert not [l for l in resp if l.lower().startswith(("\tcontent-encoding:",
                                                                "\tcontent-length:"))]
            assert body == ["gz text"]
        elif station in ("fixed-1", "gzip-1"):
            assert status == "STATUS       : 200 OK"
            # Re-indented with three blanks a level, members in the order received.
            values = sim.FIXED_VALUES if station == "fixed-1" else sim.normal_values(station, 1)
            sent = sim.doc(sim.observation(station, values, 1), version=1)
            assert body == json.dumps(json.loads(sent), indent=3).split("\n")
            if station == "gzip-1":
                assert "\tContent-Type: application/json" in resp
                assert not [l for l in resp if l.lower().startswith(("\tcontent-encoding:",
                                                                    "\tcontent-length:"))]
        elif station == "nocontent-1":
            assert status == "STATUS       : 204 No Content"
            assert len(body) == 1 and body[0].startswith("*") and body[0].endswith("*")
        elif station == "textplain-1":
            assert json.loads("\n".join(body))["observations"]


def test_debug_log_names_a_json_formatting_failure(probe, simulator):
    r = run_probe(probe, simulator, ["malformed-1"], debug=True)
    assert r.error
    entries = debug_entries(r.stderr)
    assert list(entries) == ["malformed-1"]
    assert any(ERROR_HEAD.match(l) for l in r.stderr.split("\n"))


def test_debug_layout_of_hostile_answers_is_bounded(probe, simulator):
    # 10,000 nested arrays (20 KB, a 300 MB layout) and depth 5,000 with 40 elements per level
    # (410 KB, a layout of gigabytes): each entry is cut near its cap and the fetch goes on.
    bushy = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0," * 5000 + "0" + "]" * 5000
    bodies = {"deep-1": "[" * 10000 + "]" * 10000, "bushy-1": bushy}
    simulator.set_scenarios({st: {"body": b, "content_type": "application/json"}
                             for st, b in bodies.items()})
    r = run_probe(probe, simulator, list(bodies) + ["fixed-1"], debug=True, timeout=60)
    assert r.values("fixed-1") is not None
    entries = debug_entries(r.stderr)
    assert set(entries) == {"deep-1", "bushy-1", "fixed-1"}
    for st, body in bodies.items():
        text = "\n".join(entries[st])
        assert "***** DEBUG LAYOUT CUT AFTER " in text, st
        assert len(text) <= 64 * 1024 + 4 * len(body) + 4096, (st, len(text))


def test_no_debug_output_without_the_switch(probe, simulator):
    r = run_probe(probe, simulator, ["fixed-1", "status500-1"])
    assert debug_entries(r.stderr) == {}
    assert "=" * 78 not in r.stderr


def test_debug_entries_of_parallel_stations_never_interleave(probe, simulator):
    stations = [f"fixed-{i}" for i in range(40)] + [f"status500-{i}" for i in range(10)]
    r = run_probe(probe, simulator, stations, debug=True)
    entries = debug_entries(r.stderr)
    assert sorted(entries) == sorted(stations)
    for e in entries.values():
        assert e.count("=" * 78) == 2 and e.count("-" * 78) == 1
        assert sum(1 for l in e if l.startswith("STATUS       : ")) == 1


# ---------------------------------------------------------------------------------------------
# The simulator itself (no probe needed)

def raw_exchange(port, data):
    import socket
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        c.sendall(data)
        out = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                return out
            out += chunk


@pytest.mark.parametrize("target", ["other.skyvane.test:443", f"{HOST}:8443", "127.0.0.1:22"])
def test_simulator_refuses_tunnels_elsewhere(simulator, target):
    got = raw_exchange(simulator.port, f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n"
                       .encode())
    assert got.startswith(b"HTTP/1.1 403 Forbidden\r\n")


def test_simulator_rejects_unknown_scenarios(simulator):
    import urllib.error
    with pytest.raises(urllib.error.HTTPError) as e:
        simulator.set_scenarios({"x": "no-such-scenario"})
    assert e.value.code == 400
    assert simulator.set_scenarios({"x": {"base": "status500", "delay": 0.1}})["x"]["delay"] == 0.1


def test_simulator_gzip_bomb_is_valid_gzip():
    import zlib
    size = 5 * 1024 * 1024 + 7
    d = zlib.decompressobj(31)
    data = sim.make_bomb(size)
    out = d.decompress(data) + d.flush()
    assert d.eof and out == bytes(size) and len(data) < size // 100
