"""The Debian package under a real systemd: a Debian 12 container booted with systemd-nspawn.

The root file system comes from scripts/container-rootfs.sh (debootstrap, cached between runs)
with systemd and the package's dependencies; the container boots it with an overlay in memory,
shares the host's network (so the simulator on the host's loopback is the observation service,
and the endpoint the service opens is reachable from here) and is driven with nsenter, because
the host's PID 1 need not be systemd and no machine is registered.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import uuid

import pytest

from conftest import free_port
from service_helpers import holds_connection, parse_metrics, stop_bound, write_yaml_config
from simulator import TEST_API_KEY

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ROOTFS_SCRIPT = os.path.join(REPO, "scripts", "container-rootfs.sh")
SHARE = "/mnt/skyvane-test"  # the host folder with the package and files, read-only inside
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
STATIONS = ["sysd-1", ("sysd-2", "Garden")]


def fail(message):
    pytest.fail(message, pytrace=False)


def tail(path, n=40):
    try:
        with open(path, "rb") as f:
            return "\n".join(f.read().decode("utf-8", "replace").splitlines()[-n:])
    except OSError:
        return ""


def deadline_loop(timeout, what, interval=0.1):
    """Yields until the caller breaks out; fails after `timeout` seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        yield
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


# --- the container --------------------------------------------------------------------------

def own_cgroup_dirs(name):
    """Folders for a fresh cgroup below ours in each writable hierarchy nspawn uses: the
    container's cgroups then live below them and are removed with them. A host run by systemd
    keeps track of them itself."""
    if os.path.isdir("/run/systemd/system"):
        return []
    mounts = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            fstype = fields[fields.index("-") + 1]
            if fstype == "cgroup2":
                mounts[""] = fields[4]
            elif fstype == "cgroup" and "name=systemd" in fields[-1]:
                mounts["name=systemd"] = fields[4]
    dirs = []
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers in mounts:
                d = os.path.join(mounts[controllers], path.lstrip("/"), name)
                try:
                    os.mkdir(d)
                    dirs.append(d)
                except OSError:
                    pass
    return dirs


def remove_cgroup(top):
    for _ in range(50):
        if not os.path.isdir(top):
            return
        for root, subdirs, _ in os.walk(top, topdown=False):
            try:
                with open(os.path.join(root, "cgroup.procs")) as f:
                    for pid in f.read().split():
                        try:
                            os.kill(int(pid), signal.SIGKILL)
                        except OSError:
                            pass
            except OSError:
                pass
            try:
                os.rmdir(root)
            except OSError:
                pass
        time.sleep(0.1)


