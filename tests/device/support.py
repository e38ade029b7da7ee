"""What the scenarios share: the paths of the repository and the builds,
board 0's facts, the content of test images, the package builder (through
fwpack), the runs of board 0 and the checks several scenario modules make.

Every scenario takes these from here, never from another scenario module.
"""

import hashlib
import io
import os
import re
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools" / "device"))

# The tool and drivers the device runs; host programs (fwpack) come from
# UPDATE_HOST_BUILD_DIR when the device's CPU is not the host's.
BUILD = Path(os.environ.get("UPDATE_BUILD_DIR", REPO / "build"))
HOST_BUILD = Path(os.environ.get("UPDATE_HOST_BUILD_DIR", BUILD))
UPDATE = BUILD / "update"
FWPACK = HOST_BUILD / "fwpack"
DRIVERS = BUILD / "tests" / "device" / "drivers"

from testdevice import machine  # noqa: E402

# The device's CPU (UPDATE_TESTDEVICE_ARCH): on armhf only the scenarios
# marked armhf run.
ARCH = machine.prepare.DEFAULT_ARCH

# Board 0 as the scenarios install it: its board type, the version file of
# the installed firmware (with and without its build line) and the
# partition each kind is written to.
BOARD = "NVR-TESTBOARD-0"
INSTALLED = "PUB:R0116P00\nINN:KXLPM512T204C07-OLD\n"
INSTALLED_BUILT = INSTALLED + "BUILD:2024-01-15 10:20:30\n"
PARTITION = {"uImage": "mtd4", "program": "mtd5", "activex": "mtd6", "uboot": "mtd1"}

# The images of board 0's kinds in the update scenarios, and the
# version the packages carry by default (newer than INSTALLED).
IMAGE_SIZES = {"uImage": 192 * 1024 + 2048, "program": 640 * 1024, "activex": 64 * 1024 + 4096, "uboot": 128 * 1024}
KINDS = {kind: (PARTITION[kind], size) for kind, size in IMAGE_SIZES.items()}
NEWER = "R0116P02"

# The images of the write plan and house rule scenarios: the kernel's length
# has a non-zero low byte, so that a name read past its 128 bytes shows it.
PLAN_SIZES = {"uImage": 192 * 1024 + 0x41, "program": 320 * 1024, "activex": 64 * 1024 + 4096, "uboot": 128 * 1024}
MAIN = ("uImage", "program", "activex")

# The images of the network and download scenarios.
ROAD_SIZES = {"uImage": 128 * 1024, "program": 384 * 1024, "activex": 64 * 1024}

# The signed-package scenarios: their images, where the device keeps the
# maker's key, the programs that erase or write flash, and a packaged "tool"
# that only leaves a trace, to show whether it ran.
SIGNED_SIZES = {"uImage": 128 * 1024, "program": 256 * 1024}
KEY_FILE = "/etc/update/keys/maker.pem"
FLASH_PROGS = ("nandwrite", "nandwrite_mboot", "flash_eraseall", "flashcp", "ubiupdatevol")
TRACE_TOOL = b"#!/bin/sh\necho \"$@\" > /tmp/tool-ran\nexit 0\n"

# The tool with short watch limits (tests/device/drivers/CMakeLists.txt).
QUICK = DRIVERS / "update_quickwatch"

# The write plan engine run alone on a board's layout (tests/device/drivers).
ENGINE_DRIVER = DRIVERS / "engine_driver"

# The tool copied to the name it runs under for the flash applets.
TOOL_AS_BUSYBOX = f"cp {UPDATE} /tmp/busybox && chmod 755 /tmp/busybox"

# The private working directory a run makes for itself in /tmp (a random
# name); work() writes it as WORK in a text, so that lines can be compared.
WORK_DIR = re.compile(r"/tmp/update\.[A-Za-z0-9]{6}")


def work(text):
    return WORK_DIR.sub("WORK", text)


def image(name, size, salt=b""):
    """Deterministic content of size bytes, distinct per name (and salt)."""
    out = bytearray()
    seed = name.encode() + salt
    while len(out) < size:
        seed = hashlib.sha256(seed).digest()
        out += seed
    return bytes(out[:size])


def images(sizes, salt=b""):
    """The image of each kind of sizes (kind: length)."""
    return {kind: image(kind, size, salt) for kind, size in sizes.items()}


