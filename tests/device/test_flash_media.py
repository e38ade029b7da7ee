"""The flash as it really is: the boot environment where the boot loader's
NAND environment keeps it (behind bad blocks, in areas of the board's own
size), NAND blocks that wear out during an update, and the boot loader
partition left alone when it already holds the image.

Each scenario checks what the flash and the environment hold afterwards,
read as the boot loader reads them (the copy from its partition's first good
block on, over good blocks only; libubootenv's fw_printenv reads each copy a
second time), the exit status, and that the next run recovers.
"""

import shutil
import zlib

import pytest

from support import (BOARD, ENGINE_DRIVER, FLAG, INSTALLED_BUILT as INSTALLED, IMAGE_SIZES, PARTITION, UPDATE,
                     entries_of, env_area, fwpack_package, image, log_text, make_package, work)
from testdevice import machine as td

ENTRIES = [b"baudrate=115200", b"bootcmd=nboot 0x80000000 0 0x200000", b"bootdelay=1"]
BLOCK = 0x20000
MTDBIN = "/usr/lib/testdevice/bin"
FW_PRINTENV = shutil.which("fw_printenv")


def valid_size(copy):
    """The size a copy's CRC is valid over: any multiple of 4 KiB."""
    stored = int.from_bytes(copy[:4], "little")
    crc = 0
    for end in range(0x1000, len(copy) + 1, 0x1000):
        crc = zlib.crc32(copy[max(4, end - 0x1000):end], crc)
        if crc == stored:
            return end
    return 0


def copy_view(device, dev):
    """One copy as the boot loader's NAND environment reads it (bad blocks
    skipped): its entries, or None when its CRC is valid over no size."""
    copy = device.read_mtd(dev, bad="skipbad")[:0x80000]
    size = valid_size(copy)
    return entries_of(copy, size) if size else None


def flagged(value):
    return ENTRIES + [FLAG + b"=" + value.encode()]


def fw_printenv(device, dev, size, sectors, sector=BLOCK):
    """The variables libubootenv reads from one copy (fw_env.config: device,
    offset, environment size, sector size, sectors), or None when it finds no
    valid environment there."""
    if not FW_PRINTENV:
        pytest.skip("fw_printenv (libubootenv-tool) is not installed")
    cfg = f"/dev/{dev} 0x0 {size:#x} {sector:#x} {sectors}\n"
    r = device.machine.exec(f"printf '{cfg}' > /tmp/fw_env.config && "
                            f"{FW_PRINTENV} -c /tmp/fw_env.config 2>&1; echo status=$?")
    text = r.stdout.decode(errors="replace")
    if "status=0" not in text:
        return None
    return [l.encode() for l in text.splitlines() if "=" in l and not l.startswith("status=")]


def state(**kw):
    kw.setdefault("version", INSTALLED)
    kw.setdefault("board_type", BOARD)
    kw.setdefault("timeout", 300)
    kw.setdefault("collect", ["/var/log/update.log"])
    files = kw.setdefault("files", {})
    files["/var/runtime/log/.keep"] = b""
    return kw


def nandwrite_env(dev, path="/tmp/env"):
    """The environment written as the boot loader writes it: bad blocks skipped."""
    return f"{MTDBIN}/nandwrite -p -q /dev/{dev} {path}"


# ------------------------------------------------ the boot environment