class Machine:
    def __init__(self, rootfs, share_dir, workdir):
        self.name = "skyvane-" + uuid.uuid4().hex[:8]
        self.log_path = os.path.join(workdir, "nspawn.log")
        self.cgroups = own_cgroup_dirs(self.name)
        self._log = open(self.log_path, "wb")
        args = ["systemd-nspawn", "--quiet", "--boot", "--directory", rootfs, "--volatile=overlay",
                "--register=no", "--keep-unit", f"--machine={self.name}",
                f"--bind-ro={share_dir}:{SHARE}", "--console=read-only"]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, preexec_fn=self._enter_cgroups)
        self.leader = None

    def _enter_cgroups(self):
        for d in self.cgroups:
            try:
                with open(os.path.join(d, "cgroup.procs"), "w") as f:
                    f.write("0")
            except OSError:
                pass

    def why(self):
        return f"systemd-nspawn said:\n{tail(self.log_path)}"

    def wait_booted(self, timeout=120):
        for _ in deadline_loop(timeout, "the container's PID 1"):
            if self.proc.poll() is not None:
                fail(f"cannot boot a container: systemd-nspawn ended with status "
                     f"{self.proc.returncode}.\n{self.why()}")
            self.leader = self._find_leader()
            if self.leader:
                break
        state = ""
        for _ in deadline_loop(timeout, "the container's systemd to finish booting", 0.25):
            if self.proc.poll() is not None:
                fail(f"the container stopped while booting.\n{self.why()}")
            r = self.run(["systemctl", "is-system-running"], timeout=20, check=False)
            state = r.stdout.strip()
            if state in ("running", "degraded"):
                break
        if state == "degraded":
            print(self.run(["systemctl", "--failed", "--no-pager"], check=False).stdout)

    def _find_leader(self):
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                children = f.read().split()
        except OSError:
            return None
        for pid in children:
            try:
                with open(f"/proc/{pid}/status") as f:
                    nspid = re.search(r"^NSpid:\s+(.*)$", f.read(), re.M).group(1).split()
            except (OSError, AttributeError):
                continue
            if nspid[-1] == "1" and len(nspid) > 1:
                return int(pid)
        return None

    def run(self, cmd, timeout=60, check=True, input=None, env=None):
        """A command inside the container, as its root, with a clean environment."""
        envs = [f"PATH={PATH}", "LANG=C.UTF-8", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"]
        envs += [f"{k}={v}" for k, v in (env or {}).items()]
        full = ["nsenter", "-t", str(self.leader), "-a", "env", "-i", *envs, *cmd]
        try:
            r = subprocess.run(full, capture_output=True, text=True, timeout=timeout, input=input,
                               stdin=None if input is not None else subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{' '.join(cmd)} took longer than {timeout} s")
        if check and r.returncode != 0:
            raise AssertionError(f"{' '.join(cmd)} failed with {r.returncode}:\n{r.stdout}{r.stderr}")
        return r

    def shutdown(self):
        if self.proc.poll() is None:
            # SIGTERM asks nspawn for an orderly power-off of the container.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                if self.leader:
                    try:
                        os.kill(self.leader, signal.SIGKILL)
                    except OSError:
                        pass
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._log.close()
        for d in self.cgroups:
            remove_cgroup(d)
        shutil.rmtree(f"/run/systemd/nspawn/propagate/{self.name}", ignore_errors=True)


# --- the service inside ---------------------------------------------------------------------

class Service:
    UNIT = "skyvane.service"

    def __init__(self, machine, share_dir, sim):
        self.m = machine
        self.share = share_dir
        self.sim = sim
        self.port = None

    def show(self, *props):
        r = self.m.run(["systemctl", "show", self.UNIT, "-p", ",".join(props)])
        return dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)

    def systemctl(self, verb, timeout=60, check=True):
        t0 = time.monotonic()
        r = self.m.run(["systemctl", verb, self.UNIT], timeout=timeout, check=check)
        return r, time.monotonic() - t0

    def configure(self, port, interval="1h", stations=STATIONS):
        write_yaml_config(os.path.join(self.share, "skyvane.yaml"), port, stations,
                          interval=interval)
        self.install_config("skyvane.yaml")
        self.port = port

    def install_config(self, name):
        self.m.run(["install", "-m", "0640", "-o", "root", "-g", "skyvane",
                    f"{SHARE}/{name}", "/etc/skyvane/skyvane.yaml"])

    def fresh_start(self, port=None, interval="1h", stations=STATIONS):
        """Stopped, configured, started and serving; the journal position before it is kept."""
        self.m.run(["systemctl", "stop", self.UNIT], timeout=60, check=False)
        self.m.run(["systemctl", "reset-failed", self.UNIT], check=False)
        self.sim.reset()
        self.configure(port or free_port(), interval, stations)
        r, took = self.systemctl("start")
        self.wait_serving(self.port)
        return took

    def metrics(self, port=None, timeout=5):
        with socket.create_connection(("127.0.0.1", port or self.port), timeout=timeout) as s:
            s.sendall(b"GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.") and b" 200 " in head.split(b"\r\n")[0], head[:200]
        return parse_metrics(body.decode())

    def wait_serving(self, port, timeout=30):
        last = None
        for _ in deadline_loop(timeout, f"the endpoint on port {port} ({last})"):
            try:
                m = self.metrics(port)
                if ("thermals_outdoor_temp", '{station="Garden"}') in m:
                    return m
            except (OSError, AssertionError) as e:
                last = e

    def journal(self, *args):
        return self.m.run(["journalctl", "--no-pager", *args]).stdout

    def log_lines(self):
        out = []
        for line in self.journal("-u", self.UNIT, "-o", "cat").splitlines():
            if line.startswith('{"level":'):
                out.append(json.loads(line))
        return out

    def main_pid(self):
        return int(self.show("MainPID")["MainPID"])

    def host_pid(self):
        """The service's main process as the host numbers it (MainPID is the container's)."""
        pid = str(self.main_pid())
        ns = os.readlink(f"/proc/{self.m.leader}/ns/pid")
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") != ns:
                    continue
                with open(f"/proc/{entry}/status") as f:
                    nspid = re.search(r"^NSpid:\s+(.*)$", f.read(), re.M).group(1).split()
            except (OSError, AttributeError):
                continue
            if nspid[-1] == pid:
                return int(entry)
        raise AssertionError(f"no host process for the service's PID {pid}")


@pytest.fixture(scope="module")
def deb(tmp_path_factory, build_dir):
    out = tmp_path_factory.mktemp("systemd-deb")
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(out), "--config",
                        os.path.join(build_dir, "CPackConfig.cmake")],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    return str(out / debs[0])


