"""The images of every architecture and the manifest list that names them.

scripts/build-images.sh builds the amd64 image from this build's binary and the arm64 and armhf
images from the cross builds' (each from its own architecture's Debian packages), and a manifest
list of them. scripts/check-image-arch.sh then shows, without running a container (this machine
has no binfmt_misc), that every ELF file of each entry is of that entry's platform and that its
binary prints its version in the image's own root (natively in a chroot, else under qemu-user).
A list or an image that points an architecture at another's binary is refused with a line that
says what is wrong. Everything the test makes is removed at the end.

Run by the cross stage of scripts/test.sh, after the cross builds: --skyvane is the native
build's binary, each --cross-binary ARCH=PATH a cross-built one.
"""
import json
import os
import re
import time
import uuid

import pytest

from service_helpers import sh, tool

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_IMAGE = os.path.join(REPO, "scripts", "build-image.sh")
BUILD_IMAGES = os.path.join(REPO, "scripts", "build-images.sh")
CHECK = os.path.join(REPO, "scripts", "check-image-arch.sh")
NAME = "localhost/skyvane-e2e-images"
# Debian architecture -> the platform of its image, and readelf's "Class Machine" of its files.
PLATFORMS = {
    "amd64": ("linux/amd64", "ELF64 Advanced Micro Devices X86-64"),
    "arm64": ("linux/arm64/v8", "ELF64 AArch64"),
    "armhf": ("linux/arm/v7", "ELF32 ARM"),
}
# Building an image that is already cached takes well under a minute; the first one downloads.
BUILD_TIMEOUT = 1500
CHECK_TIMEOUT = 300


def fail(message):
    pytest.fail(message, pytrace=False)


def podman(*args, timeout=120, check=True):
    res = sh([tool("podman"), *args], timeout=timeout)
    if check and res.returncode != 0:
        fail(f"podman {' '.join(args)} failed ({res.returncode}):\n{res.stderr}")
    return res


def check_arch(name):
    return sh([CHECK, name], timeout=CHECK_TIMEOUT)


@pytest.fixture(scope="module")
def binaries(request, skyvane):
    """Debian architecture -> binary: this build's and every cross build's named."""
    if os.geteuid() != 0:
        fail("the images test mounts images in root's storage; run it as root")
    for name in ("podman", "buildah", "readelf", "qemu-aarch64-static", "qemu-arm-static"):
        tool(name)
    out = {"amd64": skyvane}
    for spec in request.config.getoption("--cross-binary"):
        arch, sep, path = spec.partition("=")
        if not sep or arch not in PLATFORMS or arch == "amd64":
            fail(f"--cross-binary takes arm64=PATH or armhf=PATH, not {spec!r}")
        out[arch] = os.path.abspath(path)
    if len(out) == 1:
        fail("no --cross-binary: the list needs a cross-built binary (scripts/cross-build.sh ARCH)")
    for arch, path in out.items():
        if not os.path.isfile(path):
            fail(f"no {arch} binary at {path}"
                 + ("" if arch == "amd64" else f" (scripts/cross-build.sh {arch} makes it)"))
    return out


@pytest.fixture(scope="module")
def made():
    """Lists and images the tests make; all are removed at the end, and none may be left."""
    things = {"lists": [], "images": []}
    yield things
    for name in things["lists"]:
        podman("manifest", "rm", name, check=False)
    for name in things["images"]:
        podman("rmi", "--force", name, check=False)
    left = [line for line in podman("images", "--format", "{{.Repository}}:{{.Tag}}").stdout.split()
            if line.startswith(NAME + ":")]
    assert left == [], f"the test left these images: {left}"


