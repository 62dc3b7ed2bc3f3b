#!/ usr / bin / env python3
"""Peak memory of a configuration load, per format, against the size of the file.

For each format and size the file holds an empty station list, no API key (so the load ends in a
validation failure and the process exits right after it) and one ignored key with as many string
values as the decoders accept (just under their value bound), padded to the size. The peer in the
same run is the same binary loading a file of a few bytes: the figure is (peak - peer) / size.

Then, as memory given back: a service started on a small JSON file reloads the large one (SIGHUP;
the reload fails on the missing key and the running configuration stays) and its resident size
is read before and after.

Usage: bench/config_memory.py build/test/skyvane [sizes in MiB, default 1 16]
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

from idle_connections import free_port, rss_kib

VALUES = 90000  # below the decoders' bound of 100000 values


def items(size, overhead):
    """VALUES strings whose texts, with `overhead` bytes each around them, fill `size` bytes."""
    length = max(1, size // VALUES - overhead)
    return ["v" * length] * VALUES


def text(fmt, size, key=False, port=0):
    api = {"json": '"api_key": "k", ', "yaml": "api_key: k\n", "xml": ' key="k"',
           "toml": 'APIKey = "k"\n'}[fmt] if key else {"json": "", "yaml": "", "xml": "", "toml": ""}[fmt]
    if fmt == "json":
        body = ",".join('"%s"' % v for v in items(size, 3)) if size else ""
        return '{%s"port": %d, "stations": [], "ignored": [%s]}' % (api, port or 1, body)
    if fmt == "yaml":
        body = ",".join(items(size, 1)) if size else ""
        return "%sport: %d\nstations: []\nignored: [%s]\n" % (api, port or 1, body)
    if fmt == "xml":
        body = "".join("<i>%s</i>" % v for v in items(size, 7)) if size else ""
        return '<config%s port="%d"><stations><station id="A"/></stations><x>%s</x></config>' % (
            api, port or 1, body)
    body = ",".join('"%s"' % v for v in items(size, 3)) if size else ""
    return '%sPort = %d\nStation = []\nIgnored = [%s]\n' % (api, port or 1, body)


def peak_kib(binary, path):
#GNU time forks the service from its own small image : a child forked from this script
#would count the script's resident pages in its peak.
    proc = subprocess.run(["/usr/bin/time", "-f", "peak %M", binary, "-c", path],
                          capture_output=True, timeout=120, check=False)
    err = proc.stderr.decode(errors="replace")
    if "Config.APIKey" not in err or "peak " not in err:
        sys.exit("unexpected outcome for %s: %s" % (path, err[-300:]))
    return int(err.rsplit("peak ", 1)[1].split()[0])


def reload_rss(binary, d, fmt, size):
    port = free_port()
    path = os.path.join(d, "reload.conf")
    with open(path, "w") as f:
        f.write(text("json", 0, key=True, port=port))
    proc = subprocess.Popen([binary, "-d", "-c", path], stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        for line in proc.stderr:  # bounded by the deadline and the process's end
            if "Listening for signals" in line or time.monotonic() > deadline:
                break
        before = rss_kib(proc.pid)
        with open(path, "w") as f:
            f.write(text(fmt, size))
        proc.send_signal(signal.SIGHUP)
        for line in proc.stderr:
            if "Reloaded." in line or '"level":"error"' in line or time.monotonic() > deadline:
                break
        after = rss_kib(proc.pid)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
    return before, after


def main():
    binary = sys.argv[1]
    sizes = [int(s) for s in sys.argv[2:]] or [1, 16]
    print("| format | size | peak - peer | ratio | resident before / after reload |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as d:
        for fmt in ("json", "yaml", "xml", "toml"):
            small = os.path.join(d, "small." + fmt)
            with open(small, "w") as f:
                f.write(text(fmt, 0))
            peer = peak_kib(binary, small)
            for mib in sizes:
                size = mib << 20
                path = os.path.join(d, "big." + fmt)
                with open(path, "w") as f:
                    f.write(text(fmt, size))
                actual = os.path.getsize(path)
                peak = peak_kib(binary, path)
                before, after = reload_rss(binary, d, fmt, size)
                grown = (peak - peer) * 1024
                print("| %s | %d MiB | %.1f MiB | %.1fx | %d / %d KiB |" % (
                    fmt, mib, grown / 1048576, grown / actual, before, after))


if __name__ == "__main__":
    main()
