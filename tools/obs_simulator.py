#!/usr/bin/python3
"""Observation-service simulator: an HTTP CONNECT proxy with the fake observation service behind it.

One process, standard library only. Clients reach the fake service the way they reach the real
one: HTTPS_PROXY points here, the proxy accepts CONNECT to the service host on port 443 and
terminates TLS itself with a certificate from a throwaway CA. Plain HTTP requests on the same
port are the control interface (/_sim/...). See tools/README.md for scenarios and conventions.
"""
import argparse
import asyncio
import gzip
import hashlib
import http
import json
import os
import re
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from urllib.parse import parse_qsl, urlsplit

SERVICE_PATH = "/v2/pws/observations/current"
REDIRECT_PREFIX = "/v2/pws/observations/redirected/"
MAX_HEAD = 64 * 1024

FIXED_VALUES = {
    "temp": 21.5, "humidity": 63.0, "windSpeed": 11.2, "windGust": 19.4, "pressure": 1013.25,
    "precipRate": 0.5, "precipTotal": 3.3, "solarRadiation": 412.7,
}
GAUGE_KEYS = ("temp", "humidity", "windSpeed", "windGust", "pressure", "precipRate",
              "precipTotal", "solarRadiation")


# ---------------------------------------------------------------------------------------------
# Observation documents

def normal_values(station, version):
    """The eight values of a station's `version`-th answer (1-based): fixed per station, moved a
    little by the version so that every refresh is visible."""
    h = hashlib.sha256(station.encode("utf-8", "surrogateescape")).digest()
    v = version % 1000
    return {
        "temp": round(-10 + (h[0] * 256 + h[1]) % 450 / 10 + v * 0.1, 2),
        "humidity": float((h[2] % 80) + 10 + v % 10),
        "windSpeed": round(h[3] % 300 / 10 + v * 0.01, 2),
        "windGust": round(h[4] % 500 / 10 + 30 + v * 0.01, 2),
        "pressure": round(960 + (h[5] * 256 + h[6]) % 800 / 10 + v * 0.01, 2),
        "precipRate": round(h[7] % 50 / 10 + v * 0.001, 3),
        "precipTotal": round(h[8] % 200 / 10 + v * 0.1, 2),
        "solarRadiation": round((h[9] * 256 + h[10]) % 9000 / 10 + v, 1),
    }


def observation(station, values, version=1):
    """A full observation in the service's answer schema (extra members included)."""
    epoch = 1765000000 + version * 15
    units = {
        "dewpt": 9.1, "elev": 37.0, "heatIndex": values["temp"], "precipRate": values["precipRate"],
        "precipTotal": values["precipTotal"], "pressure": values["pressure"],
        "temp": values["temp"], "windChill": values["temp"], "windGust": values["windGust"],
        "windSpeed": values["windSpeed"],
    }
    imperial = {k: round(v * 1.8 + 32, 1) if k in ("temp", "dewpt", "heatIndex", "windChill")
                else v for k, v in units.items()}
    obs = {
        "stationID": station,
        "obsTimeUtc": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
        "obsTimeLocal": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(epoch)),
        "neighborhood": "Simulated " + station,
        "softwareType": "skyvane-sim",
        "country": "NL",
        "solarRadiation": values["solarRadiation"],
        "lon": 4.9,
        "realtimeFrequency": None,
        "epoch": epoch,
        "lat": 52.37,
        "uv": 1.0,
        "winddir": 225,
        "humidity": values["humidity"],
        "qcStatus": 1,
        "imperial": imperial,
        "metric": units,
    }
    return obs


def doc(*observations, version=None):
    d = {"observations": list(observations)}
    if version is not None:
        d["version"] = version
    return json.dumps(d, separators=(",", ":")).encode()


def xml_document(station, values):
    m = "".join(f"<{k[0].upper() + k[1:]}>{values[k]}</{k[0].upper() + k[1:]}>"
                for k in ("temp", "windSpeed", "windGust", "pressure", "precipRate", "precipTotal"))
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<CurrentObservation><Observations>'
            f"<StationID>{station}</StationID><Humidity>{values['humidity']}</Humidity>"
            f"<SolarRadiation>{values['solarRadiation']}</SolarRadiation><Winddir>90</Winddir>"
            f"<Metric>{m}</Metric></Observations></CurrentObservation>\n").encode()


# ---------------------------------------------------------------------------------------------
# Scenarios: each is a dict of answer settings; named ones are presets that objects may extend
# with "base".