def zip_archive(members, compression=zipfile.ZIP_STORED):
    """A zip archive in memory: members is {name: bytes or text} or a list
    of (name or ZipInfo, data) pairs, stored in that order."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in (members.items() if isinstance(members, dict) else members):
            z.writestr(name, data)
    return buf.getvalue()


def fwpack_package(dest, members, *, tool=None, board=0, pub="R0116P02", compat=BOARD, second=None,
                   sign=None, extra=(), name="Program.bin", env=None, inner="KXLPM512T204C07-NEW"):
    """A package of board `board` in dest/name through fwpack: each member
    (kind: bytes, stored as dest/KIND.img first, or kind: the path of a
    file); tool: a path packed as the
    update image; sign: a private key file to sign with; env: fwpack's
    environment.  Returns its path."""
    out = Path(dest) / name
    args = [str(FWPACK), "create", "-o", str(out), "--board", str(board), "--inner", inner]
    if second is not None:
        args += ["--second", second]
    args += ["--pub", pub, "--compat", compat]
    for kind, data in members.items():
        f = data
        if isinstance(data, (bytes, bytearray)):
            f = Path(dest) / f"{kind}.img"
            f.write_bytes(data)
        args += ["--image", f"{kind}={f}"]
    if tool is not None:
        args += ["--image", f"update={tool}"]
    if sign is not None:
        args += ["--sign-key", str(sign)]
    subprocess.run(args + list(extra), check=True, capture_output=True, env=env)
    return out


def shipped_tool():
    """The executable that ships (UPDATE_SHIPPED_TOOL, the output of
    scripts/build-device); on amd64 the tool of the build directory."""
    if ARCH == "amd64":
        return UPDATE
    path = os.environ.get("UPDATE_SHIPPED_TOOL")
    if not path or not Path(path).exists():
        pytest.fail("UPDATE_SHIPPED_TOOL names no executable: run scripts/build-device and set it")
    return Path(path)


def built(path):
    """path, built here (a target of the build directory) when missing."""
    if not path.exists():
        r = subprocess.run(["cmake", "--build", str(BUILD), "--target", path.name], capture_output=True, text=True)
        if r.returncode != 0 or not path.exists():
            pytest.fail(f"{path} is not built:\n{r.stdout}{r.stderr}")
    return path


def cache_value(name, default):
    """A number the build directory was configured with."""
    cache = BUILD / "CMakeCache.txt"
    if cache.exists():
        m = re.search(rf"^{name}:\w+=(\d+)$", cache.read_text(), re.M)
        if m:
            return int(m.group(1))
    return default


# The watch limits of the test builds: a stall, and a writer's own limit.
STALL = cache_value("UPDATE_TEST_STALL_SECONDS", 10)
WRITER = cache_value("UPDATE_TEST_WRITER_SECONDS", 40)

# Waits until a flash program of the given name has started (its call record exists).
WAIT_FOR = ("until grep -qx {prog} /var/testdevice/calls/*/prog 2>/dev/null; do sleep 0.1; done; ")


def log_text(r):
    """The tool's log file as the run left it."""
    return (r.file("/var/log/update.log") or b"").decode(errors="replace")


