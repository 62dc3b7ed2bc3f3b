"""Real servers in front of the observation simulator, run as test fixtures on loopback ports.

- `Nginx`: a TLS front end for the service host with the simulator's certificate, proxying to
  the simulator's fake service. One port speaks HTTP/2 (ALPN offers h2 and http/1.1), one only
  HTTP/1.1, one HTTP/2 with a low request limit per connection (GOAWAY after it).
- `Squid`: a forward proxy that relays CONNECT to the simulator as its parent proxy: one port
  open, one with basic authentication, one refusing.

Each runs from its own configuration in its own folder (pid, logs, temporary files), is started
and stopped by the test session, and works as root (workers drop to an unprivileged user) or as
a normal user. A part that cannot be started fails the test that needs it, saying why.
"""
import base64
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
from urllib.parse import quote

import pytest

from conftest import free_port

NGINX = "/usr/sbin/nginx"
SQUID = "/usr/sbin/squid"
BASIC_AUTH_HELPER = "/usr/lib/squid/basic_ncsa_auth"
# Fields of nginx's access log: connection serial, request count on it, protocol, status, URI.
ACCESS_FORMAT = "$connection $connection_requests $server_protocol $status $request_uri"
# Low enough that some requests are refused more than five times in a fetch of 1,000.
GOAWAY_AFTER = 10


def _need(path, package):
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"{path} is missing: install the Debian package {package} "
                           "(scripts/install-deps.sh)")


def _private_dir(prefix, owner=None):
    """A fresh folder outside pytest's 0700 tree, so that a worker that dropped privileges can
    reach it; handed to `owner` when running as root."""
    d = tempfile.mkdtemp(prefix=prefix)
    os.chmod(d, 0o755)
    if owner is not None and os.getuid() == 0:
        pw = pwd.getpwnam(owner)
        os.chown(d, pw.pw_uid, pw.pw_gid)
    return d


def _wait_port(port, proc, what, log, timeout=20):
    import socket
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended with status {proc.returncode}:\n{_read(log)}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port} within {timeout} s:\n{_read(log)}")


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def _stop(proc, sig, timeout=10):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)


