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


def test_pod_runs_hardened_with_its_config_folder_and_key_file(base):
    objs = objects(base)
    dep, = by_kind(objs, "Deployment")
    config, = by_kind(objs, "ConfigMap")
    # The key is a Secret the operator creates: none is rendered from a tracked file.
    assert by_kind(objs, "Secret") == []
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
    mounts = {m["name"]: m for m in c["volumeMounts"]}
    volumes = {v["name"]: v for v in spec["volumes"]}
    assert mounts["config"]["mountPath"] == "/etc/skyvane" and "subPath" not in mounts["config"]
    assert volumes["config"]["configMap"]["name"] == config["metadata"]["name"]
    assert list(config["data"]) == ["skyvane.yaml"]
    conf = yaml.safe_load(config["data"]["skyvane.yaml"])
    assert "api_key" not in conf
    key_mount = mounts["api-key"]
    assert volumes["api-key"]["secret"]["secretName"] == "skyvane-api-key"
    assert conf["api_key_file"] == key_mount["mountPath"] + "/api_key"
    svc, = by_kind(objs, "Service")
    assert svc["spec"]["ports"] == [{"name": "metrics", "port": 9130, "protocol": "TCP",
                                      "targetPort": "metrics"}]


def test_shards_have_own_keys_and_disjoint_stations_and_one_monitor(sharded):
    objs = objects(sharded)
    deps = by_kind(objs, "Deployment")
    configs = {s["metadata"]["name"]: s for s in by_kind(objs, "ConfigMap")}
    assert len(deps) == 2 and len(configs) == 2
    keys, stations = set(), []
    for dep in deps:
        volumes = {v["name"]: v for v in dep["spec"]["template"]["spec"]["volumes"]}
        conf = yaml.safe_load(configs[volumes["config"]["configMap"]["name"]]["data"]["skyvane.yaml"])
        keys.add(volumes["api-key"]["secret"]["secretName"])
        stations.append({s["station_id"] for s in conf["stations"]})
    assert keys == {"skyvane-api-key-shard-a", "skyvane-api-key-shard-b"}
    assert not stations[0] & stations[1]
    monitor, = by_kind(objs, "ServiceMonitor")
    want = monitor["spec"]["selector"]["matchLabels"]
    services = by_kind(objs, "Service")
    assert len(services) == 2
    for svc in services:
        assert want.items() <= svc["metadata"]["labels"].items()
    assert len(by_kind(objs, "PrometheusRule")) == 1


DEPRECATED = ("bases", "commonLabels", "patchesStrategicMerge", "patchesJson6902", "vars",
              "imageTags")


def test_no_deprecated_kustomize_fields():
    for folder, _, files in os.walk(K8S):
        if "kustomization.yaml" in files:
            with open(os.path.join(folder, "kustomization.yaml")) as f:
                doc = yaml.safe_load(f)
            used = [k for k in DEPRECATED if k in doc]
            assert used == [], f"{folder}: {used}"
    res = subprocess.run(["kubectl", "kustomize", os.path.join(K8S, "overlays", "sharded")],
                         capture_output=True, text=True, timeout=120)
    assert "deprecated" not in res.stderr.lower(), res.stderr


def test_without_the_monitoring_component_no_operator_kind_is_rendered(tmp_path):
    copy = tmp_path / "kubernetes"
    shutil.copytree(K8S, copy)
    path = copy / "base" / "kustomization.yaml"
    text = path.read_text()
    assert "  - ../monitoring\n" in text
    path.write_text(text.replace("components:\n  - ../monitoring\n", ""))
    objs = objects(render(str(copy / "base")))
    assert {o["kind"] for o in objs} == {"ConfigMap", "Deployment", "Service"}


def test_image_is_the_name_the_build_script_tags(base):
    dep, = by_kind(objects(base), "Deployment")
    c, = dep["spec"]["template"]["spec"]["containers"]
    assert c["image"] == "localhost/skyvane:latest"
    with open(os.path.join(REPO, "scripts", "build-image.sh")) as f:
        script = f.read()
    # podman and buildah name a local image skyvane:latest localhost/skyvane:latest.
    assert 'buildah tag "$id" skyvane:latest' in script


def test_the_readme_secret_is_the_one_the_pod_mounts(base, tmp_path):
    key = tmp_path / "api_key"
    key.write_text("0123456789abcdef0123456789abcdef")
    res = subprocess.run(["kubectl", "create", "secret", "generic", "skyvane-api-key",
                          f"--from-file=api_key={key}", "--dry-run=client", "-o", "yaml"],
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    secret = yaml.safe_load(res.stdout)
    dep, = by_kind(objects(base), "Deployment")
    volumes = {v["name"]: v for v in dep["spec"]["template"]["spec"]["volumes"]}
    assert volumes["api-key"]["secret"]["secretName"] == secret["metadata"]["name"]
    assert list(secret["data"]) == ["api_key"]
    assert validate(res.stdout).returncode == 0
