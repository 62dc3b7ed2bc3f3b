"""The service's own series against the configuration, and the shipped dashboard and rules on a
real Prometheus (Debian's) scraping the daemon."""
import json
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from conftest import free_port
from service_helpers import scrape, wait_until, write_yaml_config

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PACKAGING = os.path.join(REPO, "packaging")

HEALTH = ("skyvane_station_last_success_timestamp_seconds", "skyvane_station_request_failures_total",
          "skyvane_station_requests_total")


def station_labels(metrics, family):
    out = set()
    for (name, labels), _ in metrics.items():
        if name == family:
            m = re.fullmatch(r'\{station="(.*)"\}', labels)
            out.add(m.group(1))
    return out


def test_station_series_follow_the_configuration(daemon, simulator, tmp_path):
    port = free_port()
    path = tmp_path / "c.yaml"
    write_yaml_config(path, port, [("fixed-a", "Garden"), ("fixed-b", "Attic")], interval="1s")
    d = daemon(["-c", str(path)], env=simulator.env())
    d.wait_for_port(port)
    m = scrape(port)[1]
    for family in HEALTH:
        assert station_labels(m, family) == {"Garden", "Attic"}, family
    # Counters exist at 0 before the first failure, so rate() and increase() see it.
    assert m[("skyvane_station_request_failures_total", '{station="Garden"}')] == 0
    assert m[("skyvane_config_last_reload_successful", "")] == 1
    started = m[("skyvane_config_last_reload_success_timestamp_seconds", "")]
    assert abs(started - time.time()) < 60
    build = [k for k in m if k[0] == "skyvane_build_info"]
    assert len(build) == 1 and m[build[0]] == 1
    assert re.fullmatch(r'\{revision="[^"]*",tag="[^"]*",version="[^"]+"\}', build[0][1]), build

    # A reload renames Garden, drops Attic and adds Shed (whose first request fails).
    simulator.set_scenarios({"fixed-c": "status500"})
    write_yaml_config(path, port, [("fixed-a", "Lawn"), ("fixed-c", "Shed")], interval="1s")
    d.send_signal(signal.SIGHUP)

    def renamed():
        m = scrape(port)[1]
        return m if station_labels(m, "skyvane_station_requests_total") == {"Lawn", "Shed"} else None
    m = wait_until(renamed, timeout=20, what="health series of the new station list")
    for family in HEALTH[1:]:
        assert station_labels(m, family) == {"Lawn", "Shed"}, family
    assert station_labels(m, HEALTH[0]) <= {"Lawn"}
    # The weather gauges keep every series they ever had.
    assert {"Garden", "Attic"} <= station_labels(m, "thermals_outdoor_temp")
    m = wait_until(lambda: (lambda m: m if m.get(("skyvane_station_request_failures_total", '{station="Shed"}'))
                            else None)(scrape(port)[1]), timeout=20, what="a failure of Shed")
    assert m[("skyvane_config_last_reload_success_timestamp_seconds", "")] > started

    # A broken file: the reload fails, the time of the last success stays.
    last_ok = m[("skyvane_config_last_reload_success_timestamp_seconds", "")]
    path.write_text("stations: [\n")
    d.send_signal(signal.SIGHUP)
    m = wait_until(lambda: (lambda m: m if m.get(("skyvane_config_last_reload_successful", "")) == 0 else None)(
        scrape(port)[1]), timeout=20, what="the failed reload")
    assert m[("skyvane_config_last_reload_success_timestamp_seconds", "")] == last_ok
    assert station_labels(m, "skyvane_station_requests_total") == {"Lawn", "Shed"}
    write_yaml_config(path, port, [("fixed-a", "Lawn"), ("fixed-c", "Shed")], interval="1s")
    d.send_signal(signal.SIGHUP)
    wait_until(lambda: scrape(port)[1].get(("skyvane_config_last_reload_successful", "")) == 1, timeout=20,
               what="the next reload to succeed")
    assert d.stop() == 0


# --- the dashboard on a real Prometheus ----------------------------------------------------------