def test_bad_first_block_of_the_environment_still_carries_the_flag(device):
    share = device.share()
    images = make_package(share)
    env = env_area(ENTRIES, 0x20000)
    flash = td.nand_flash(bad_blocks={"mtd2": [0]})
    setup = f"{nandwrite_env('mtd2')} && {nandwrite_env('mtd7')}"
    r = device.run(f"{setup} && {UPDATE} -local /mnt/share all -w", share=share, flash=flash,
                   fail={"nandwrite@mtd5": "always"}, **state(files={"/tmp/env": env}))
    log = work(log_text(r))
    assert "update program failed." in log, log
    assert "no valid boot environment" not in log
    assert log.index("boot environment: recovery_status=in_progress\n") \
        < log.index("WORK/busybox flash_eraseall /dev/mtd4\n") \
        < log.index("boot environment: recovery_status=failed\n")
    assert r.status != 0 or r.reboot
    assert "err:" in r.text
    # Both copies say "failed" where the boot loader reads them.
    assert copy_view(device, "mtd2") == flagged("failed")
    assert copy_view(device, "mtd7") == flagged("failed")
    assert fw_printenv(device, "mtd2", 0x20000, 4) == flagged("failed")
    assert fw_printenv(device, "mtd7", 0x20000, 9) == flagged("failed")

    # The next run writes everything and removes the flag.
    again = device.run(f"{UPDATE} -local /mnt/share all -w", share=share, keep_flash=True, **state())
    assert "the last update did not finish: recovery_status=failed\n" in again.text, again.text
    assert again.status == 0, again.text
    for kind, data in images.items():
        assert device.read_mtd(PARTITION[kind], length=len(data)) == data, kind
    assert copy_view(device, "mtd2") == ENTRIES
    assert copy_view(device, "mtd7") == ENTRIES
    assert fw_printenv(device, "mtd2", 0x20000, 4) == ENTRIES


def test_a_valid_environment_that_cannot_take_the_flag_refuses_before_the_first_erase(device):
    share = device.share()
    make_package(share)
    # Both copies full to the last byte: valid, with no room for the flag.
    full = [b"x=" + b"y" * (0x20000 - 4 - 2 - 3)]
    env = env_area(full, 0x20000)
    setup = f"{nandwrite_env('mtd2')} && {nandwrite_env('mtd7')}"
    r = device.run(f"{setup} && {UPDATE} -local /mnt/share all -w", share=share,
                   **state(files={"/tmp/env": env}))
    assert "the boot environment cannot take recovery_status=in_progress" in r.text, r.text
    assert "update all success!" not in r.text
    assert not any(c.prog in ("nandwrite", "flash_eraseall") for c in r.calls), [c.prog for c in r.calls]
    for kind in ("uImage", "program"):
        assert device.read_mtd(PARTITION[kind], length=0x1000) == b"\xff" * 0x1000, kind
    assert copy_view(device, "mtd2") == full


def test_board_2_keeps_its_64_kib_environment_and_carries_the_flag(device):
    """Board 2: 64 KiB erase blocks and 64 KiB environment partitions; the
    engine's pass runs with its layout (engine_driver), the kernel write
    fails, and the flag says so in both copies."""
    if not ENGINE_DRIVER.exists():
        pytest.skip(f"{ENGINE_DRIVER} is not built")
    share = device.share()
    kernel = image("uImage", 0x30000)
    fwpack_package(share, {"uImage": kernel}, board=2, pub="R0116P02", compat=BOARD, second="20261220")
    flash = td.nand_flash(parts=[1, 4, 1, 16, 48, 160, 24])
    flash["nand"]["id"] = [0x20, 0xA1, 0x00, 0x05]  # 2 KiB pages, 64 KiB erase blocks
    env = env_area(ENTRIES, 0x10000)
    cmd = (f"{nandwrite_env('mtd2')} && {nandwrite_env('mtd7')} && "
           f"cp {UPDATE} /tmp/busybox && chmod 755 /tmp/busybox && "
           f"{ENGINE_DRIVER} 2 /mnt/share/Program.bin 0x1")
    r = device.run(cmd, share=share, flash=flash, fail={"nandwrite@mtd4": "always"},
                   **state(files={"/tmp/env": env}))
    assert r.text.endswith("result=-1\n"), r.text
    assert device.mtd_info()["mtd2"]["size"] == 0x10000
    log = log_text(r)
    assert "no valid boot environment" not in log, log
    assert "boot environment: recovery_status=failed\n" in log, log
    for dev in ("mtd2", "mtd7"):
        copy = device.read_mtd(dev, bad="skipbad")[:0x10000]
        assert valid_size(copy) == 0x10000, dev
        assert entries_of(copy, 0x10000) == flagged("failed"), dev
        assert fw_printenv(device, dev, 0x10000, 1, sector=0x10000) == flagged("failed"), dev

    # The pass again, the kernel written: the flag goes, the size stays.
    again = device.run(f"cp {UPDATE} /tmp/busybox && chmod 755 /tmp/busybox && "
                       f"{ENGINE_DRIVER} 2 /mnt/share/Program.bin 0x1", share=share, keep_flash=True, **state())
    assert again.text.endswith("result=0\n"), again.text
    assert device.read_mtd("mtd4", length=len(kernel)) == kernel
    for dev in ("mtd2", "mtd7"):
        copy = device.read_mtd(dev, bad="skipbad")[:0x10000]
        assert valid_size(copy) == 0x10000, dev
        assert entries_of(copy, 0x10000) == ENTRIES, dev


