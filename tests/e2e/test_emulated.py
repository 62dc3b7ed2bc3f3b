"""A cross build (arm64, armhf) on its own instruction set under qemu-user: the binary is the
target's and hardened, serves against the simulator, reloads and stops; its Debian package names
the target's architecture and libraries, is lintian-clean and refuses to install on this machine.

Run by ctest in a cross build tree (tests/CMakeLists.txt), which passes the emulator as
--run-prefix and the Debian architecture as --deb-arch. Timeouts are long: every instruction,
TLS handshakes included, is emulated.
"""
import os
import re
import shutil
import signal
import struct

import pytest

from conftest import free_port
from service_helpers import gauge, scrape, sh, tool, wait_until, write_yaml_config
from simulator import TEST_API_KEY, sim

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PACKAGING = os.path.join(SOURCE, "packaging")
EMULATED_TIMEOUT = 60

# Debian architecture -> (ELF class, e_machine, GNU triplet); ELF class 2 is 64-bit.
TARGETS = {
    "arm64": (2, 183, "aarch64-linux-gnu"),       # EM_AARCH64
    "armhf": (1, 40, "arm-linux-gnueabihf"),      # EM_ARM
}
EF_ARM_ABI_FLOAT_HARD = 0x400


def elf_header(path):
    """(class, e_machine, e_flags) of an ELF file."""
    with open(path, "rb") as f:
        head = f.read(64)
    assert head[:4] == b"\x7fELF", f"{path} is no ELF file"
    cls = head[4]
    machine = struct.unpack_from("<H", head, 18)[0]
    flags = struct.unpack_from("<I", head, 48 if cls == 2 else 36)[0]
    return cls, machine, flags


@pytest.fixture(scope="module")
def target(request):
    arch = request.config.getoption("--deb-arch")
    if arch not in TARGETS:
        pytest.fail(f"--deb-arch must name a cross target ({', '.join(TARGETS)}), not {arch!r}")
    return arch


@pytest.fixture(scope="module")
def emulator(request, run_prefix):
    """The emulator command; fails, saying why, when there is none to run the binary with."""
    if not run_prefix:
        pytest.fail("no --run-prefix: an emulated test needs the emulator (CMAKE_CROSSCOMPILING_EMULATOR)")
    if shutil.which(run_prefix[0]) is None:
        pytest.fail(f"{run_prefix[0]} is not installed (package qemu-user-static, scripts/install-deps.sh)")
    return run_prefix


def test_binary_is_the_targets(skyvane, target):
    cls, machine, flags = elf_header(skyvane)
    want_cls, want_machine, _ = TARGETS[target]
    assert (cls, machine) == (want_cls, want_machine), (skyvane, cls, machine)
    if target == "armhf":
        assert flags & EF_ARM_ABI_FLOAT_HARD, f"e_flags {flags:#x}: not the hard-float ABI"


def test_version_under_emulation(run, emulator):
    r = run(["-v"], timeout=EMULATED_TIMEOUT)
    assert r.status == 0, r.stderr
    assert re.fullmatch(r"\S+\n", r.stdout), repr(r.stdout)


def test_release_build_is_hardened(skyvane, target):
    r = sh([tool("hardening-check"), "--nocfprotection", skyvane])
    assert r.returncode == 0, r.stdout + r.stderr
    for check in ["Position Independent Executable", "Stack protected", "Fortify Source functions",
                  "Read-only relocations", "Immediate binding"]:
        assert re.search(rf"^ {check}: yes", r.stdout, re.M), (check, r.stdout)
    if target == "arm64":
        # Branch protection: main, which calls out, signs its return address first.
        objdump = tool(f"{TARGETS[target][2]}-objdump")
        main = sh([objdump, "-d", "--no-show-raw-insn", "--disassemble=main", skyvane]).stdout
        assert re.search(r"<main>:\n\s+[0-9a-f]+:\s+(paciasp|bti\s+c)", main), main[-500:]