PRESETS = {
    "normal": {},
    "fixed": {"values": FIXED_VALUES},
    "gzip": {"encoding": "gzip"},
    "deflate": {"encoding": "deflate"},
    "br": {"encoding": "br"},
    "nocontent": {"status": 204},
    "textplain": {"content_type": "text/plain"},
    "upperjson": {"content_type": "APPLICATION/JSON"},
    "charset": {"content_type": "application/json; charset=utf-8"},
    "emptylist": {"body": '{"observations":[]}'},
    "nullobs": {"body": '{"observations":null}'},
    "emptyobj": {"body": "{}"},
    "twoobs": {"two": True},
    "winddir": {"winddir": 181.5},
    "capshumidity": {"caps_humidity": True},
    "solarnull": {"solar": "null"},
    "solarmissing": {"solar": "missing"},
    "cookie": {"set_cookie": True},
    "hang": {"hang": True},
    "endless": {"endless": True},
    "truncated": {"truncate": 100},
    "truncatedjson": {"truncate": 100, "cut": 40},
    "huge": {"huge": 11 * 1024 * 1024},
    "malformed": {"body": '{"observations":[{"humidity":5,"metric":{"temp":1}}'},
    "trailing": {"trailing": "garbage"},
    "concat": {"concat": True},
    "xml": {"xml": True},
    "gzipbomb": {"bomb": 1024 * 1024 * 1024},
    "dupheader": {"status": 503, "headers": [["X-Sim-Trace", "first"], ["X-Sim-Trace", "second"]],
                  "body": "service busy", "content_type": "text/plain"},
    "redirectloop": {"redirect_loop": True},
    "notmodified": {"status": 304},
}
NUMBERED = re.compile(r"^(status|slow|redirect)(\d+(?:\.\d+)?)$")

STATUS_BODIES = {
    401: b"",
    404: b'{"success":false,"errors":[{"error":{"code":"CDN-0001","message":"Invalid station"}}]}',
    500: b"  \n\t Internal failure of the observation store \n\n  ",
}


def resolve(spec):
    """A scenario name or object as a flat settings dict (None when the name is unknown)."""
    if isinstance(spec, dict):
        base = resolve(spec.get("base", "normal")) or {}
        out = dict(base)
        out.update({k: v for k, v in spec.items() if k != "base"})
        return out
    if not isinstance(spec, str):
        return None
    if spec in PRESETS:
        return dict(PRESETS[spec])
    m = NUMBERED.match(spec)
    if not m:
        return None
    kind, num = m.group(1), m.group(2)
    if kind == "status":
        code = int(float(num))
        out = {"status": code}
        if code in STATUS_BODIES:
            out["body"] = STATUS_BODIES[code].decode()
            if code == 401:
                out["content_type"] = None
            elif code == 404:
                out["content_type"] = "application/json"
            else:
                out["content_type"] = "text/plain; charset=utf-8"
        elif code not in (204, 304) and code >= 300:
            out["body"] = f"status {code} from the simulator"
            out["content_type"] = "text/plain; charset=utf-8"
        return out
    if kind == "slow":
        return {"delay": float(num)}
    return {"redirects": int(float(num))}


def scenario_for(station, table):
    """The explicit table first, then the station identifier's prefix (text before the first
    "-"), else normal."""
    if station in table:
        s = resolve(table[station])
        if s is not None:
            return s
    prefix = station.split("-", 1)[0]
    s = resolve(prefix)
    return s if s is not None else {}


# ---------------------------------------------------------------------------------------------