def depends(deb_path):
    r = subprocess.run(["dpkg-deb", "-f", deb_path, "Depends"], capture_output=True, text=True,
                       timeout=30, check=True)
    names = []
    for dep in r.stdout.split(","):
        first = dep.split("|")[0].strip()
        names.append(re.sub(r"\s*\(.*\)", "", first))
    return names


@pytest.fixture(scope="module")
def service(deb, sim_server, tmp_path_factory):
    if os.geteuid() != 0:
        fail("booting a systemd container needs root (systemd-nspawn, debootstrap)")
    for tool in ("systemd-nspawn", "debootstrap", "nsenter"):
        if shutil.which(tool) is None:
            fail(f"{tool} is not installed (scripts/install-deps.sh installs it)")
    t0 = time.monotonic()
    r = subprocess.run([ROOTFS_SCRIPT, *depends(deb)], capture_output=True, text=True,
                       timeout=1500)
    if r.returncode != 0:
        fail(f"no root file system for the container:\n{r.stderr}")
    rootfs = r.stdout.strip().splitlines()[-1]
    print(f"root file system {rootfs} ready in {time.monotonic() - t0:.1f} s")

    work = str(tmp_path_factory.mktemp("systemd"))
    share = os.path.join(work, "share")
    os.mkdir(share)
    os.chmod(share, 0o755)
    shutil.copy(deb, os.path.join(share, "skyvane.deb"))
    shutil.copy(sim_server.ca, os.path.join(share, "ca.pem"))
    with open(os.path.join(share, "drop-in.conf"), "w") as f:
        # The simulator is the observation service; restarts come after 1 s to keep the test short.
        f.write("[Service]\n"
                f"Environment=HTTPS_PROXY=http://127.0.0.1:{sim_server.port}\n"
                "Environment=SSL_CERT_FILE=/etc/skyvane/test-ca.pem\n"
                "Environment=SKYV_DEBUG=1\n"
                "RestartSec=1s\n")
    for name in os.listdir(share):
        os.chmod(os.path.join(share, name), 0o644)

    t0 = time.monotonic()
    m = Machine(rootfs, share, work)
    try:
        m.wait_booted()
        print(f"container booted in {time.monotonic() - t0:.1f} s")
        t0 = time.monotonic()
        r = m.run(["apt-get", "install", "-y", "--no-install-recommends", f"{SHARE}/skyvane.deb"],
                  timeout=300, check=False, env={"DEBIAN_FRONTEND": "noninteractive"})
        assert r.returncode == 0, f"apt-get install failed:\n{r.stdout}{r.stderr}"
        print(f"package installed in {time.monotonic() - t0:.1f} s")
        m.run(["install", "-m", "0644", f"{SHARE}/ca.pem", "/etc/skyvane/test-ca.pem"])
        m.run(["install", "-D", "-m", "0644", f"{SHARE}/drop-in.conf",
               "/etc/systemd/system/skyvane.service.d/test.conf"])
        m.run(["systemctl", "daemon-reload"])
        yield Service(m, share, sim_server)
    finally:
        m.shutdown()


# --- checks ---------------------------------------------------------------------------------