# ------------------------------------------------------- worn blocks

def bad_blocks(device, dev):
    return int(device.machine.exec(f"cat /sys/class/mtd/{dev}/bad_blocks").stdout.decode().strip())


def prefilled_env():
    return {"/tmp/env": env_area(ENTRIES, 0x20000)}


ENV_SETUP = f"{nandwrite_env('mtd2')} && {nandwrite_env('mtd7')}"


def test_a_block_whose_erase_fails_is_marked_bad_and_the_next_update_skips_it(device):
    share = device.share()
    images = make_package(share)
    # The fourth block of the program partition fails every erase.
    flash = td.nand_flash(weak_blocks={"mtd5": {3: 0}})
    r = device.run(f"{ENV_SETUP} && {UPDATE} -local /mnt/share all -w", share=share, flash=flash,
                   **state(files=prefilled_env()))
    assert r.status == 0, r.text
    assert "Marking bad block at 0x00060000: erase failed\n" in r.text, r.text
    assert "Erase flash failed" not in r.text
    assert bad_blocks(device, "mtd5") == 1
    for kind, data in images.items():
        assert device.read_mtd(PARTITION[kind], length=len(data)) == data, kind
    assert copy_view(device, "mtd2") == ENTRIES and copy_view(device, "mtd7") == ENTRIES

    # The next update skips the block; so would the recovery's.
    again = device.run(f"{UPDATE} -local /mnt/share all -w", share=share, keep_flash=True, **state())
    assert again.status == 0, again.text
    assert "Skipping bad block at 0x00060000\n" in again.text, again.text
    assert "Marking bad block" not in again.text
    assert device.read_mtd("mtd5", length=len(images["program"])) == images["program"]
    assert bad_blocks(device, "mtd5") == 1
    assert copy_view(device, "mtd2") == ENTRIES


def test_flash_eraseall_marks_a_block_it_cannot_erase_bad_and_erases_on(device):
    flash = td.nand_flash(weak_blocks={"mtd4": {2: 0}})
    r = device.run(f"{MTDBIN}/nandwrite -p -q /dev/mtd4 /tmp/img && "
                   f"cp {UPDATE} /tmp/flash_eraseall && /tmp/flash_eraseall /dev/mtd4", flash=flash,
                   files={"/tmp/img": image("uImage", 4 * BLOCK)})
    assert r.status == 0, r.text + r.stderr.decode()
    assert "Marking bad block at 0x00040000: erase failed\n" in r.text
    assert "Erasing 128 Kibyte @ 800000 - 100% complete." in r.text
    assert bad_blocks(device, "mtd4") == 1
    # The blocks behind it were erased too; the next erase skips it.
    assert device.read_mtd("mtd4", 3 * BLOCK, BLOCK, bad="padbad") == b"\xff" * BLOCK
    r = device.run(f"cp {UPDATE} /tmp/flash_eraseall && /tmp/flash_eraseall /dev/mtd4", keep_flash=True)
    assert r.status == 0
    assert "Skipping bad block at 0x00040000\n" in r.text