class Simulator:
    def __init__(self, host, api_key, cert_file, key_file, scenarios):
        self.host = host
        self.api_key = api_key
        self.initial_api_key = api_key
        self.record_limit = 100_000
        self.scenarios = dict(scenarios)
        self.requests = []
        self.versions = {}
        self.stats = {"connections": 0, "tunnels": 0, "refused": 0, "requests": 0, "forwarded": 0}
        # When set, tunnels to the service host are spliced to this local port (another TLS
        # server, such as an HTTP/2 front end) instead of being answered here.
        self.forward_port = None
        self.hits = {}
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.load_cert_chain(cert_file, key_file)
        self.ctx.set_alpn_protocols(["http/1.1"])
        self.cookie_seq = 0
        self._cache = {}
        self.writers = set()

    # ---- connection handling -----------------------------------------------------------------

    async def handle(self, reader, writer):
        self.stats["connections"] += 1
        self.writers.add(writer)
        try:
            head = await read_head(reader)
            if head is None:
                return
            method, target, version, headers = head
            if method == "CONNECT":
                await self.tunnel(target, reader, writer)
            elif urlsplit(target).path.startswith("/_sim/"):
                await self.control(method, target, headers, reader, writer)
            else:
                await self.backend(method, target, version, headers, reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError, OSError):
            pass
        except Exception as e:  # noqa: BLE001 - a bad request or scenario ends its connection only
            sys.stderr.write(f"obs_simulator: connection ended: {type(e).__name__}: {e}\n")
        finally:
            self.writers.discard(writer)
            try:
                writer.close()
            except Exception:  # noqa: BLE001 - closing a broken transport
                pass

    async def tunnel(self, target, reader, writer):
        host, _, port = target.rpartition(":")
        if host != self.host or port != "443":
            self.stats["refused"] += 1
            writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            return
        if self.forward_port is not None:
            await self.forward(self.forward_port, reader, writer)
            return
        self.stats["tunnels"] += 1
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        await writer.start_tls(self.ctx, ssl_handshake_timeout=15)
        while True:
            head = await read_head(reader)
            if head is None:
                return
            method, target, version, headers = head
            await discard_body(reader, headers)
            keep = await self.serve(method, target, version, headers, reader, writer)
            if not keep:
                return

    async def forward(self, port, reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            return
        self.stats["forwarded"] += 1
        self.writers.add(up_writer)
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()

        async def pump(src, dst):
            try:
                while True:
                    data = await src.read(256 * 1024)
                    if not data:
                        break
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                try:
                    dst.write_eof() if dst.can_write_eof() else dst.close()
                except (ConnectionError, OSError, RuntimeError):
                    pass

        try:
            await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer))
        finally:
            self.writers.discard(up_writer)
            up_writer.close()

    async def backend(self, method, target, version, headers, reader, writer):
        """The fake service over plain HTTP/1.1 with keep-alive, for a front end that proxies to
        it; the first request's head has already been read."""
        while True:
            await discard_body(reader, headers)
            if not await self.serve(method, target, version, headers, reader, writer):
                return
            head = await read_head(reader)
            if head is None:
                return
            method, target, version, headers = head

    # ---- the fake service --------------------------------------------------------------------

    async def serve(self, method, target, version, headers, reader, writer):
        self.stats["requests"] += 1
        parts = urlsplit(target)
        path, query = parts.path, parts.query
        params = dict(parse_qsl(query, keep_blank_values=True))
        station = params.get("stationId", "")
        cookie = "; ".join(v for k, v in headers if k.lower() == "cookie") or None
        if len(self.requests) < self.record_limit:
            # The station's entry in the scenario table as this request finds it, so that a test
            # tells the requests that came after a change of the table from those before it.
            self.requests.append({"method": method, "path": path, "query": query,
                                  "version": version, "headers": [list(h) for h in headers],
                                  "cookie": cookie, "stationId": station, "time": time.time(),
                                  "scenario": self.scenarios.get(station)})
        close = version == "HTTP/1.0" or any(k.lower() == "connection" and v.lower() == "close"
                                             for k, v in headers)

        if method != "GET":
            return await respond(writer, 405, b"only GET\n", "text/plain", close=close)
        hop = None
        if path.startswith(REDIRECT_PREFIX) and path[len(REDIRECT_PREFIX):].isdigit():
            hop = int(path[len(REDIRECT_PREFIX):])
        elif path != SERVICE_PATH:
            return await respond(writer, 404, b"no such resource\n", "text/plain", close=close)
        if self.api_key is not None and params.get("apiKey") != self.api_key:
            return await respond(writer, 401, b"", None, close=close)
        if not station:
            return await respond(writer, 400, b"stationId missing\n", "text/plain", close=close)

        s = scenario_for(station, self.scenarios)
        hit = self.hits.get(station, 0) + 1
        self.hits[station] = hit
        if "times" in s and hit > int(s["times"]):
            s = {}
        if s.get("delay"):
            await asyncio.sleep(float(s["delay"]))
        if s.get("hang"):
            # Hold the connection until the client gives up or the simulator stops.
            while await reader.read(4096):
                pass
            return False
        if s.get("endless"):
            # A 200 whose body never ends: no length, data until the client gives up.
            writer.write(status_line(200) + header_block([("Content-Type", "application/json")], [],
                                                         close=True))
            chunk = b'{"observations":[{"neighborhood":"' + b"x" * 65536
            while not writer.is_closing():
                writer.write(chunk)
                await writer.drain()
                await asyncio.sleep(0)  # a fast reader must not starve the other connections
                chunk = b"x" * 65536
            return False
        loop = bool(s.get("redirect_loop"))
        hops = int(s.get("redirects", 0))
        done = hop or 0
        if loop or done < hops:
            loc = f"https://{self.host}{REDIRECT_PREFIX}{done + 1}?{query}"
            if s.get("relative_location"):
                loc = f"{REDIRECT_PREFIX}{done + 1}?{query}"
            return await respond(writer, int(s.get("redirect_status", 301)), b"", None,
                                 extra=[("Location", loc)], close=close)
        version_no = self.versions.get(station, 0) + 1
        self.versions[station] = version_no
        status, ctype, body, extra = await self.answer(station, s, version_no)
        if s.get("set_cookie"):
            self.cookie_seq += 1
            extra.append(("Set-Cookie", f"simsession=s{self.cookie_seq}; Path=/; HttpOnly"))
        enc = s.get("encoding")
        if enc == "gzip":
            body = gzip.compress(body, mtime=0)
        elif enc == "deflate":
            c = zlib.compressobj(wbits=-15)
            body = c.compress(body) + c.flush()
        elif enc == "br":
            body = b"\x0b\x02\x80" + body[:8] + b"\x03"
        if enc:
            extra.insert(0, ("Content-Encoding", enc))
        if s.get("bomb"):
            body = await self.bomb(int(s["bomb"]))
            extra.insert(0, ("Content-Encoding", "gzip"))
        for k, v in s.get("headers", []):
            extra.append((k, v))
        if s.get("truncate"):
            cut = int(s.get("cut", len(body)))
            head = status_line(status) + header_block(
                [("Content-Type", ctype)] if ctype else [], extra,
                content_length=len(body) + int(s["truncate"]), close=True)
            writer.write(head + body[:cut])
            await writer.drain()
            return False
        return await respond(writer, status, body, ctype, extra=extra, close=close)

    async def answer(self, station, s, version_no):
        status = int(s.get("status", 200))
        ctype = s.get("content_type", "application/json")
        if "body" in s:
            return status, ctype, s["body"].encode(), []
        if status >= 300 or status == 204:
            return status, None if status in (204, 304) else ctype, b"", []
        values = dict(s.get("values") or normal_values(station, version_no))
        if s.get("xml"):
            return status, s.get("content_type", "application/xml"), xml_document(station, values), []
        if s.get("huge"):
            return status, ctype, await self.huge(station, values, int(s["huge"])), []
        obs = observation(station, values, version_no)
        if s.get("epoch") == "missing":
            del obs["epoch"]
        elif "epoch" in s:
            obs["epoch"] = s["epoch"]  # any JSON value: a fixed time, or one that is no time
        if "winddir" in s:
            obs["winddir"] = s["winddir"]
        if s.get("solar") == "null":
            obs["solarRadiation"] = None
        elif s.get("solar") == "missing":
            del obs["solarRadiation"]
        if s.get("caps_humidity"):
            obs = {("HUMIDITY" if k == "humidity" else k): v for k, v in obs.items()}
        if s.get("two"):
            second = observation(station, {k: v + 100 for k, v in values.items()}, version_no)
            body = doc(obs, second, version=version_no)
        elif s.get("concat"):
            # Two JSON values one after another; the later one's members win.
            first = observation(station, {k: v + 100 for k, v in values.items()}, version_no)
            body = doc(first) + b"\n" + doc(obs, version=version_no)
        else:
            body = doc(obs, version=version_no)
        if s.get("trailing"):
            body += b" " + str(s["trailing"]).encode()
        return status, ctype, body, []

    async def huge(self, station, values, size):
        key = ("huge", station, size, tuple(values.items()))
        if key not in self._cache:
            obs = observation(station, values)
            obs["neighborhood"] = "x" * size
            self._cache.clear()
            self._cache[key] = doc(obs)
        return self._cache[key]

    async def bomb(self, size):
        key = ("bomb", size)
        if key not in self._cache:
            self._cache[key] = await asyncio.get_running_loop().run_in_executor(None, make_bomb, size)
        return self._cache[key]

    # ---- control interface -------------------------------------------------------------------

    async def control(self, method, target, headers, reader, writer):
        body = await discard_body(reader, headers, keep=True)
        path = urlsplit(target).path
        q = dict(parse_qsl(urlsplit(target).query))
        if path == "/_sim/health" and method == "GET":
            out = {"ok": True, "pid": os.getpid()}
        elif path == "/_sim/requests" and method == "GET":
            reqs = self.requests
            if "stationId" in q:
                reqs = [r for r in reqs if r["stationId"] == q["stationId"]]
            out = reqs
        elif path == "/_sim/requests" and method == "DELETE":
            self.requests.clear()
            out = {"ok": True}
        elif path == "/_sim/scenarios" and method == "PUT":
            try:
                table = json.loads(body or b"{}")
                if not isinstance(table, dict):
                    raise ValueError("a JSON object is expected")
                bad = [k for k, v in table.items() if resolve(v) is None]
                if bad:
                    raise ValueError(f"unknown scenario for {bad}")
            except ValueError as e:
                await respond(writer, 400, (str(e) + "\n").encode(), "text/plain", close=True)
                return
            self.scenarios.update(table)
            out = self.scenarios
        elif path == "/_sim/scenarios" and method == "GET":
            out = self.scenarios
        elif path == "/_sim/scenarios" and method == "DELETE":
            self.scenarios.clear()
            out = {"ok": True}
        elif path == "/_sim/apikey" and method == "PUT":
            try:
                key = json.loads(body or b"null")
                if key is not None and not isinstance(key, str):
                    raise ValueError("a JSON string or null is expected")
            except ValueError as e:
                await respond(writer, 400, (str(e) + "\n").encode(), "text/plain", close=True)
                return
            self.api_key = key
            out = {"ok": True}
        elif path == "/_sim/forward" and method == "PUT":
            try:
                port = json.loads(body or b"null")
                if port is not None and (not isinstance(port, int) or not 0 < port < 65536):
                    raise ValueError("a port number or null is expected")
            except ValueError as e:
                await respond(writer, 400, (str(e) + "\n").encode(), "text/plain", close=True)
                return
            self.forward_port = port
            out = {"ok": True}
        elif path == "/_sim/stats" and method == "GET":
            out = dict(self.stats, open=len(self.writers), recorded=len(self.requests))
        elif path == "/_sim/reset" and method == "POST":
            self.requests.clear()
            self.scenarios.clear()
            self.versions.clear()
            self.hits.clear()
            self.forward_port = None
            self.api_key = self.initial_api_key
            self.cookie_seq = 0
            out = {"ok": True}
        else:
            await respond(writer, 404, b"unknown control endpoint\n", "text/plain", close=True)
            return
        await respond(writer, 200, json.dumps(out).encode(), "application/json", close=True)


