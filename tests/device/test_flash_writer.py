"""The partition writers, the NOR unlock and the NVRAM setter on the test
device.

The tool reaches these only from its update run, which has no road of its own
yet; a small driver program linked with the tool's library calls them in
process, with the tool itself as /tmp/busybox and the device's own nandwrite,
nandwrite_mboot and ubiupdatevol."""

import os
import re
import shlex
import subprocess

import pytest

from support import BUILD, REPO, TOOL_AS_BUSYBOX, UPDATE, image as content
from testdevice import machine as td

DRIVER = BUILD / "device-tests" / "flash_driver"
NAND_BLOCK = 0x20000

# The driver links with the libraries of the tool: built with it.
pytestmark = pytest.mark.skipif(not UPDATE.exists(), reason=f"{BUILD} not built")

DRIVER_SOURCE = r"""
// flash_driver write|direct BOARD DEV FILE TYPE FILE_OFFSET LENGTH FLASH_OFFSET
// flash_driver unlock BOARD
// flash_driver setenv NAME VALUE
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootenv/nvram.h"
#include "board/layout.h"
#include "flash/lock.h"
#include "flash/writer.h"

static uint32_t Num(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 0)); }

int main(int argc, char** argv) {
    if (argc == 9 && (!std::strcmp(argv[1], "write") || !std::strcmp(argv[1], "direct"))) {
        if (UPDATE_SelectLayoutById(Num(argv[2]), &g_pstFlashLayout) != 0) return 100;
        auto* write = !std::strcmp(argv[1], "write") ? UPDATE_WriteFlash : UPDATE_WriteFlashDirect;
        int iRet = write(argv[3], argv[4], Num(argv[5]), Num(argv[6]), Num(argv[7]), Num(argv[8]));
        std::printf("result=%d\n", iRet);
        return 0;
    }
    if (argc == 3 && !std::strcmp(argv[1], "unlock")) {
        if (UPDATE_SelectLayoutById(Num(argv[2]), &g_pstFlashLayout) != 0) return 100;
        UPDATE_UnlockFlash();
        std::printf("after unlock\n");
        return 0;
    }
    if (argc == 4 && !std::strcmp(argv[1], "setenv")) {
        NVRAM_PARA_S stPara;
        NVRAM_FillPara(&stPara, argv[2], argv[3]);
        std::printf("result=%d\n", SetEnvToFlash(&stPara));
        return 0;
    }
    std::fprintf(stderr, "usage: flash_driver write|direct|unlock|setenv ...\n");
    return 2;
}
"""


def link_libraries():
    """What the tool itself is linked with, from the build's own link line
    (Ninja or Makefiles)."""
    words = []
    ninja = BUILD / "build.ninja"
    link_txt = BUILD / "CMakeFiles" / "update.dir" / "link.txt"
    if ninja.exists():
        m = re.search(r"^build update: .*?\n((?:  .*\n)+)", ninja.read_text(), re.M)
        for line in (m.group(1).splitlines() if m else []):
            key, _, value = line.strip().partition(" = ")
            if key == "LINK_LIBRARIES":
                words = shlex.split(value)
    elif link_txt.exists():
        cmd = shlex.split(link_txt.read_text())
        out = cmd.index("-o") if "-o" in cmd else len(cmd)
        words = [w for i, w in enumerate(cmd[1:], 1)
                 if i not in (out, out + 1) and not w.endswith(".o")
                 and (w.endswith((".a", ".so")) or w.startswith(("-l", "-pthread", "-Wl,")))]
    words = words or ["libupdate_core.a"]
    return [w if w.startswith("-") or os.path.isabs(w) else str(BUILD / w) for w in words]


@pytest.fixture(scope="module")
def driver():
    DRIVER.parent.mkdir(parents=True, exist_ok=True)
    src = DRIVER.parent / f"flash_driver.{os.getpid()}.cpp"
    src.write_text(DRIVER_SOURCE)
    cmd = ["g++", "-std=c++17", "-O1", f"-I{REPO / 'src'}", f"-I{BUILD / 'generated'}", str(src),
           *link_libraries(), "-pthread", "-o", str(DRIVER)]
    # Workers of a parallel run may build it at the same time: each builds its
    # own copy and moves it into place.
    tmp = DRIVER.with_name(f"flash_driver.{os.getpid()}")
    cmd[-1] = str(tmp)
    subprocess.run(cmd, check=True)
    os.replace(tmp, DRIVER)
    src.unlink()
    return DRIVER


