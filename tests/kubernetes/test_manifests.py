"""The Kubernetes manifests: rendered with `kubectl kustomize` and checked offline against the
Kubernetes and prometheus-operator schemas (tools/k8s-validate), unknown fields included."""
import base64
import os
import shutil
import subprocess

import pytest
import yaml

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
K8S = os.path.join(REPO, "deploy", "kubernetes")
VALIDATOR = os.path.join(REPO, "tools", "k8s-validate")
ALERTS = os.path.join(REPO, "packaging", "prometheus-alerts.yml")


def fail(message):
    pytest.fail(message, pytrace=False)


def render(folder):
    if shutil.which("kubectl") is None:
        fail("kubectl is not installed (scripts/install-deps.sh installs kubernetes-client)")
    res = subprocess.run(["kubectl", "kustomize", folder], capture_output=True, text=True, timeout=120)
    if res.returncode != 0:
        fail(f"kubectl kustomize {folder} failed:\n{res.stderr}")
    return res.stdout


def validate(text):
    if not os.path.isdir(os.path.join(VALIDATOR, "node_modules", "kubernetes-models")):
        fail(f"{VALIDATOR}/node_modules is missing: run scripts/install-deps.sh (npm ci)")
    return subprocess.run(["node", os.path.join(VALIDATOR, "validate.mjs")], input=text,
                          capture_output=True, text=True, timeout=120)


def objects(text):
    return [o for o in yaml.safe_load_all(text) if o]


def by_kind(objs, kind):
    return [o for o in objs if o["kind"] == kind]


@pytest.fixture(scope="module")
def base():
    return render(os.path.join(K8S, "base"))


@pytest.fixture(scope="module")
def sharded():
    return render(os.path.join(K8S, "overlays", "sharded"))


@pytest.mark.parametrize("which", ["base", "sharded"])
def test_every_object_matches_its_schema(request, which):
    text = request.getfixturevalue(which)
    res = validate(text)
    assert res.returncode == 0, res.stderr
    assert res.stdout.count("\nok ") + res.stdout.startswith("ok ") == len(objects(text))


@pytest.mark.parametrize("field,typo", [
    ("readOnlyRootFilesystem", "readOnlyRootFilesytem"),
    ("initialDelaySeconds", "initialDelaySecond"),
])
def test_a_misspelt_field_fails(tmp_path, field, typo):
    copy = tmp_path / "kubernetes"
    shutil.copytree(K8S, copy)
    path = copy / "instance" / "deployment.yaml"
    text = path.read_text()
    assert field in text
    path.write_text(text.replace(field, typo, 1))
    res = validate(render(str(copy / "base")))
    assert res.returncode == 1
    assert f"unknown field" in res.stderr and typo in res.stderr, res.stderr


def test_a_wrong_type_fails(base):
    res = validate(base.replace("replicas: 1", "replicas: one", 1))
    assert res.returncode == 1 and "Deployment/skyvane" in res.stderr, res.stderr


def test_prometheus_rule_carries_the_shipped_alerts(base):
    with open(ALERTS) as f:
        shipped = yaml.safe_load(f)
    rule, = by_kind(objects(base), "PrometheusRule")
    assert rule["spec"]["groups"] == shipped["groups"]


def test_pod_runs_hardened_with_its_config_folder(base):
    objs = objects(base)
    dep, = by_kind(objs, "Deployment")
    secret, = by_kind(objs, "Secret")
    spec = dep["spec"]["template"]["spec"]
    assert dep["spec"]["replicas"] == 1
    assert spec["securityContext"]["runAsNonRoot"] is True
    assert spec["securityContext"]["seccompProfile"] == {"type": "RuntimeDefault"}
    c, = spec["containers"]
    assert c["securityContext"]["readOnlyRootFilesystem"] is True
    assert c["securityContext"]["allowPrivilegeEscalation"] is False
    assert c["securityContext"]["capabilities"] == {"drop": ["ALL"]}
    assert c["resources"]["requests"]["memory"] and c["resources"]["limits"]["memory"]
    assert "tcpSocket" in c["readinessProbe"] and "tcpSocket" in c["livenessProbe"]
    mount, = c["volumeMounts"]
    assert mount["mountPath"] == "/etc/skyvane" and "subPath" not in mount
    vol, = [v for v in spec["volumes"] if v["name"] == mount["name"]]
    assert vol["secret"]["secretName"] == secret["metadata"]["name"]
    assert list(secret["data"]) == ["skyvane.yaml"]
    svc, = by_kind(objs, "Service")
    assert svc["spec"]["ports"] == [{"name": "metrics", "port": 9130, "protocol": "TCP",
                                      "targetPort": "metrics"}]


def test_shards_have_own_keys_and_disjoint_stations_and_one_monitor(sharded):
    objs = objects(sharded)
    deps = by_kind(objs, "Deployment")
    secrets = {s["metadata"]["name"]: s for s in by_kind(objs, "Secret")}
    assert len(deps) == 2 and len(secrets) == 2
    keys, stations = set(), []
    for dep in deps:
        vol, = dep["spec"]["template"]["spec"]["volumes"]
        conf = yaml.safe_load(base64.b64decode("".join(
            secrets[vol["secret"]["secretName"]]["data"]["skyvane.yaml"].split())))
        keys.add(conf["api_key"])
        stations.append({s["station_id"] for s in conf["stations"]})
    assert len(keys) == 2
    assert not stations[0] & stations[1]
    monitor, = by_kind(objs, "ServiceMonitor")
    want = monitor["spec"]["selector"]["matchLabels"]
    services = by_kind(objs, "Service")
    assert len(services) == 2
    for svc in services:
        assert want.items() <= svc["metadata"]["labels"].items()
    assert len(by_kind(objs, "PrometheusRule")) == 1