@pytest.fixture(scope="module")
def built(binaries, made):
    """The images and their list, as scripts/build-images.sh prints them."""
    name = f"{NAME}:{uuid.uuid4().hex[:10]}"
    args = [BUILD_IMAGES, "--name", name, "--archs", " ".join(binaries)]
    for arch, path in binaries.items():
        args += ["--binary", f"{arch}={path}"]
    made["lists"].append(name)
    made["images"].extend(f"{name}-{arch}" for arch in binaries)
    t0 = time.monotonic()
    res = sh(args, timeout=BUILD_TIMEOUT)
    took = time.monotonic() - t0
    if res.returncode != 0:
        fail(f"scripts/build-images.sh failed ({res.returncode}):\n{res.stderr[-4000:]}")
    images = {}
    for arch, image, size in re.findall(r"^image: (\S+) (\S+) (\d+)$", res.stdout, re.M):
        images[arch] = (image, int(size))
    assert sorted(images) == sorted(binaries), res.stdout
    assert re.search(rf"^list: {re.escape(name)}$", res.stdout, re.M), res.stdout
    print(f"images and list built and checked in {took:.0f} s: "
          + ", ".join(f"{a} {s} bytes ({s / 2**20:.1f} MiB)" for a, (_, s) in images.items()))
    return {"list": name, "images": images}


def entries(name):
    """[(digest, "os/arch[/variant]")] of a manifest list."""
    doc = json.loads(podman("manifest", "inspect", name).stdout)
    out = []
    for m in doc["manifests"]:
        p = m["platform"]
        out.append((m["digest"], "/".join(x for x in (p["os"], p["architecture"], p.get("variant")) if x)))
    return out


def config_platform(image):
    res = sh([tool("buildah"), "inspect", "--type", "image", "--format",
              "{{.OCIv1.OS}}/{{.OCIv1.Architecture}}{{if .OCIv1.Variant}}/{{.OCIv1.Variant}}{{end}}",
              image])
    assert res.returncode == 0, res.stderr
    return res.stdout.strip()


def new_list(made, suffix, *adds):
    """A list named after the test's, holding each (image, podman manifest add options)."""
    name = f"{NAME}:{uuid.uuid4().hex[:10]}-{suffix}"
    made["lists"].append(name)
    podman("manifest", "create", name)
    for image, options in adds:
        podman("manifest", "add", *options, name, f"containers-storage:{image}")
    return name


def foreign(built):
    """The foreign architecture the refusals are tried on: arm64 when it is built."""
    return "arm64" if "arm64" in built["images"] else next(a for a in built["images"] if a != "amd64")


def digest_of(image):
    return podman("image", "inspect", "--format", "{{.Digest}}", image).stdout.strip()


# An image is shown by its digest and its first name; two builds of one binary are one image
# with two names, so the name shown may be another build's.
SHOWN = r"\(\S+\)"


def test_list_names_one_image_per_platform(built):
    listed = entries(built["list"])
    assert sorted(p for _, p in listed) == sorted(PLATFORMS[a][0] for a in built["images"])
    versions = set()
    for arch, (image, _) in built["images"].items():
        digest = digest_of(image)
        # The entry of the platform is this very image, whose configuration says the same.
        assert (digest, PLATFORMS[arch][0]) in listed, (arch, digest, listed)
        assert config_platform(image) == PLATFORMS[arch][0]
        versions.add(podman("image", "inspect", "--format",
                            '{{index .Labels "org.opencontainers.image.version"}}', image).stdout.strip())
    assert len(versions) == 1, f"the images are of different builds: {versions}"


def test_every_entry_is_of_its_platform(built):
    t0 = time.monotonic()
    res = check_arch(built["list"])
    took = time.monotonic() - t0
    assert res.returncode == 0, res.stderr
    oks = re.findall(rf"^ok (sha256:[0-9a-f]{{64}}) {SHOWN} (\S+) (\d+) (\S+)$", res.stdout, re.M)
    assert len(oks) == len(built["images"]), res.stdout
    arch_of = {digest_of(image): arch for arch, (image, _) in built["images"].items()}
    for digest, platform, elves, version in oks:
        assert platform == PLATFORMS[arch_of[digest]][0], res.stdout
        # The binary, the loader, libc and the libraries of curl, OpenSSL, protobuf, ...
        assert int(elves) >= 30, res.stdout
        assert re.fullmatch(r"(git|v)\S+", version), version
    print(f"check-image-arch.sh on the list: {took:.0f} s\n{res.stdout}")


