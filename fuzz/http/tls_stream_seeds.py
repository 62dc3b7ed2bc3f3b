#!/usr/bin/env python3
"""Writes tls_stream_fuzz's seeds: what real clients send to a TLS server.

Each seed is the target's control byte (how many bytes a transport read returns) and then the
client's bytes of a real session over memory BIOs against a throwaway certificate: its first
flight alone (TLS 1.3 and 1.2 hellos), and a whole session (hello, finished, a request, close_notify).
Run from anywhere: python3 fuzz/http/tls_stream_seeds.py
"""
import os
import ssl
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "tls_stream_corpus")
REQUEST = b"GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n"


def throwaway_cert(tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def session(cert, key, version, whole):
    """The client's bytes of one session; only its first flight unless `whole`."""
    cctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    cctx.check_hostname = False
    cctx.verify_mode = ssl.CERT_NONE
    cctx.minimum_version = cctx.maximum_version = version
    sctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    sctx.load_cert_chain(cert, key)
    c_in, c_out, s_in, s_out = (ssl.MemoryBIO() for _ in range(4))
    client = cctx.wrap_bio(c_in, c_out, server_hostname="localhost")
    server = sctx.wrap_bio(s_in, s_out, server_side=True)
    sent = bytearray()

    def pump():
        data = c_out.read()
        sent.extend(data)
        s_in.write(data)
        c_in.write(s_out.read())

    done = [False, False]
    for _ in range(20):  # a handshake takes a few round trips
        for i, end in enumerate((client, server)):
            if not done[i]:
                try:
                    end.do_handshake()
                    done[i] = True
                except ssl.SSLWantReadError:
                    pass
        pump()
        if not whole:
            return bytes(sent)
        if all(done):
            break
    if not all(done):
        raise SystemExit("the handshake did not end")
    client.write(REQUEST)
    try:
        client.unwrap()
    except ssl.SSLWantReadError:
        pass
    pump()
    return bytes(sent)


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = throwaway_cert(tmp)
        seeds = {
            # control byte 7: reads of up to 64 KiB, so each flight arrives at once
            "hello_tls13": b"\x07" + session(cert, key, ssl.TLSVersion.TLSv1_3, False),
            "hello_tls12": b"\x07" + session(cert, key, ssl.TLSVersion.TLSv1_2, False),
            "session_tls13": b"\x07" + session(cert, key, ssl.TLSVersion.TLSv1_3, True),
            "session_tls12": b"\x07" + session(cert, key, ssl.TLSVersion.TLSv1_2, True),
            # control byte 1: five-byte reads, a record header at a time
            "session_tls13_cut": b"\x01" + session(cert, key, ssl.TLSVersion.TLSv1_3, True),
        }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