# Names with the characters a regular expression gives a meaning to.
STATIONS = [("fixed-1", "St. Mary"), ("fixed-2", "Garden (north)"), ("fixed-3", "Sea+Sky?"),
            ("fixed-4", "Peak ^$*[1]{2}|x"), ("fail-1", "Failing")]
SCRAPE_SECONDS = 1
JOB = "weather-e2e"  # not the example's "skyvane": the dashboard must not depend on the job name


def grafana_regex_escape(value):
    """What Grafana's Prometheus data source does to each value of a multi-value variable."""
    value = value.replace("\\", "\\" * 4)
    return re.sub(r"[$^*{}\[\]+?.()|]", lambda m: "\\\\" + m.group(0), value)


def grafana_interpolate(expr, variables, builtins):
    """Replaces $name, ${name}, ${name:fmt} and [[name]] in one pass, as Grafana does: a
    multi-value variable becomes its escaped value, or (v1|v2|...) for several values."""
    def sub(m):
        name = m.group(1) or m.group(2) or m.group(3)
        if name in builtins:
            return builtins[name]
        if name not in variables:
            return m.group(0)
        values = [grafana_regex_escape(v) for v in variables[name]]
        return values[0] if len(values) == 1 else "(" + "|".join(values) + ")"
    return re.sub(r"\$(\w+)|\$\{(\w+)(?::[^}]*)?\}|\[\[(\w+)(?::[^\]]*)?\]\]", sub, expr)