# ---------------------------------------------------------------------------------------------
# HTTP/1.1 plumbing

async def read_head(reader):
    """(method, target, version, [(name, value), ...]) or None at a clean end of stream."""
    try:
        raw = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        if not e.partial.strip():
            return None
        raise
    except asyncio.LimitOverrunError:
        raise ValueError("request head too large")
    lines = raw.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        raise ValueError("bad request line")
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep:
            raise ValueError("bad header line")
        headers.append((name, value.strip(" \t")))
    return parts[0], parts[1], parts[2], headers


async def discard_body(reader, headers, keep=False):
    n = 0
    for k, v in headers:
        if k.lower() == "content-length":
            n = int(v)
    if n > 1024 * 1024:
        raise ValueError("request body too large")
    data = await reader.readexactly(n) if n else b""
    return data if keep else None


def status_line(code):
    try:
        reason = http.HTTPStatus(code).phrase
    except ValueError:
        reason = "Status"
    return f"HTTP/1.1 {code} {reason}\r\n".encode()


def header_block(first, extra, content_length=None, close=False):
    lines = [f"{k}: {v}\r\n" for k, v in first]
    lines += [f"{k}: {v}\r\n" for k, v in extra]
    if content_length is not None:
        lines.append(f"Content-Length: {content_length}\r\n")
    if close:
        lines.append("Connection: close\r\n")
    return ("".join(lines) + "\r\n").encode("latin-1")