def test_package_installs_with_what_the_unit_runs(service, deb):
    m = service.m
    assert "procps" in depends(deb)
    unit = m.run(["systemctl", "cat", Service.UNIT]).stdout
    for line in unit.splitlines():
        if line.startswith(("ExecStart=", "ExecReload=")):
            program = line.split("=", 1)[1].split()[0].lstrip("-@!+")
            assert m.run(["test", "-x", program], check=False).returncode == 0, f"{program} missing"
    assert m.run(["id", "-u", "skyvane"]).stdout.strip().isdigit()
    listing = m.run(["ls", "-ln", "/etc/skyvane/skyvane.yaml"]).stdout.split()
    gid = m.run(["id", "-g", "skyvane"]).stdout.strip()
    assert listing[0] == "-rw-r-----" and listing[3] == gid, listing
    assert service.show("UnitFileState")["UnitFileState"] == "disabled"


def test_start_reaches_ready_and_serves(service):
    took = service.fresh_start()
    print(f"systemctl start returned in {took:.2f} s")
    st = service.show("ActiveState", "SubState", "Type", "NRestarts")
    assert (st["ActiveState"], st["SubState"], st["Type"]) == ("active", "running", "notify"), st
    m = service.metrics()
    assert m[("thermals_outdoor_humidity", '{station="sysd-1"}')] >= 0
    assert took < 10


def test_sandbox_holds_and_process_statistics_work(service):
    m = service.m
    if service.show("ActiveState")["ActiveState"] != "active":
        service.fresh_start()
    pid = service.main_pid()
    status = m.run(["cat", f"/proc/{pid}/status"]).stdout
    fields = dict(re.findall(r"^(\w+):\s*(.*)$", status, re.M))
    uid = m.run(["id", "-u", "skyvane"]).stdout.strip()
    assert fields["Uid"].split() == [uid] * 4, fields["Uid"]
    assert fields["CapEff"] == "0000000000000000"
    assert fields["CapBnd"] == "0000000000000000"
    assert fields["NoNewPrivs"] == "1"
    assert fields["Seccomp"] == "2"
    # Its view of /etc is read-only, even for root entering its mount namespace.
    r = m.run(["nsenter", "-t", str(pid), "-m", "--", "touch", "/etc/skyvane/probe"], check=False)
    assert r.returncode != 0 and "Read-only file system" in r.stderr, r.stderr
    assert m.run(["test", "-e", "/etc/skyvane/probe"], check=False).returncode != 0

    metrics = service.metrics()
    now = time.time()
    assert 0 < metrics[("process_cpu_seconds_total", "")] < 600
    assert metrics[("process_open_fds", "")] >= 3
    assert metrics[("process_max_fds", "")] >= 1024
    assert metrics[("process_resident_memory_bytes", "")] > 1 << 20
    assert metrics[("process_virtual_memory_bytes", "")] > metrics[("process_resident_memory_bytes", "")]
    assert abs(metrics[("process_start_time_seconds", "")] - now) < 600
    assert metrics[("process_network_receive_bytes_total", "")] > 0
    assert metrics[("process_network_transmit_bytes_total", "")] > 0


def test_reload_with_a_changed_file_moves_port_and_interval(service):
    service.fresh_start(interval="1h")
    pid, old_port = service.main_pid(), service.port
    service.sim.clear_requests()
    new_port = free_port()
    service.configure(new_port, interval="1s")
    r, took = service.systemctl("reload")
    print(f"systemctl reload returned in {took:.2f} s")
    service.wait_serving(new_port)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", old_port), timeout=1).close()
    for _ in deadline_loop(10, "refreshes at the new interval"):
        if len(service.sim.requests("sysd-1")) >= 3:
            break
    st = service.show("ActiveState", "MainPID")
    assert (st["ActiveState"], int(st["MainPID"])) == ("active", pid)
    assert any(l.get("message") == "Reloaded SkyVane" for l in service.log_lines())


def journal_since(service, cursor):
    return service.journal("-u", Service.UNIT, "-o", "cat", f"--after-cursor={cursor}")


def journal_cursor(service):
    return service.journal("-n", "0", "--show-cursor").strip().rsplit("cursor: ", 1)[-1]