def test_start_scrape_reload_stop(daemon, simulator, tmp_path, emulator):
    port = free_port()
    cfg = tmp_path / "c.yaml"
    write_yaml_config(cfg, port, [("fixed-A", "Backyard")])
    d = daemon(["-c", str(cfg), "-d"], env=simulator.env())
    d.wait_for_port(port, timeout=EMULATED_TIMEOUT)
    status, m = scrape(port, timeout=EMULATED_TIMEOUT)
    assert status == 200
    assert gauge(m, "thermals_outdoor_temp", "Backyard") == sim.FIXED_VALUES["temp"]
    assert gauge(m, "thermals_outdoor_solar_radiation", "Backyard") == sim.FIXED_VALUES["solarRadiation"]

    # A changed configuration adds a station at SIGHUP.
    write_yaml_config(cfg, port, [("fixed-A", "Backyard"), "ST-2"])
    d.send_signal(signal.SIGHUP)
    wait_until(lambda: gauge(scrape(port, timeout=EMULATED_TIMEOUT)[1], "thermals_outdoor_humidity", "ST-2")
               is not None, timeout=EMULATED_TIMEOUT, interval=0.5, what="the added station")
    assert d.stop(signal.SIGTERM, timeout=EMULATED_TIMEOUT) == 0
    msgs = [entry.get("message", "") for entry in d.logs()]
    for want in ["Got reload signal: hangup; reloading", "Reloaded.",
                 "Got stop signal: terminated; stopping", "Exiting."]:
        assert want in msgs, (want, d.stderr())
    assert TEST_API_KEY not in d.stderr()


# --- the package ----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def deb(tmp_path_factory, build_dir):
    cpack = tool("cpack")
    tool("dpkg-shlibdeps")
    out = tmp_path_factory.mktemp("cpack")
    r = sh([cpack, "-G", "DEB", "-B", str(out), "--config", os.path.join(build_dir, "CPackConfig.cmake")],
           timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    return out / debs[0]


def test_deb_is_the_targets(deb, target, tmp_path):
    assert deb.name.endswith(f"_{target}.deb"), deb.name
    fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", sh(["dpkg-deb", "-f", str(deb)]).stdout, re.M))
    assert fields["Architecture"] == target
    # From dpkg-shlibdeps over the target's own libraries, with versions from their symbols.
    depends = fields["Depends"].split(", ")
    for lib in ["libc6", "libcurl4", "libssl3", "libyaml-cpp0.7", "libprotobuf32", "libstdc++6"]:
        assert any(re.fullmatch(rf"{re.escape(lib)}( \(>= [^)]+\))?", d) for d in depends), (lib, depends)
    assert "procps" in depends
    root = tmp_path / "root"
    assert sh(["dpkg-deb", "-x", str(deb), str(root)]).returncode == 0
    cls, machine, _ = elf_header(root / "usr" / "bin" / "skyvane")
    assert (cls, machine) == TARGETS[target][:2]


def test_deb_is_lintian_clean(deb):
    lintian = tool("lintian")
    r = sh([lintian, "--pedantic", "-I", "--tag-display-limit", "0", str(deb)], timeout=300)
    tags = [line for line in r.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert tags == [], r.stdout + r.stderr
    assert r.returncode == 0, r.stdout + r.stderr


def test_deb_refuses_to_install_here(deb, target, tmp_path):
    """dpkg's own refusal. A private, empty dpkg database: this machine's may have the foreign
    architecture added (dpkg --add-architecture), which would let it through to the dependencies."""
    native = sh(["dpkg", "--print-architecture"]).stdout.strip()
    admin = tmp_path / "dpkg"
    (admin / "updates").mkdir(parents=True)
    (admin / "info").mkdir()
    (admin / "status").write_text("")
    r = sh(["dpkg", f"--admindir={admin}", "--force-not-root", "--dry-run", "-i", str(deb)])
    assert r.returncode != 0, r.stdout + r.stderr
    assert f"package architecture ({target}) does not match system ({native})" in r.stderr, r.stderr
