#!/usr/bin/env python3
"""Memory held by idle keep-alive connections, plain or TLS.

Starts the built daemon with no stations on a loopback port, opens N connections that each make
one request and then stay open, and reports the daemon's resident memory at rest, with the
connections held, and a few seconds after they all closed.

  bench/idle_connections.py BUILD/skyvane [--count 5000] [--tls] [--rounds 1]
"""
import argparse
import asyncio
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def open_idle(port, count, ctx):
    conns = []
    sem = asyncio.Semaphore(200)

    async def one():
        async with sem:
            r, w = await asyncio.open_connection("127.0.0.1", port, ssl=ctx)
            w.write(b"GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n")
            await w.drain()
            head = await r.readuntil(b"\r\n\r\n")
            length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
            await r.readexactly(length)
            conns.append(w)
    await asyncio.gather(*(one() for _ in range(count)))
    return conns


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("skyvane")
    ap.add_argument("--count", type=int, default=5000)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--rounds", type=int, default=1)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="skyvane-idle-")
    port = free_port()
    cfg = [f'api_key: "0123456789abcdef0123456789abcdef"', f"port: {port}", 'addr: "127.0.0.1"',
           "stations: []"]
    ctx = None
    if a.tls:
        key, crt = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", crt, "-days",
                        "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
        cfg += ["tls:", "  enabled: true", f"  cert: {crt}", f"  key: {key}"]
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    path = os.path.join(tmp, "c.yaml")
    with open(path, "w") as f:
        f.write("\n".join(cfg) + "\n")
    d = subprocess.Popen([a.skyvane, "-c", path], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or d.poll() is not None:
                    sys.exit("daemon did not open its port")
                time.sleep(0.05)
        time.sleep(0.5)
        rest = rss_kib(d.pid)
        print(f"{'TLS' if a.tls else 'plain'}: {a.count} idle connections")
        print(f"  at rest: {rest / 1024:.1f} MiB")
        for rnd in range(a.rounds):
            conns = asyncio.run(hold(port, a.count, ctx, d.pid))
            held, after = conns
            print(f"  round {rnd + 1}: held {held / 1024:.1f} MiB "
                  f"({(held - rest) / a.count:.1f} KiB per connection), "
                  f"3 s after closing {after / 1024:.1f} MiB")
    finally:
        d.terminate()
        d.wait(timeout=30)


async def hold(port, count, ctx, pid):
    conns = await open_idle(port, count, ctx)
    await asyncio.sleep(1)
    held = rss_kib(pid)
    for w in conns:
        w.close()
    await asyncio.gather(*(w.wait_closed() for w in conns), return_exceptions=True)
    await asyncio.sleep(3)
    return held, rss_kib(pid)


if __name__ == "__main__":
    main()