def test_reload_with_a_broken_file_fails_and_keeps_the_service(service):
    service.fresh_start()
    pid = service.main_pid()
    with open(os.path.join(service.share, "broken.yaml"), "w") as f:
        f.write("api_key: [unclosed\n\tstations: {\n")
    os.chmod(os.path.join(service.share, "broken.yaml"), 0o644)
    service.install_config("broken.yaml")
    cursor = journal_cursor(service)
    r, _ = service.systemctl("reload", check=False)
    # The check refuses the file before the signal: the reload fails with the reason.
    assert r.returncode != 0, r.stdout + r.stderr
    lines = []
    for _ in deadline_loop(15, "the check's line in the journal"):
        lines = [l for l in journal_since(service, cursor).splitlines()
                 if l.startswith("/etc/skyvane/skyvane.yaml:")]
        if lines:
            break
    assert re.match(r"/etc/skyvane/skyvane\.yaml:\d+:\d+: ", lines[0]), lines
    assert TEST_API_KEY not in journal_since(service, cursor)
    st = service.show("ActiveState", "MainPID")
    assert (st["ActiveState"], int(st["MainPID"])) == ("active", pid), (st, r.stderr)
    assert ("thermals_outdoor_temp", '{station="Garden"}') in service.metrics()

    # A HUP sent past the check still finds the service's own rule: the file is refused, the
    # running configuration stays.
    cursor = journal_cursor(service)
    service.m.run(["systemctl", "kill", "-s", "HUP", "--kill-whom=main", Service.UNIT])
    errors = []
    for _ in deadline_loop(15, "an error line in the journal"):
        errors = [json.loads(l) for l in journal_since(service, cursor).splitlines()
                  if l.startswith('{"level":"error"')]
        if errors:
            break
    assert errors[0]["message"] == "configuration file has unknown/unparseable syntax", errors
    st = service.show("ActiveState", "MainPID")
    assert (st["ActiveState"], int(st["MainPID"])) == ("active", pid), st
    assert ("thermals_outdoor_temp", '{station="Garden"}') in service.metrics()


def test_reload_to_a_port_another_process_holds_fails_and_keeps_the_service(service):
    service.fresh_start()
    pid, port = service.main_pid(), service.port
    taken = free_port()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("0.0.0.0", taken))
        holder.listen()
        service.configure(taken)
        cursor = journal_cursor(service)
        r, _ = service.systemctl("reload", check=False)
        assert r.returncode != 0, r.stdout + r.stderr
        text = ""
        for _ in deadline_loop(15, "the check's line in the journal"):
            text = journal_since(service, cursor)
            if "address already in use" in text:
                break
        assert re.search(rf"/etc/skyvane/skyvane\.yaml:\d+:\d+: port: listen tcp \S*:{taken}: "
                         r"bind: address already in use \(held by a process other than \d+\)",
                         text), text
        st = service.show("ActiveState", "MainPID")
        assert (st["ActiveState"], int(st["MainPID"])) == ("active", pid), st
        service.port = port
        assert ("thermals_outdoor_temp", '{station="Garden"}') in service.metrics(port)
    # Its own port counts as free: a reload that keeps it (a changed interval) goes through.
    service.configure(port, interval="2h")
    cursor = journal_cursor(service)
    r, _ = service.systemctl("reload", check=False)
    assert r.returncode == 0, r.stdout + r.stderr + journal_since(service, cursor)
    service.wait_serving(port)
    assert int(service.show("MainPID")["MainPID"]) == pid


def half_sent_scrapes(port, n=4):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")  # never finished
        socks.append(s)
    return socks


def hang_every_station(service):
    ids = [s if isinstance(s, str) else s[0] for s in STATIONS]
    # Cleared first: a request that comes between the change and the clearing is held too. One
    # held request holds the refresh (the one running at the change may have had its other
    # answers already).
    service.sim.clear_requests()
    service.sim.set_scenarios({i: "hang" for i in ids})
    for _ in deadline_loop(15, "a refresh held by the hanging service"):
        if any(r["scenario"] == "hang" for r in service.sim.requests()):
            break