async def respond(writer, code, body, ctype, extra=(), close=False):
    first = [("Content-Type", ctype)] if ctype else []
    no_body = code in (204, 304) or 100 <= code < 200
    head = status_line(code) + header_block(first, list(extra),
                                            None if no_body else len(body), close)
    writer.write(head if no_body else head + body)
    await writer.drain()
    return not close


def make_bomb(size):
    """gzip of `size` zero bytes, built from one compressed 1 MiB block repeated: after a full
    flush the compressor's state is reset, so every further block of zeros compresses alike."""
    mib = 1024 * 1024
    zeros = bytes(mib)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
    rest = size % mib
    tail = (c.compress(bytes(rest)) if rest else b"") + c.flush(zlib.Z_FINISH)
    crc = 0
    for _ in range(size // mib):
        crc = zlib.crc32(zeros, crc)
    crc = zlib.crc32(bytes(rest), crc)
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03"
    return header + block * (size // mib) + tail + struct.pack("<II", crc, size & 0xFFFFFFFF)


# ---------------------------------------------------------------------------------------------
# Certificates

def ensure_certs(state_dir, host):
    """Creates (or reuses) a throwaway CA and a server certificate for host in state_dir."""
    os.makedirs(state_dir, exist_ok=True)
    ca_key = os.path.join(state_dir, "ca.key")
    ca_pem = os.path.join(state_dir, "ca.pem")
    leaf_key = os.path.join(state_dir, f"{host}.key")
    leaf_pem = os.path.join(state_dir, f"{host}.pem")
    if all(os.path.exists(p) for p in (ca_key, ca_pem, leaf_key, leaf_pem)):
        return ca_pem, leaf_pem, leaf_key

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=60)

    ec = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
    if not (os.path.exists(ca_key) and os.path.exists(ca_pem)):
        run("genpkey", *ec, "-out", ca_key)
        run("req", "-x509", "-new", "-key", ca_key, "-sha256", "-days", "3650",
            "-subj", "/O=SkyVane simulator/CN=SkyVane simulator test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", ca_pem)
    csr = os.path.join(state_dir, f"{host}.csr")
    ext = os.path.join(state_dir, f"{host}.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{host},DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("genpkey", *ec, "-out", leaf_key)
    run("req", "-new", "-key", leaf_key, "-subj", f"/CN={host}", "-out", csr)
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-sha256", "-days", "825", "-extfile", ext, "-out", leaf_pem)
    return ca_pem, leaf_pem, leaf_key


# ---------------------------------------------------------------------------------------------

async def main_async(opts):
    state_dir = opts.state_dir or tempfile.mkdtemp(prefix="skyvane-sim-")
    ca, cert, key = ensure_certs(state_dir, opts.host)
    scenarios = {}
    if opts.scenarios:
        with open(opts.scenarios) as f:
            scenarios = json.load(f)
        bad = [k for k, v in scenarios.items() if resolve(v) is None]
        if bad:
            raise SystemExit(f"obs_simulator: unknown scenario for {bad}")
    sim = Simulator(opts.host, opts.api_key, cert, key, scenarios)
    sim.record_limit = opts.record_limit
    server = await asyncio.start_server(sim.handle, "127.0.0.1", opts.port, limit=MAX_HEAD,
                                        backlog=4096)
    port = server.sockets[0].getsockname()[1]
    ready = {"port": port, "ca": os.path.abspath(ca), "cert": os.path.abspath(cert),
             "key": os.path.abspath(key), "pid": os.getpid()}
    if opts.ready_file:
        tmp = opts.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(ready, f)
        os.replace(tmp, opts.ready_file)
    if not opts.quiet:
        print(json.dumps(ready), flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()
        server.close()
        for w in list(sim.writers):
            w.transport.abort()


def main(argv=None):
    p = argparse.ArgumentParser(description="CONNECT proxy and fake observation service.")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    p.add_argument("--host", default="obs.skyvane.test", help="the service host name")
    p.add_argument("--api-key", default=None,
                   help="the only apiKey the service accepts (401 otherwise); any when unset")
    p.add_argument("--ready-file", help="written with {port, ca, pid} as JSON once listening")
    p.add_argument("--state-dir", help="folder for the CA and server certificate (reused)")
    p.add_argument("--scenarios", help="JSON file: stationId -> scenario name or object")
    p.add_argument("--record-limit", type=int, default=100_000,
                   help="most service requests kept for /_sim/requests (later ones are not kept)")
    p.add_argument("--quiet", action="store_true", help="do not print the ready line on stdout")
    opts = p.parse_args(argv)
    try:
        asyncio.run(main_async(opts))
    except subprocess.CalledProcessError as e:
        sys.stderr.write(f"obs_simulator: openssl failed: {e.stderr.decode(errors='replace')}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