class Nginx:
    def __init__(self, sim):
        _need(NGINX, "nginx-light")
        self.dir = _private_dir("skyvane-nginx-")
        self.h2_port, self.h1_port, self.goaway_port = free_port(), free_port(), free_port()
        self.access_log = os.path.join(self.dir, "access.log")
        self.tls_log = os.path.join(self.dir, "tls.log")
        self.error_log = os.path.join(self.dir, "error.log")
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        os.chmod(tmp, 0o1777)  # temporary bodies are written by the workers
        user = "user nobody nogroup;" if os.getuid() == 0 else ""
        server = f"""
        server_name obs.skyvane.test;
        ssl_certificate {sim.cert};
        ssl_certificate_key {sim.key};
        location / {{
            proxy_pass http://simulator;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
            proxy_read_timeout 120s;
        }}"""
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(f"""{user}
daemon off;
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.error_log} info;
events {{ worker_connections 4096; }}
http {{
    log_format conns '{ACCESS_FORMAT}';
    access_log {self.access_log} conns;
    log_format tls '$connection $ssl_session_reused';
    access_log {self.tls_log} tls;
    # As a service offers them: without a session cache nginx resumes no TLS session at all.
    ssl_session_cache shared:e2e:1m;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    upstream simulator {{ server 127.0.0.1:{sim.port}; keepalive 64; }}
    server {{
        listen 127.0.0.1:{self.h2_port} ssl http2;
        listen 127.0.0.1:{self.h1_port} ssl;
        {server}
    }}
    server {{
        listen 127.0.0.1:{self.goaway_port} ssl http2;
        keepalive_requests {GOAWAY_AFTER};
        {server}
    }}
}}
""")
        self.stderr_path = os.path.join(self.dir, "nginx.err")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([NGINX, "-p", self.dir, "-c", self.conf, "-e", self.error_log],
                                     stdin=subprocess.DEVNULL, stdout=self._err, stderr=self._err)
        try:
            for port in (self.h2_port, self.h1_port, self.goaway_port):
                _wait_port(port, self.proc, "nginx", self.stderr_path)
        except RuntimeError as e:
            self.stop()
            raise RuntimeError(f"{e}\n{_read(self.error_log)}") from None

    def access(self):
        """[(connection, requests on it, protocol, status, uri)] of the access log so far."""
        out = []
        for line in _read(self.access_log).splitlines():
            conn, n, proto, status, uri = line.split(" ", 4)
            out.append((int(conn), int(n), proto, int(status), uri))
        return out

    def tls_sessions(self):
        """[(connection, resumed)] a line a request, in the order of the access log: whether the
        connection that carried it began with a resumed TLS session."""
        out = []
        for line in _read(self.tls_log).splitlines():
            conn, reused = line.split(" ", 1)
            out.append((int(conn), reused == "r"))
        return out

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        _stop(self.proc, signal.SIGQUIT)
        self._err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Squid:
    """A forward proxy with three loopback ports: `open_port` lets any client CONNECT to port
    443, `auth_port` asks for basic authentication first (407) with the names and passwords of
    `users`, `deny_port` refuses every CONNECT (403). Tunnels go through the simulator as parent
    proxy, so no name is looked up."""

    def __init__(self, sim, users):
        _need(SQUID, "squid")
        _need(BASIC_AUTH_HELPER, "squid")
        self.open_port, self.auth_port, self.deny_port = free_port(), free_port(), free_port()
        owner = "proxy" if os.getuid() == 0 else None
        self.dir = _private_dir("skyvane-squid-", owner)
        self.access_log = os.path.join(self.dir, "access.log")
        self.cache_log = os.path.join(self.dir, "cache.log")
        passwd = os.path.join(self.dir, "passwd")
        with open(passwd, "w") as f:
            for name, password in users.items():
                hashed = subprocess.run(["openssl", "passwd", "-1", "-stdin"], input=password,
                                        capture_output=True, text=True, check=True,
                                        timeout=30).stdout.strip()
                f.write(f"{name}:{hashed}\n")
        os.chmod(passwd, 0o644)
        self.conf = os.path.join(self.dir, "squid.conf")
        with open(self.conf, "w") as f:
            f.write(f"""http_port 127.0.0.1:{self.open_port}
http_port 127.0.0.1:{self.auth_port}
http_port 127.0.0.1:{self.deny_port}
pid_filename {self.dir}/squid.pid
cache_log {self.cache_log}
access_log stdio:{self.access_log}
cache_store_log none
cache deny all
cache_mem 0 MB
coredump_dir {self.dir}
netdb_filename none
pinger_enable off
logfile_rotate 0
shutdown_lifetime 0 seconds
auth_param basic program {BASIC_AUTH_HELPER} {passwd}
auth_param basic children 2 startup=1 idle=1
auth_param basic realm skyvane-test
acl known proxy_auth REQUIRED
acl tls_port port 443
acl CONNECT method CONNECT
acl open_port localport {self.open_port}
acl auth_port localport {self.auth_port}
acl deny_port localport {self.deny_port}
http_access deny deny_port
http_access allow CONNECT tls_port open_port
http_access allow CONNECT tls_port auth_port known
http_access deny all
cache_peer 127.0.0.1 parent {sim.port} 0 no-query no-digest default
never_direct allow all
""")
        if owner is not None:
            pw = pwd.getpwnam(owner)
            for name in os.listdir(self.dir):
                os.chown(os.path.join(self.dir, name), pw.pw_uid, pw.pw_gid)
        self.stderr_path = os.path.join(self.dir, "squid.err")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([SQUID, "-N", "-f", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=self._err, stderr=self._err)
        try:
            for port in (self.open_port, self.auth_port, self.deny_port):
                _wait_port(port, self.proc, "squid", self.stderr_path, timeout=30)
        except RuntimeError as e:
            self.stop()
            raise RuntimeError(f"{e}\n{_read(self.cache_log)}") from None

    def url(self, port, user=None, password=None):
        cred = ""
        if user is not None:
            cred = quote(user, safe="") + (":" + quote(password, safe="") if password else "") + "@"
        return f"http://{cred}127.0.0.1:{port}"

    def tunnels(self):
        """(status, user) of each CONNECT in the access log so far (written as tunnels end)."""
        out = []
        for line in _read(self.access_log).splitlines():
            f = line.split()
            if len(f) >= 8 and f[5] == "CONNECT":
                out.append((f[3], f[7]))
        return out

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        _stop(self.proc, signal.SIGTERM, timeout=15)
        self._err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def basic_token(user, password):
    return base64.b64encode(f"{user}:{password}".encode()).decode()


@pytest.fixture(scope="module")
def nginx(sim_server):
    try:
        n = Nginx(sim_server)
    except RuntimeError as e:
        pytest.fail(f"cannot run nginx as the HTTP/2 front end: {e}")
    yield n
    n.stop()