def test_pushed_index_points_each_platform_at_its_image(built, tmp_path):
    """As a registry would get it (an OCI layout folder): each entry's configuration is of the
    entry's platform. The gzip-compressed size of each image is what a pull downloads."""
    layout = tmp_path / "oci"
    podman("manifest", "push", "--all", "--format", "oci", built["list"], f"oci:{layout}:list", timeout=300)

    def blob(digest):
        with open(layout / "blobs" / digest.replace(":", "/")) as f:
            return json.load(f)
    index = json.loads((layout / "index.json").read_text())
    assert len(index["manifests"]) == 1, index
    pushed = blob(index["manifests"][0]["digest"])
    sizes = {}
    for entry in pushed["manifests"]:
        manifest = blob(entry["digest"])
        config = blob(manifest["config"]["digest"])
        p = entry["platform"]
        assert (config["os"], config["architecture"], config.get("variant")) == \
            (p["os"], p["architecture"], p.get("variant")), (entry, config)
        sizes["/".join(x for x in (p["os"], p["architecture"], p.get("variant")) if x)] = \
            sum(layer["size"] for layer in manifest["layers"]) + manifest["config"]["size"] + entry["size"]
    assert sorted(sizes) == sorted(PLATFORMS[a][0] for a in built["images"])
    print("pushed (gzip): " + ", ".join(f"{p} {s} bytes ({s / 2**20:.1f} MiB)" for p, s in sizes.items()))


def test_entry_listed_under_another_architecture_is_refused(built, made):
    arch = foreign(built)
    image = built["images"][arch][0]
    other = "arm" if arch == "arm64" else "arm64"
    other_platform = "linux/arm/v7" if other == "arm" else "linux/arm64/v8"
    bad = new_list(made, "relabelled", (image, ["--arch", other, "--variant", other_platform.split("/")[2]]))
    (digest, platform), = entries(bad)
    assert platform == other_platform
    res = check_arch(bad)
    assert res.returncode == 1, res.stdout + res.stderr
    want = (rf"check-image-arch: {re.escape(bad)} lists {digest} {SHOWN} as {other_platform}, "
            rf"but that image's configuration says {PLATFORMS[arch][0]}\n")
    assert re.search(want, res.stderr), res.stderr


@pytest.fixture(scope="module")
def swapped(built, binaries, made):
    """A foreign image whose binary is replaced by this machine's: its configuration still says
    the foreign platform, and so does every other file in it."""
    arch = foreign(built)
    platform = PLATFORMS[arch][0]
    _, oci_arch, variant = platform.split("/")
    buildah = tool("buildah")
    name = f"{built['list']}-{arch}-swapped"
    made["images"].append(name)
    res = sh([buildah, "from", "--pull=never", "--arch", oci_arch, "--variant", variant,
              built["images"][arch][0]])
    assert res.returncode == 0, res.stderr
    ctr = res.stdout.strip().splitlines()[-1]
    try:
        for step in (["copy", "--chmod", "0755", ctr, binaries["amd64"], "/usr/bin/skyvane"],
                     ["config", "--arch", oci_arch, "--variant", variant, ctr],
                     ["commit", "--quiet", ctr, name]):
            res = sh([buildah, *step], timeout=120)
            assert res.returncode == 0, (step, res.stderr)
    finally:
        sh([buildah, "rm", ctr])
    assert config_platform(name) == platform
    return arch, name