@pytest.mark.parametrize("load", ["idle", "half-sent scrapes", "hanging service", "both"])
def test_stop_is_quick(service, load):
    service.fresh_start(interval="1s")
    socks = []
    try:
        if load in ("hanging service", "both"):
            hang_every_station(service)
        if load in ("half-sent scrapes", "both"):
            socks = half_sent_scrapes(service.port)
            # The endpoint is reading the half-sent requests, not just queueing the connections.
            pid = service.host_pid()
            for _ in deadline_loop(15, "the endpoint accepting the half-sent scrapes"):
                if all(holds_connection(pid, s) for s in socks):
                    break
        r, took = service.systemctl("stop", timeout=90, check=False)
    finally:
        for s in socks:
            s.close()
        service.sim.reset()
    st = service.show("ActiveState", "Result", "ExecMainStatus")
    print(f"systemctl stop ({load}) took {took:.2f} s: {st}")
    assert r.returncode == 0, r.stderr
    assert (st["ActiveState"], st["Result"], st["ExecMainStatus"]) == ("inactive", "success", "0")
    assert took < stop_bound(fetch_hangs=load in ("hanging service", "both")), f"stop took {took:.1f} s"


def test_restart_on_failure_after_a_failed_first_fetch(service):
    service.m.run(["systemctl", "stop", Service.UNIT], check=False)
    service.m.run(["systemctl", "reset-failed", Service.UNIT], check=False)
    service.sim.reset()
    service.configure(free_port())
    service.sim.set_scenarios({"sysd-1": "status503"})
    service.systemctl("start", check=False)  # READY=1 comes before the fetch; either outcome
    for _ in deadline_loop(30, "a restart after the failed first fetch"):
        if int(service.show("NRestarts")["NRestarts"]) >= 1:
            break
    service.sim.reset()  # the observation service answers again
    service.wait_serving(service.port, timeout=30)
    st = service.show("ActiveState", "NRestarts")
    assert st["ActiveState"] == "active", st
    errors = [l for l in service.log_lines() if l["level"] == "error"]
    assert any(e["message"].startswith("received 503 Service Unavailable on GET https://") and
               "apiKey=********************" in e["message"] for e in errors), errors


def test_key_from_a_credential(service):
    """LoadCredential= hands the key over; the configuration names only the credential."""
    m = service.m
    m.run(["systemctl", "stop", Service.UNIT], timeout=60, check=False)
    m.run(["systemctl", "reset-failed", Service.UNIT], check=False)
    service.sim.reset()
    with open(os.path.join(service.share, "api-key"), "w") as f:
        f.write(TEST_API_KEY + "\n")
    with open(os.path.join(service.share, "credential.conf"), "w") as f:
        f.write("[Service]\nLoadCredential=skyvane-api-key:/etc/skyvane/api-key\n")
    for name in ("api-key", "credential.conf"):
        os.chmod(os.path.join(service.share, name), 0o644)
    # Only root can read the key's source; the service reads systemd's copy.
    m.run(["install", "-m", "0600", "-o", "root", "-g", "root", f"{SHARE}/api-key",
           "/etc/skyvane/api-key"])
    m.run(["install", "-D", "-m", "0644", f"{SHARE}/credential.conf",
           "/etc/systemd/system/skyvane.service.d/credential.conf"])
    m.run(["systemctl", "daemon-reload"])
    try:
        port = free_port()
        write_yaml_config(os.path.join(service.share, "skyvane.yaml"), port, STATIONS,
                          interval="1h", api_key=None, extra="api_key_file: skyvane-api-key\n")
        service.install_config("skyvane.yaml")
        service.port = port
        service.systemctl("start")
        service.wait_serving(port)
        assert TEST_API_KEY not in m.run(["cat", "/etc/skyvane/skyvane.yaml"]).stdout
        assert service.sim.requests("sysd-1"), "the simulator saw no request of sysd-1"
    finally:
        m.run(["systemctl", "stop", Service.UNIT], timeout=60, check=False)
        m.run(["rm", "-f", "/etc/systemd/system/skyvane.service.d/credential.conf"])
        m.run(["systemctl", "daemon-reload"])


def test_journal_never_holds_the_key(service):
    # Everything the journal holds, every field (debug logging was on throughout).
    text = service.journal("-o", "export")
    assert "apiKey=********************" in text
    assert TEST_API_KEY not in text