class Prometheus:
    def __init__(self, tmp_path, target_port):
        binary = shutil.which("prometheus")
        assert binary, "prometheus is not installed (scripts/install-deps.sh installs Debian's)"
        self.port = free_port()
        rules = [os.path.join(PACKAGING, n) for n in ("prometheus-alerts.yml", "prometheus-recording.yml")]
        cfg = tmp_path / "prom.yml"
        cfg.write_text(json.dumps({
            "global": {"scrape_interval": f"{SCRAPE_SECONDS}s", "scrape_timeout": f"{SCRAPE_SECONDS}s",
                       "evaluation_interval": f"{SCRAPE_SECONDS}s"},
            "rule_files": rules,
            "scrape_configs": [{"job_name": JOB,
                                "static_configs": [{"targets": [f"127.0.0.1:{target_port}"]}]}],
        }))
        self.log = open(tmp_path / "prom.log", "wb")
        self.proc = subprocess.Popen(
            [binary, f"--config.file={cfg}", f"--storage.tsdb.path={tmp_path / 'data'}",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def api(self, path, **params):
        query = urllib.parse.urlencode(params, doseq=True)
        try:
            with self.opener.open(f"http://127.0.0.1:{self.port}/api/v1/{path}?{query}", timeout=10) as r:
                body = json.load(r)
        except OSError:
            assert self.proc.poll() is None, "prometheus ended; see prom.log"
            return None
        assert body["status"] == "success", body
        return body["data"]

    def query(self, q):
        data = self.api("query", query=q)
        return None if data is None else data["result"]

    def query_range(self, q, seconds=20):
        end = time.time()
        data = self.api("query_range", query=q, start=end - seconds, end=end, step=SCRAPE_SECONDS)
        return None if data is None else data["result"]

    def label_values(self, label, match):
        return self.api(f"label/{label}/values", **{"match[]": match, "start": time.time() - 600,
                                                    "end": time.time()})

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.log.close()


@pytest.fixture
def scraped(daemon, simulator, tmp_path):
    port = free_port()
    cfg = write_yaml_config(tmp_path / "c.yaml", port, STATIONS, interval="1s")
    d = daemon(["-c", cfg], env=simulator.env())
    d.wait_for_port(port)
    # The first fetch succeeded for every station; from now on one of them fails.
    simulator.set_scenarios({"fail-1": "status500"})
    prom = Prometheus(tmp_path, port)
    try:
        wait_until(lambda: prom.query('increase(skyvane_station_request_failures_total{station="Failing"}[1m]) > 0'),
                   timeout=60, interval=0.5, what="Prometheus to see the failing station")
        wait_until(lambda: prom.query(f'count_over_time(up{{job="{JOB}"}}[1m]) >= 8'), timeout=60, interval=0.5,
                   what="a few scrapes")
        yield d, port, prom
    finally:
        prom.stop()
    assert d.stop() == 0


def dashboard():
    with open(os.path.join(PACKAGING, "grafana-dashboard.json")) as f:
        return json.load(f)


def resolve_variables(prom, dash, builtins):
    """Every variable set to All, resolved in order the way Grafana resolves label_values()."""
    variables = {}
    for v in dash["templating"]["list"]:
        m = re.fullmatch(r"label_values\((.+),\s*(\w+)\)", v["definition"])
        assert m, v["definition"]
        assert v["multi"] and v["includeAll"], v["name"]
        match = grafana_interpolate(m.group(1), variables, builtins)
        values = prom.label_values(m.group(2), match)
        assert values, f"variable {v['name']}: no values for {match}"
        variables[v["name"]] = sorted(values)
    return variables


def test_every_dashboard_query_returns_data_for_every_station(scraped):
    d, port, prom = scraped
    dash = dashboard()
    assert [i["name"] for i in dash["__inputs"]] == ["DS_PROMETHEUS"]
    builtins = {"__rate_interval": f"{4 * SCRAPE_SECONDS}s", "__interval": f"{SCRAPE_SECONDS}s",
                "__interval_ms": str(SCRAPE_SECONDS * 1000), "__range": "20s", "__range_s": "20",
                "DS_PROMETHEUS": "prometheus"}
    variables = resolve_variables(prom, dash, builtins)
    assert variables["job"] == [JOB]
    assert variables["instance"] == [f"127.0.0.1:{port}"]
    assert variables["station"] == sorted(name for _, name in STATIONS)

    checked = 0
    repeat = None
    for panel in dash["panels"]:
        if panel["type"] == "row":
            repeat = panel.get("repeat")
            continue
        # A repeated row sees one value of its variable per copy; other panels see them all.
        scopes = [variables]
        if repeat:
            scopes = [dict(variables, **{repeat: [v]}) for v in variables[repeat]]
        for scope in scopes:
            for target in panel["targets"]:
                expr = grafana_interpolate(target["expr"], scope, builtins)
                assert "$" not in expr.replace("\\\\$", ""), expr
                result = prom.query_range(expr)
                assert result, f"panel {panel['title']!r}: no data for {expr}"
                if "$station" in target["expr"]:
                    got = {s["metric"].get("station") for s in result}
                    assert got == set(scope["station"]), (panel["title"], expr, got)
                checked += 1
    assert checked >= 8 * len(STATIONS) + 9


def test_rules_evaluate_on_real_series(scraped):
    d, port, prom = scraped
    groups = wait_until(lambda: prom.api("rules")["groups"] or None, timeout=30, what="rules loaded")
    rules = [r for g in groups for r in g["rules"]]
    assert len([r for r in rules if r["type"] == "alerting"]) == 6
    assert len([r for r in rules if r["type"] == "recording"]) == 4

    def evaluated():
        rules = [r for g in prom.api("rules")["groups"] for r in g["rules"]]
        return rules if all(r["health"] == "ok" for r in rules) else None
    wait_until(evaluated, timeout=30, what="every rule evaluated without error")
    ratio = wait_until(lambda: prom.query("station:skyvane_station_request_failures:ratio_rate15m"),
                       timeout=30, interval=0.5, what="the failure ratio")
    by_station = {s["metric"]["station"]: float(s["value"][1]) for s in ratio}
    assert set(by_station) == {name for _, name in STATIONS}
    assert by_station["Failing"] > 0.5
    assert by_station["St. Mary"] == 0
    for record in ("instance:skyvane_scrape_duration_seconds:avg_over_time5m",
                   "instance:skyvane_fetch_duration_seconds:max_over_time15m",
                   "station:skyvane_station_observation_age_seconds"):
        assert wait_until(lambda: prom.query(record), timeout=30, interval=0.5, what=record)
    assert not prom.query('ALERTS{alertname="SkyVaneReloadFailed"}')