def test_another_architectures_binary_in_an_image_is_refused(swapped):
    arch, image = swapped
    res = check_arch(image)
    assert res.returncode == 1, res.stdout + res.stderr
    assert (f"check-image-arch: {image} is {PLATFORMS[arch][0]}, but its /usr/bin/skyvane is "
            f"{PLATFORMS['amd64'][1]}, not {PLATFORMS[arch][1]}") in res.stderr, res.stderr


def test_a_list_holding_that_image_is_refused(swapped, made):
    arch, image = swapped
    bad = new_list(made, "swapped", (image, []))
    (digest, _), = entries(bad)
    res = check_arch(bad)
    assert res.returncode == 1, res.stdout + res.stderr
    want = (rf"check-image-arch: {digest} {SHOWN} is {PLATFORMS[arch][0]}, but its /usr/bin/skyvane "
            rf"is {PLATFORMS['amd64'][1]}, not {PLATFORMS[arch][1]}\n")
    assert re.search(want, res.stderr), res.stderr


def test_two_images_for_one_platform_are_refused(built, swapped, made):
    arch, image = swapped
    bad = new_list(made, "twice", (built["images"][arch][0], []), (image, []))
    assert len(entries(bad)) == 2
    res = check_arch(bad)
    assert res.returncode == 1, res.stdout + res.stderr
    assert f"check-image-arch: {bad} lists more than one image for {PLATFORMS[arch][0]}" in res.stderr, \
        res.stderr


def test_a_platform_no_build_makes_is_refused(built, made):
    """ARMv6 boards cannot run Debian's armhf: an image claiming arm/v6 has no rule to pass."""
    buildah = tool("buildah")
    name = f"{built['list']}-armv6"
    made["images"].append(name)
    res = sh([buildah, "from", "--pull=never", built["images"]["amd64"][0]])
    assert res.returncode == 0, res.stderr
    ctr = res.stdout.strip().splitlines()[-1]
    try:
        for step in (["config", "--arch", "arm", "--variant", "v6", ctr], ["commit", "--quiet", ctr, name]):
            res = sh([buildah, *step], timeout=120)
            assert res.returncode == 0, (step, res.stderr)
    finally:
        sh([buildah, "rm", ctr])
    res = check_arch(name)
    assert res.returncode == 1, res.stdout + res.stderr
    assert "check-image-arch: no rule for platform linux/arm/v6 (" in res.stderr, res.stderr


def test_build_image_refuses_a_binary_of_another_architecture(binaries):
    res = sh([BUILD_IMAGE, "--arch", "arm64", "--binary", binaries["amd64"], "--tag", f"{NAME}:never"],
             timeout=120)
    assert res.returncode == 1, res.stdout + res.stderr
    assert f"build-image: {binaries['amd64']} is built for 'Advanced Micro Devices X86-64', not arm64" \
        in res.stderr, res.stderr


def test_build_image_refuses_build_settings_of_another_commit(binaries, build_dir, tmp_path):
    """The labels come from the build folder's settings, written at configure time: after a
    configure whose build failed, they name a commit the binary is not of."""
    settings = os.path.join(build_dir, "generated", "build_settings.cc")
    if not os.path.isfile(settings):
        fail(f"no {settings}: --build-dir must be the native build's folder")
    with open(settings) as f:
        text = f.read()
    revisions = re.findall(r'"([0-9a-f]{40})"', text)
    if len(revisions) != 1:
        fail(f"{settings} names no single commit: {revisions}")
    other = "f" * 40
    (tmp_path / "generated").mkdir()
    (tmp_path / "generated" / "build_settings.cc").write_text(text.replace(revisions[0], other))
    binary = tmp_path / "skyvane"
    binary.write_bytes(open(binaries["amd64"], "rb").read())
    binary.chmod(0o755)
    res = sh([BUILD_IMAGE, "--binary", str(binary), "--tag", f"{NAME}:never"], timeout=120)
    assert res.returncode == 1, res.stdout + res.stderr
    assert f"build-image: {binary} is not of the commit its build settings name ({other}): build it again" \
        in res.stderr, res.stderr