def test_a_worn_block_that_leaves_no_room_fails_the_row_cleanly(device):
    share = device.share()
    make_package(share)
    # A kernel partition of two blocks for a kernel of two blocks; the second one wears out.
    flash = td.nand_flash(parts=[1, 6, 4, 64, 2, 836, 40], weak_blocks={"mtd4": {1: 0}})
    r = device.run(f"{ENV_SETUP} && {UPDATE} -local /mnt/share all -w", share=share, flash=flash,
                   **state(files=prefilled_env(), collect=["/var/log/update.log", "/tmp/update_rate.log"]))
    size = IMAGE_SIZES["uImage"]
    assert (f"the image of {size} bytes no longer fits /dev/mtd4 around its bad blocks "
            f"({BLOCK} bytes usable).\n") in r.text, r.text
    assert "/usr/sbin/nandwrite -p /dev/mtd4" not in r.text
    assert "err:" in r.text
    assert r.file("/tmp/update_rate.log") == b"101"
    assert bad_blocks(device, "mtd4") == 1
    assert copy_view(device, "mtd2") == flagged("failed")
    assert copy_view(device, "mtd7") == flagged("failed")

    # The next run finds no room before it erases anything, and says so.
    again = device.run(f"{UPDATE} -local /mnt/share all -w", share=share, keep_flash=True, **state())
    assert "does not fit /dev/mtd4" in again.text, again.text
    assert "flash_eraseall" not in again.text
    assert copy_view(device, "mtd2") == flagged("failed")


def test_a_block_that_reads_back_wrong_after_its_rewrite_is_marked_bad(device):
    share = device.share()
    images = make_package(share)
    # The first two writes (both of the kernel) leave a wrong byte in its first block.
    r = device.run(f"{ENV_SETUP} && {UPDATE} -local /mnt/share all -w", share=share,
                   **state(files={**prefilled_env(), "/etc/testdevice/corrupt.nandwrite": b"2"}))
    assert r.status == 0, r.text
    assert "NAND flash block 0x0 of /dev/mtd4 reads back wrong again, marked bad.\n" in r.text, r.text
    assert bad_blocks(device, "mtd4") == 1
    for kind, data in images.items():
        assert device.read_mtd(PARTITION[kind], length=len(data)) == data, kind
    assert copy_view(device, "mtd2") == ENTRIES

    again = device.run(f"{UPDATE} -local /mnt/share all -w", share=share, keep_flash=True, **state())
    assert again.status == 0, again.text
    assert "read back differs" not in again.text
    assert device.read_mtd("mtd4", length=len(images["uImage"])) == images["uImage"]


def test_writes_that_always_read_back_wrong_retire_one_block_only(device):
    # Every write wrong: a fault of the writer, not of the blocks it moves over.
    share = device.share()
    make_package(share)
    r = device.run(f"{ENV_SETUP} && {UPDATE} -local /mnt/share all -w", share=share,
                   **state(files={**prefilled_env(), "/etc/testdevice/corrupt.nandwrite": b"always"}))
    assert "NAND flash write final failed.\n" in r.text, r.text
    assert r.text.count("reads back wrong again, marked bad.\n") == 1, r.text
    assert bad_blocks(device, "mtd4") == 1
    assert copy_view(device, "mtd2") == flagged("failed")


# ------------------------------------------------- the boot loader

@pytest.mark.parametrize("installed", ["same", "older"])
def test_the_boot_loader_is_written_only_when_it_differs(device, installed):
    share = device.share()
    images = make_package(share, kinds=("uImage", "program", "activex", "uboot"))
    boot = images["uboot"] if installed == "same" else image("uboot", IMAGE_SIZES["uboot"], b"old")
    r = device.run(f"{ENV_SETUP} && {MTDBIN}/nandwrite -p -q /dev/mtd1 /tmp/boot && "
                   f"{UPDATE} -local /mnt/share all u-boot -w", share=share, stdin=b"yes\r",
                   **state(files={**prefilled_env(), "/tmp/boot": boot}))
    assert r.status == 0, r.text
    log = work(log_text(r))
    erased = "WORK/busybox flash_eraseall /dev/mtd1\n" in log
    written = any("/dev/mtd1" in " ".join(c.argv) for c in r.calls_of("nandwrite"))
    if installed == "same":
        assert "boot loader unchanged, not written\n" in log, log
        assert not erased and not written
    else:
        assert "boot loader unchanged" not in log
        assert erased and written
    for kind, data in images.items():
        assert device.read_mtd(PARTITION[kind], length=len(data)) == data, kind
    assert copy_view(device, "mtd2") == ENTRIES