def package(image, offset=4096):
    """A stand-in package: a header, the image at offset, a tail."""
    return content("header", offset) + image + content("tail", 1000)


def run(device, script, **kw):
    # The packaged tool's place: the writer runs its applets from there.
    return device.run(f"{TOOL_AS_BUSYBOX} && {script}", **kw)


def write_image(device, driver, board, dev, image, **kw):
    """The driver's "write" of image, packed at byte 4096 of /tmp/Program.bin,
    to dev with board's layout (flash type 2, flash offset 0)."""
    return run(device, f"{driver} write {board} {dev} /tmp/Program.bin 2 4096 {len(image)} 0",
               files={"/tmp/Program.bin": package(image)}, **kw)


# ------------------------------------------------------------------ writers

def test_writer_nand_program_on_yaffs2_root(device, driver):
    image = content("program", 3 * NAND_BLOCK)
    r = write_image(device, driver, 0, "/dev/mtd5", image, rootfs="yaffs2")
    assert r.status == 0, r.stderr
    cmd = f"/usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l {len(image)} -m /tmp/Program.bin"
    assert r.text.startswith("Begin write flash, mtd:/dev/mtd5\n/tmp/busybox flash_eraseall /dev/mtd5\n")
    assert f"complete.\nMTD_PROGRAM{cmd}\nWrite flash over.\nresult=0\n" in r.text
    assert [c.argv for c in r.calls_of("nandwrite")] == [cmd.split()[1:]]
    assert device.read_mtd("mtd5", 0, len(image) + NAND_BLOCK) == image + b"\xff" * NAND_BLOCK


def test_writer_nand_write_that_always_fails(device, driver):
    image = content("kernel", NAND_BLOCK)
    r = write_image(device, driver, 0, "/dev/mtd4", image, rootfs="jffs2", fail={"nandwrite": "always"})
    assert r.status == 0, r.stderr
    cmd = f"/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l {len(image)} -m /tmp/Program.bin"
    tail = f"{cmd}\n" + "".join(f"NAND flash write failed[{i}].\n" for i in range(10)) + \
        "NAND flash write final failed.\nresult=-1\n"
    assert r.text.endswith(tail)
    assert "MTD_PROGRAM" not in r.text
    calls = r.calls_of("nandwrite")
    assert len(calls) == 10
    # Nine waits of a second between the ten attempts.
    gaps = [b.time - a.time for a, b in zip(calls, calls[1:])]
    assert len(gaps) == 9 and min(gaps) >= 0.95, gaps


def test_writer_config_on_ubi_era_root_wipes_runtime_only(device, driver):
    r = run(device, "mkdir -p /var/runtime/log && echo x > /var/runtime/log/keep && "
                 f"{driver} write 0 /dev/mtd3 /tmp/Program.bin 2 4096 4096 0 && ls -A /var/runtime",
            rootfs="none", files={"/tmp/Program.bin": package(content("cfg", 4096))})
    assert r.status == 0, r.stderr
    assert r.text == "Begin write flash, mtd:/dev/mtd3\nrm -rf /var/runtime/*.\nresult=0\n"
    assert r.calls == []


def test_writer_boot_loader_on_ubi_era_root(device, driver):
    image = content("uboot", 2 * NAND_BLOCK)
    r = write_image(device, driver, 0, "/dev/mtd1", image, rootfs="none")
    assert r.status == 0, r.stderr
    cmd = f"/usr/sbin/nandwrite_mboot -g 4096 -l {len(image)} -m /tmp/Program.bin"
    assert f"MTD_BOOTLOAD{cmd}\nWrite flash over.\nresult=0\n" in r.text
    assert [c.argv for c in r.calls_of("nandwrite_mboot")] == [cmd.split()[1:]]


