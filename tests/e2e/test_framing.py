"""Request framing and handshake bounds of the running daemon, plain and TLS, on raw sockets."""
import socket
import ssl
import time

import pytest

from conftest import free_port
from service_helpers import wait_until, write_yaml_config
from test_endpoint import make_cert

GET = b"GET /metrics HTTP/1.1\r\nHost: t\r\n"
NEXT = b"GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"


@pytest.fixture(params=["plain", "tls"])
def endpoint(request, daemon, simulator, tmp_path):
    """(connect, daemon): connect() gives a socket to the daemon, wrapped in TLS when asked."""
    port = free_port()
    extra = ""
    if request.param == "tls":
        crt, key = make_cert(tmp_path)
        extra = f"tls:\n  enabled: true\n  cert: {crt}\n  key: {key}\n"
    cfg = write_yaml_config(tmp_path / "c.yaml", port, ["fixed-A"], extra=extra)
    d = daemon(["-c", cfg], env=simulator.env())
    d.wait_for_port(port)

    def connect():
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if request.param == "tls":
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        return s
    yield connect, d, port
    assert d.stop() == 0


def exchange(connect, data):
    """Everything the daemon sends back for data until it closes the connection."""
    with connect() as s:
        s.sendall(data)
        out = b""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                break
            if not chunk:
                break
            out += chunk
        return out


def statuses(stream):
    """Statuses of the answers in a byte stream, each framed by its Content-Length."""
    out = []
    while stream:
        head, sep, rest = stream.partition(b"\r\n\r\n")
        assert sep and head.startswith(b"HTTP/1.1 "), stream[:200]
        fields = dict(l.split(b": ", 1) for l in head.split(b"\r\n")[1:])
        length = int(fields[b"Content-Length"])
        assert len(rest) >= length
        out.append(int(head[9:12]))
        stream = rest[length:]
    return out


CASES = [
    # name, request (a request that asks to close follows), answers
    ("smuggling-pair", GET + b"Transfer-Encoding: gzip\r\n\r\n" + NEXT, [400]),
    ("te-with-length", GET + b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + NEXT,
     [400]),
    ("repeated-length", GET + b"Content-Length: 1\r\nContent-Length: 1\r\n\r\nx" + NEXT, [400]),
    ("obs-fold", GET + b"X-A: a\r\n b\r\n\r\n" + NEXT, [400]),
    ("nul-in-value", GET + b"X-A: a\0b\r\n\r\n" + NEXT, [400]),
    ("chunked-body", GET + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + NEXT, [200, 404]),
    ("absolute-form", b"GET http://elsewhere.test/metrics HTTP/1.1\r\nHost: t\r\n\r\n" + NEXT, [200, 404]),
]


@pytest.mark.parametrize("name,data,want", CASES, ids=[c[0] for c in CASES])
def test_framing(endpoint, name, data, want):
    connect, d, port = endpoint
    got = exchange(connect, data + b"GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    expected = want + [200] if want[-1] != 400 else want
    assert statuses(got) == expected
    # The service serves on.
    assert statuses(exchange(connect, GET + b"Connection: close\r\n\r\n")) == [200]


def client_hello():
    """The bytes of a real TLS ClientHello."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=False)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


HANDSHAKE_LIMIT = 10  # seconds


def test_trickled_client_hello_is_cut_at_the_handshake_limit(daemon, simulator, tmp_path):
    port = free_port()
    crt, key = make_cert(tmp_path)
    cfg = write_yaml_config(tmp_path / "c.yaml", port, ["fixed-A"],
                            extra=f"tls:\n  enabled: true\n  cert: {crt}\n  key: {key}\n")
    d = daemon(["-c", cfg], env=simulator.env())
    d.wait_for_port(port)
    hello = client_hello()
    start = time.monotonic()
    socks = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(20)]
    cut = {}
    sent = 0
    # One byte every 2 s to each: the hello would take minutes to arrive.
    while len(cut) < len(socks) and time.monotonic() - start < HANDSHAKE_LIMIT + 10:
        for i, s in enumerate(socks):
            if i in cut:
                continue
            try:
                s.sendall(hello[sent:sent + 1])
            except OSError:
                cut[i] = time.monotonic() - start
        sent += 1
        step = time.monotonic() + 2
        while time.monotonic() < step and len(cut) < len(socks):
            for i, s in enumerate(socks):
                if i in cut:
                    continue
                s.settimeout(0.01)
                try:
                    if s.recv(1) == b"":
                        cut[i] = time.monotonic() - start
                except socket.timeout:
                    pass
                except OSError:
                    cut[i] = time.monotonic() - start
    for s in socks:
        s.close()
    assert len(cut) == len(socks), f"{len(socks) - len(cut)} connections still held"
    assert all(HANDSHAKE_LIMIT - 1 <= t <= HANDSHAKE_LIMIT + 5 for t in cut.values()), cut
    # Each is logged as a handshake failure, and the endpoint serves on.
    # (The line is written just after the connection is closed.)
    def timeouts():
        return [l for l in d.stderr().splitlines()
                if "http: TLS handshake error from 127.0.0.1:" in l and l.endswith(": i/o timeout")]
    wait_until(lambda: len(timeouts()) >= len(socks), timeout=10, what="20 handshake lines")
    assert len(timeouts()) == len(socks)
    ctx = ssl.create_default_context(cafile=crt)
    ctx.check_hostname = False
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10)) as s:
        s.sendall(GET + b"Connection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    assert statuses(data) == [200]
    assert d.stop() == 0