def log_messages(r):
    """The log's lines without their time and module prefix."""
    return [re.sub(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\[[a-z_]+ \d+\]", "", line) for line in log_text(r).splitlines()]


def holds(device, kind, data):
    """Board 0's partition of kind starts with data."""
    return device.read_mtd(PARTITION[kind], length=len(data)) == data


def assert_written(device, images):
    for kind, data in images.items():
        assert holds(device, kind, data), f"{kind} not in {PARTITION[kind]}"


def assert_writers_finished(r):
    """Every flash program that started also ended with its own status: none
    was cut off by a reboot or a signal."""
    writers = [c for c in r.calls if c.prog in ("nandwrite", "flashcp", "flash_eraseall")]
    assert writers, r.text
    assert all(c.status == 0 for c in writers), [(c.prog, c.status) for c in writers]


# Board 0's flash before a run: an old image of each kind, one block and a
# little more, written by the device's own nandwrite.
OLD = {k: image("old-" + k, 0x20000 + 100) for k in PARTITION}
MTD_NANDWRITE = "/usr/lib/testdevice/bin/nandwrite"
EVERY_KIND = ("uImage", "program", "activex", "uboot")


def prefill(share, kinds=EVERY_KIND):
    """The commands that write the old images of kinds first."""
    cmds = []
    for kind in kinds:
        (share / f"old-{kind}.img").write_bytes(OLD[kind])
        cmds.append(f"{MTD_NANDWRITE} -p -q /dev/{PARTITION[kind]} /mnt/share/old-{kind}.img")
    return " && ".join(cmds) + " && "


def assert_untouched(device, *kinds):
    for kind in kinds:
        assert holds(device, kind, OLD[kind]), f"{PARTITION[kind]} lost its old image"


def run_on_board(device, share, command, **state):
    """command run on board 0 (road_state) with the share; by default the
    log, the progress file and the update record come back."""
    state.setdefault("collect", ("/var/log/update.log", "/tmp/update_rate.log",
                                 "/var/runtime/log/update_record.log"))
    state.setdefault("files", {})
    state["files"].setdefault("/var/runtime/log/.keep", b"")
    r = device.run(command, share=share, **road_state(**state))
    assert not r.timeout, r.text
    return r


def run_on_prefilled(device, share, words, *, fill=EVERY_KIND, prefix="", tool=UPDATE, **state):
    """The tool run with words on board 0 with the old images of fill, after
    the shell commands of prefix."""
    return run_on_board(device, share, prefill(share, fill) + prefix + f"{tool} {words}", **state)


def make_package(dest, kinds=MAIN, *, sizes=IMAGE_SIZES, tool=None, board=0, pub=NEWER, compat=BOARD,
                 second="20261220", extra=(), name="Program.bin"):
    """A package of board `board` with the images of kinds in dest/name,
    each as long as sizes says (4096 bytes for a kind it does not name);
    tool: True for this build's tool, or the path of the packaged update
    tool. Returns the images by kind."""
    images = {kind: image(kind, sizes.get(kind, 4096)) for kind in kinds}
    if tool is True:
        tool = UPDATE
    fwpack_package(dest, images, tool=tool or None, board=board, pub=pub, compat=compat, second=second,
                   extra=extra, name=name)
    return images


def plan_package(dest, kinds, *, sizes=None, **options):
    """make_package with the images of the write plan scenarios (PLAN_SIZES,
    where sizes does not say otherwise) and no second version."""
    return make_package(dest, kinds, sizes={**PLAN_SIZES, **(sizes or {})}, second=None, **options)


def assert_succeeded(r):
    """A run of board 0 that wrote its pass: status 0, no reboot, progress
    100 and the update record."""
    assert r.status == 0 and not r.reboot, r.text
    assert r.file("/tmp/update_rate.log") == b"100"
    assert (r.file("/var/runtime/log/update_record.log") or b"").startswith(b"Previous Verion: ")


def no_erase(r):
    """No partition was erased or written: no applet command line, no call of
    a NAND writer."""
    return "flash_eraseall" not in r.text and r.calls_of("nandwrite") == [] and r.calls_of("nandwrite_mboot") == []


def assert_erased(device, kind):
    dev, size = KINDS[kind]
    assert device.read_mtd(dev, length=size) == b"\xff" * size, f"{dev} was written"


def road_state(**state):
    """The scenario state of board 0 with the installed firmware and the
    configuration file system's log directory, as the device has it."""
    state.setdefault("version", INSTALLED)
    state.setdefault("board_type", BOARD)
    state.setdefault("timeout", 300)
    state.setdefault("files", {"/var/runtime/log/.keep": b""})
    return state


def signed_package(dest, *, tool=UPDATE, sign=None, salt=b"", pub="R0116P02"):
    """Program.bin of the SIGNED_SIZES images (with salt) in dest, signed
    with the private key file sign if given."""
    return fwpack_package(dest, images(SIGNED_SIZES, salt), tool=tool, sign=sign, pub=pub)


def trace_tool(dest):
    path = dest / "trace-tool"
    path.write_bytes(TRACE_TOOL)
    return path


def signed_state(keys, trusted, **state):
    """road_state, with the maker's public key installed if trusted."""
    files = {"/var/runtime/log/.keep": b""}
    if trusted:
        files[KEY_FILE] = (keys / "maker.pem").read_bytes()
    state["files"] = files
    state.setdefault("collect", ["/var/log/update.log", "/tmp/update_rate.log", "/tmp/tool-ran", "/tmp/busybox"])
    return road_state(**state)


def assert_signed_written(device, salt=b""):
    assert_written(device, images(SIGNED_SIZES, salt))


# ------------------------------------------------ the boot environment

ENV_SIZE = 0x80000  # the area of an image below 22 P15: the refresh keeps it
FLAG = b"recovery_status"


def env_area(entries, size=ENV_SIZE):
    data = b"".join(e + b"\0" for e in entries) + b"\0"
    data = data.ljust(size - 4, b"\0")
    return zlib.crc32(data).to_bytes(4, "little") + data


def valid_size(copy):
    for size in (0x20000, 0x80000):
        if len(copy) >= size and int.from_bytes(copy[:4], "little") == zlib.crc32(copy[4:size]):
            return size
    return 0


def entries_of(copy, size):
    out, data = [], copy[4:size]
    pos = 0
    while pos < len(data) and data[pos] != 0:
        end = data.index(b"\0", pos)
        out.append(data[pos:end])
        pos = end + 1
    return out


def boot_loader_view(device):
    """The entries the boot loader reads: the environment when its CRC is
    valid, else the backup; None when neither copy is valid."""
    for dev in ("mtd2", "mtd7"):
        copy = device.read_mtd(dev, length=ENV_SIZE, bad="padbad")
        size = valid_size(copy)
        if size:
            return entries_of(copy, size)
    return None


def flag_of(entries):
    values = [e.split(b"=", 1)[1] for e in entries if e.startswith(FLAG + b"=")]
    return values[-1].decode() if values and values[-1] else None