def test_writer_tv_config_on_ubi_era_root_sets_sync_mmap(device, driver):
    # Board 6 keeps its TV configuration on /dev/mtd9; the UBI volume lives on mtd5.
    image = content("tv", 64 * 1024)
    flash = td.nand_flash(parts=[1, 6, 4, 64, 64, 200, 40, 8, 8, 16], ubi={"mtd": 5, "name": "volume0"})
    r = write_image(device, driver, 6, "/dev/mtd9", image, rootfs="none", flash=flash)
    assert r.status == 0, r.stderr
    cmd = f"/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 4096 -s {len(image)} /tmp/Program.bin"
    assert f"MTD_BOOTLOAD{cmd}\nWrite flash over.\nresult=0\n" in r.text
    assert [c.argv for c in r.calls_of("ubiupdatevol")] == [cmd.split()[1:]]
    [rec] = r.nvram_records
    assert rec.raw == b"sync_mmap".ljust(64, b"\0") + b"1".ljust(1024, b"\0")


def test_writer_nor_kernel_through_the_whole_chip(device, driver):
    image = content("nor-kernel", 100000)
    r = run(device, f"{driver} write 3 /dev/mtd4 /tmp/Program.bin 1 4096 {len(image)} 720896 && "
                 "dd if=/dev/mtd0 of=/tmp/back bs=65536 skip=11 count=2 2>/dev/null",
            flash=td.nand_flash(nor=True), files={"/tmp/Program.bin": package(image)}, collect=["/tmp/back"])
    assert r.status == 0, r.stderr
    cmd = f"/tmp/busybox flashcp -g 4096 -l {len(image)} -o 720896 /tmp/Program.bin /dev/mtd0"
    assert r.text.startswith(f"Begin write flash, mtd:/dev/mtd4\n{cmd}\n")
    assert r.text.endswith(" \nWrite flash over.\nresult=0\n")
    back = r.file("/tmp/back")
    assert back[:len(image)] == image and back[len(image):] == b"\xff" * (len(back) - len(image))


def test_direct_writer_nand_program_with_system_busybox(device, driver):
    image = content("direct", NAND_BLOCK)
    r = run(device, f"{driver} direct 0 /dev/mtd5 /tmp/program.img 2 0 {len(image)} 0",
            rootfs="jffs2", files={"/tmp/program.img": image})
    assert r.status == 0, r.stderr
    assert [c.argv for c in r.calls_of("flash_eraseall")] == [["/dev/mtd5"]]
    assert [c.argv for c in r.calls_of("nandwrite")] == \
        [["-o", "/dev/mtd5", "-g", "0", "-l", str(len(image)), "-m", "/tmp/program.img"]]
    assert "MTD_PROGRAM" not in r.text and r.text.endswith("Write flash over.\nresult=0\n")
    assert device.read_mtd("mtd5", 0, len(image)) == image


# ------------------------------------------------------------ unlock, NVRAM

def test_unlock_on_nor_board_logs_the_refusal_and_goes_on(device, driver):
    r = run(device, f"{driver} unlock 3 && {driver} unlock 0", flash=td.nand_flash(nor=True))
    assert r.status == 0, r.stderr
    # mtdram cannot lock; a NAND board does not try at all.
    assert r.text == "failed to unlock flash, error Operation not supported\nafter unlock\nafter unlock\n"


def test_set_env_to_flash_record(device, driver):
    r = run(device, f"{driver} setenv sync_mmap 1 && {driver} setenv {'n' * 70} {'v' * 1100}")
    assert r.status == 0, r.stderr
    assert r.text == "result=0\nresult=0\n"
    recs = r.nvram_records
    assert [len(x.raw) for x in recs] == [1088, 1088]
    assert recs[0].raw == b"sync_mmap".ljust(64, b"\0") + b"1".ljust(1024, b"\0")
    assert recs[1].raw == (b"n" * 63).ljust(64, b"\0") + (b"v" * 1023).ljust(1024, b"\0")


def test_set_env_to_flash_refused_by_driver(device, driver):
    r = run(device, f"{driver} setenv sync_mmap 1", nvram_fail=5)
    assert r.status == 0, r.stderr
    assert r.text == "Failed to set nvram value(1) of sync_mmap, errno(Input/output error)\nresult=-1\n"


def test_set_env_to_flash_without_device(device, driver):
    # A /dev of this scenario's own, without the NVRAM node.
    r = run(device, f"mount -t tmpfs none /dev && {driver} setenv sync_mmap 1")
    assert r.status == 0, r.stderr
    assert re.fullmatch(r"open /dev/hal_nvram failed in SetEnvToFlash at line \d+\nresult=-1\n", r.text), r.text
