"""Power cuts on NOR flash that outlives the machine: QEMU itself killed.

Board 3 (NOR) in the ARM test device, its flash QEMU's file-backed CFI flash
(testdevice.machine.BOARD3_PFLASH: every image through /dev/mtd0 at its
flash offset, the boot environment on mtd2 with its backup on mtd8).  The
tool built for board 3 updates the kernel and the program from a local
package; the host steps QEMU and kills it (SIGKILL) at the named moment,
in the middle of the kernel driver's erase or write (testdevice.flashcut).
The device then boots again from the same flash file and the same update
runs again.  After each cut, read from the flash file:

- the boot environment the boot loader reads (the environment when its CRC
  is valid, else the backup) holds the entries as before, and after any cut
  between the flag's setting and its removal the flag in_progress;
- the partition cut holds part of its old or new image, every other one
  its old or its new image; the boot loader's partition is untouched;
- the update run again says the last update did not finish, completes,
  writes both images and removes the flag.

Three representative moments and the watch of a two-pass request run
with the suite on the ARM device; all of them, on both roads, with
UPDATE_POWERCUT=all (see tests/device/README.md).
"""

import fcntl
import functools
import os
import shutil
import subprocess

import pytest

from support import (ARCH, BOARD, BUILD, FLAG, REPO, entries_of, env_area, flag_of, fwpack_package, image,
                     valid_size)
from testdevice import flashcut, machine

pytestmark = [pytest.mark.armhf,
              pytest.mark.skipif(ARCH != "armhf", reason="QEMU's file-backed NOR flash is the ARM device's "
                                                         "(virt machine); the x86 device has mtdram")]

# The tool for board 3: the build directory's configuration with the NOR
# board's layout, built beside it when missing.
BOARD3_BUILD = BUILD.with_name(BUILD.name + "-board3")
BOARD3_TOOL = BOARD3_BUILD / "update"

PARTS = {name: (off, size) for name, off, size in machine.BOARD3_PFLASH}
ENV_OFF, BAKENV_OFF = PARTS["env"][0], PARTS["backenv"][0]
ENV_LEN = PARTS["env"][1]
# Kernel and program as the package places them (board 3's flash map), large
# enough for several sectors each; the boot loader's old image stays.
SIZES = {"uImage": 0x100000 + 5000, "program": 0x300000 + 7000}
OFFSETS = {"uImage": PARTS["kernel"][0], "program": PARTS["program"][0]}
UBOOT_OLD = image("uboot", 200000, b"old")
ENTRIES = [b"baudrate=115200", b"bootcmd=bootm 0x04200000", b"bootdelay=1"]
FLAGGED = ENTRIES + [FLAG + b"=in_progress"]
# Versions of the image generation whose environment needs no refresh: the
# cut update writes the flag alone into the environment.
INSTALLED = "PUB:R0122P15\nINN:KXLPM512T204C07-OLD\nBUILD:2024-01-15 10:20:30\n"
PUB = "R0122P16"
WORDS = ["-local", "/mnt/share", "all", "-w"]


@functools.lru_cache(maxsize=None)
def new(kind):
    return image(kind, SIZES[kind])


@functools.lru_cache(maxsize=None)
def old(kind):
    return image(kind, SIZES[kind], b"old")


def moments():
    k, p = (OFFSETS["uImage"], SIZES["uImage"]), (OFFSETS["program"], SIZES["program"])
    out = {
        "erase:program:middle": flashcut.Moment.erase(*p),
        "write:uImage:middle": flashcut.Moment.write(k[0], new("uImage")),
        "erase:uImage:first": flashcut.Moment.erase(*k, at="first"),
        "erase:uImage:middle": flashcut.Moment.erase(*k),
        "write:uImage:first": flashcut.Moment.write(k[0], new("uImage"), at="first"),
        "erase:program:first": flashcut.Moment.erase(*p, at="first"),
        "write:program:first": flashcut.Moment.write(p[0], new("program"), at="first"),
        "write:program:middle": flashcut.Moment.write(p[0], new("program")),
    }
    # The flag set and removed: the backup copy first, then the environment.
    for n in range(1, 5):
        out[f"env:{n}:middle"] = flashcut.Moment.env((ENV_OFF, BAKENV_OFF), ENV_LEN, n)
    return out


# The program half erased, the kernel half written, and the environment
# half rewritten inside its one write(2) as the flag is set (the boot
# loader falls back to the backup, which has it).
REPRESENTATIVE = [("direct", "erase:program:middle"), ("relaunch", "write:uImage:middle"),
                  ("direct", "env:2:middle")]
# The roads: the package without and with the tool, and the same package
# asked for kernel and program in two words (two passes).
ROADS = {"direct": WORDS, "relaunch": WORDS, "passes": ["-local", "/mnt/share", "uImage", "program", "-w"]}
ALL = os.environ.get("UPDATE_POWERCUT") == "all"
ATTEMPTS = 3
CASES = [(road, m) for road in ("direct", "relaunch") for m in moments()] if ALL else REPRESENTATIVE


@pytest.fixture(scope="module")
def board3_tool():
    """build/update's configuration for board 3, in BOARD3_BUILD (one test
    worker builds it while the others wait)."""
    BOARD3_BUILD.mkdir(parents=True, exist_ok=True)
    with open(BOARD3_BUILD / ".build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return build_board3_tool()


def build_board3_tool():
    if not (BOARD3_BUILD / "CMakeCache.txt").exists():
        args = ["cmake", "-S", str(REPO), "-B", str(BOARD3_BUILD), "-DUPDATE_BOARD_ID=3",
                "-DUPDATE_BUILD_TESTS=OFF", "-DCMAKE_BUILD_TYPE=Release"]
        if ARCH == "armhf":
            args.append(f"-DCMAKE_TOOLCHAIN_FILE={REPO / 'cmake' / 'toolchain-armhf.cmake'}")
        r = subprocess.run(args, capture_output=True, text=True)
        if r.returncode != 0:
            pytest.fail(f"configuring {BOARD3_BUILD} failed:\n{r.stdout}{r.stderr}")
    r = subprocess.run(["cmake", "--build", str(BOARD3_BUILD), "--target", "update", "-j6"],
                       capture_output=True, text=True)
    if r.returncode != 0 or not BOARD3_TOOL.exists():
        pytest.fail(f"building {BOARD3_TOOL} failed:\n{r.stdout}{r.stderr}")
    return BOARD3_TOOL


@pytest.fixture(scope="module")
def packages(board3_tool, tmp_path_factory):
    """The share of each road: board 3's package of the new kernel and
    program, with the tool on the relaunch road."""
    out = {}
    for road in ("direct", "relaunch"):
        share = out[road] = tmp_path_factory.mktemp(f"nor-{road}")
        fwpack_package(share, {kind: new(kind) for kind in SIZES}, board=3, pub=PUB, compat=BOARD,
                       second="20261220", tool=board3_tool if road == "relaunch" else None)
    return out


def flash_file(directory):
    """The board before the update: old boot loader, kernel and program, the
    same valid environment in both copies."""
    env = env_area(ENTRIES, ENV_LEN)
    contents = [(0, UBOOT_OLD), (ENV_OFF, env), (BAKENV_OFF, env)]
    contents += [(OFFSETS[kind], old(kind)) for kind in SIZES]
    return machine.new_pflash_file(directory / "flash.bin", contents)


def boot(flash, share):
    m = machine.Machine(arch="armhf", pflash=flash, share=share)
    m.start()
    return m


def update(m, tool, words=WORDS, **extra):
    return dict(argv=[str(tool)] + words, flash=machine.pflash_flash(), share="@share", version=INSTALLED,
                board_type=BOARD, timeout=300, files={"/var/runtime/log/.keep": b""}, **extra)


def read(flash, off, length):
    with open(flash, "rb") as f:
        f.seek(off)
        return f.read(length)


def boot_loader_view(flash, read=read):
    """The entries the boot loader reads: the environment when its CRC is
    valid, else the backup; None when neither is."""
    for off in (ENV_OFF, BAKENV_OFF):
        copy = read(flash, off, ENV_LEN)
        size = valid_size(copy)
        if size:
            return entries_of(copy, size)
    return None


FW_PRINTENV = shutil.which("fw_printenv")


def fw_printenv_view(flash, tmp_path):
    """The same view read by libubootenv's fw_printenv, a second reader:
    each copy on its own (fw_env.config: the file, the copy's offset and
    size), the first it can read."""
    if not FW_PRINTENV:
        pytest.fail("fw_printenv (libubootenv-tool) is not installed")
    for off in (ENV_OFF, BAKENV_OFF):
        config = tmp_path / f"fw_env-{off:x}.config"
        config.write_text(f"{flash} {off:#x} {ENV_LEN:#x}\n")
        r = subprocess.run([FW_PRINTENV, "-c", str(config)], capture_output=True)
        if r.returncode == 0:
            return r.stdout.splitlines()
    return None


def partitions(flash, read=read):
    out = {}
    for kind in SIZES:
        data = read(flash, OFFSETS[kind], SIZES[kind])
        out[kind] = "new" if data == new(kind) else "old" if data == old(kind) else "other"
    return out


def record(line):
    if os.environ.get("UPDATE_POWERCUT_RECORD"):
        with open(os.environ["UPDATE_POWERCUT_RECORD"], "a") as f:
            f.write(line + "\n")


@pytest.mark.parametrize("road", ["direct", "relaunch"] if ALL else ["direct"])
def test_the_stepped_update_completes_without_a_cut(road, packages, board3_tool, tmp_path):
    share = packages[road]
    flash = flash_file(tmp_path)
    m = boot(flash, share)
    moment = flashcut.Moment.never((ENV_OFF, BAKENV_OFF), ENV_LEN)
    try:
        run = flashcut.run_until(m, moment, **update(m, board3_tool))
    finally:
        m.stop()
    assert not run.cut and run.error is None, run.error
    assert run.result.status == 0, run.result.text
    assert partitions(flash) == dict.fromkeys(SIZES, "new")
    assert boot_loader_view(flash) == ENTRIES
    assert read(flash, 0, len(UBOOT_OLD)) == UBOOT_OLD
    # The flag set first and removed last, each time in both copies: the
    # backup first, then the copy the boot loader reads.
    order = moment.seen["order"]
    assert order[:2] == order[-2:] == [BAKENV_OFF, ENV_OFF] and len(order) % 2 == 0, moment.seen
    record(f"{road} uncut: {run.looks} looks in {run.seconds:.1f} s")


@pytest.mark.parametrize("road, name", CASES)
def test_qemu_killed_mid_flash_operation_leaves_a_device_that_updates_again(road, name, packages, board3_tool,
                                                                              tmp_path_factory):
    share = packages[road]
    # A host that does not get the CPU back in time lets QEMU run past a
    # short moment (5 sectors erased in a few milliseconds): the device is
    # then set up and cut again.
    for attempt in range(1, ATTEMPTS + 1):
        flash = flash_file(tmp_path_factory.mktemp(f"cut-{road}-{name.replace(':', '-')}"))
        moment = moments()[name]
        m = boot(flash, share)
        try:
            cut = flashcut.run_until(m, moment, **update(m, board3_tool))
        finally:
            m.stop()
        if not cut.cut and moment.kind == "env" and moment.seen.get("rewrites", 0) < moment.n:
            pytest.skip(f"the update rewrites the boot environment copies {moment.seen.get('rewrites', 0)} times")
        if cut.cut or cut.error is not None or cut.result.status != 0:
            break
    assert cut.cut, f"{name} not reached ({cut.what}, {moment.seen}): {cut.result and cut.result.text}"

    view = boot_loader_view(flash)
    left = partitions(flash)
    record(f"{road} {name}: {cut.what} after {cut.seconds:.1f} s, {cut.looks} looks, attempt {attempt}; "
           f"flag={flag_of(view or [])}; "
           + ", ".join(f"{k}={v}" for k, v in left.items()))
    assert view is not None, "both boot environment copies invalid"
    assert view in (ENTRIES, FLAGGED), view
    assert fw_printenv_view(flash, flash.parent) == view
    assert read(flash, 0, len(UBOOT_OLD)) == UBOOT_OLD
    cut_kind = name.split(":")[1] if not name.startswith("env") else None
    for kind, state in left.items():
        assert state in (("other", "old", "new") if kind == cut_kind else ("old", "new")), left
    if cut_kind:
        # The cut fell inside the update: the boot loader sees the flag.
        assert left[cut_kind] == "other", left
        assert view == FLAGGED, view
    if flag_of(view) is None:
        assert "other" not in left.values(), left

    # The device boots again from the same flash; the update runs again.
    m = boot(flash, share)
    try:
        again = m.scenario(**update(m, board3_tool))
    finally:
        m.stop()
    assert again.status == 0, again.text
    assert partitions(flash) == dict.fromkeys(SIZES, "new")
    assert boot_loader_view(flash) == ENTRIES == fw_printenv_view(flash, flash.parent)
    said = f"the last update did not finish: {FLAG.decode()}={flag_of(view)}\n"
    assert (said in again.text) == (flag_of(view) is not None), again.text


def unflagged_mix(flash):
    """What is wrong when the flash holds an update begun and not finished
    (a partition other than old, not every one new) and the boot loader
    sees no flag; None otherwise."""
    def pread(_, off, length):
        return flash.read(off, length)

    left = partitions(None, pread)
    if set(left.values()) in ({"old"}, {"new"}):
        return None
    view = boot_loader_view(None, pread)
    if view is not None and flag_of(view) == "in_progress":
        return None
    return f"{left} with the boot loader's view {view}"


@pytest.mark.parametrize("road", ["direct", "relaunch", "passes"] if ALL else ["passes"])
def test_no_moment_of_the_update_shows_the_boot_loader_unfinished_firmware_without_the_flag(road, packages,
                                                                                          board3_tool, tmp_path):
    """Every look of the stepped update is a moment a cut could come: none
    may leave an update begun and not finished with no flag."""
    share = packages["direct" if road == "passes" else road]
    flash = flash_file(tmp_path)
    moment = flashcut.Moment.breach(unflagged_mix)
    m = boot(flash, share)
    try:
        cut = flashcut.run_until(m, moment, **update(m, board3_tool, ROADS[road]))
    finally:
        m.stop()
    record(f"{road} breach watch: {cut.what} after {cut.seconds:.1f} s, {cut.looks} looks")
    assert not cut.cut, f"cut after {cut.seconds:.1f} s: {cut.what}"
    assert cut.result.status == 0, cut.result.text
    assert partitions(flash) == dict.fromkeys(SIZES, "new")
    assert boot_loader_view(flash) == ENTRIES
