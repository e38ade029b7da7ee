"""Boot loader environment refresh on the test device's NAND partitions.

The refresh runs in-process through tests/device/drivers (custom_device_driver
env INNER PUB), on /dev/mtd2 and /dev/mtd7 of the emulated board 0.  Each
copy is checked against zlib's CRC-32 over exactly size - 4 bytes.
"""

import zlib

import pytest

from support import DRIVERS, image
from testdevice import machine

DRIVER = DRIVERS / "custom_device_driver"

OLD, NEW = 0x80000, 0x20000
FAMILY = "KXLPM512T204C07-TEST"
BLOCK = 0x20000


def pattern(n, seed):
    data = bytearray(image(f"env-{seed}", n))
    data[4:40] = b"bootcmd=nboot 0x80000000 0 0x200000\0"
    return bytes(data)


def stored_crc(area):
    return int.from_bytes(area[:4], "little")


def refresh(dev, pub, env_data, bak_data, **state):
    """Writes the two copies, runs the driver, returns (result, mtd2, mtd7)."""
    cmd = ("dd if=/tmp/env.bin of=/dev/mtd2 bs=2048 2>/dev/null && "
           "{ dd if=/tmp/bak.bin of=/dev/mtd7 bs=2048 2>/dev/null; true; } && "
           f"{DRIVER} env {FAMILY} {pub}")
    r = dev.scenario(["sh", "-c", cmd], files={"/tmp/env.bin": env_data, "/tmp/bak.bin": bak_data},
                     collect=["/var/log/update.log"], **state)
    return r, dev.read_mtd("mtd2", bad="padbad"), dev.read_mtd("mtd7", bad="padbad")


@pytest.mark.parametrize("pub,rev,size", [
    ("R0121P20", "U-Boot 2010.06 V158", OLD),   # old image: always
    ("R0122P15", "V157", NEW),                  # new image, boot loader below 58
])
@pytest.mark.armhf
def test_refresh_rewrites_only_the_crcs(dev, pub, rev, size):
    env0, bak0 = pattern(OLD, 1), pattern(9 * BLOCK, 2)
    r, env, bak = refresh(dev, pub, env0, bak0, uboot_rev=rev)
    assert r.status == 0, r.text + r.stderr.decode()
    assert "need=1\nrefresh=0\n" in r.text
    for before, after in ((env0, env), (bak0, bak)):
        assert stored_crc(after) == zlib.crc32(after[4:size])
        assert stored_crc(after) != stored_crc(before)
        assert after[4:] == before[4:len(after)]  # data, and everything past the area, unchanged


@pytest.mark.parametrize("pub,rev,board", [
    ("R0122P15", "V158", machine.DEFAULT_BOARD_TYPE),
    ("R0121P20", "V157", "DVQ-H550-J08+48-Z"),
])
def test_no_refresh_leaves_both_copies(dev, pub, rev, board):
    env0, bak0 = pattern(OLD, 3), pattern(9 * BLOCK, 4)
    r, env, bak = refresh(dev, pub, env0, bak0, uboot_rev=rev, board_type=board)
    assert r.status == 0 and r.text == "need=0\n"
    assert env == env0 and bak == bak0


def test_backup_that_cannot_be_erased_leaves_the_environment_valid(dev):
    # A worn first block of mtd7: its erase fails after the environment is done.
    env0, bak0 = pattern(OLD, 5), pattern(9 * BLOCK, 6)
    r, env, _ = refresh(dev, "R0121P20", env0, bak0, flash=machine.nand_flash(weak_blocks={"mtd7": {0: 0}}))
    assert r.status == 1
    assert "refresh=-1" in r.text
    assert "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1" in r.text
    assert stored_crc(env) == zlib.crc32(env[4:OLD])
    assert env[4:] == env0[4:]


def test_a_bad_first_block_of_the_backup_is_skipped(dev):
    # The backup lies from its partition's first good block on, as the boot
    # loader's NAND environment keeps it: both copies are refreshed.
    env0, bak0 = pattern(OLD, 5), pattern(8 * BLOCK, 6)
    cmd = ("dd if=/tmp/env.bin of=/dev/mtd2 bs=2048 2>/dev/null && "
           "/usr/lib/testdevice/bin/nandwrite -p -q /dev/mtd7 /tmp/bak.bin && "
           f"{DRIVER} env {FAMILY} R0121P20")
    r = dev.scenario(["sh", "-c", cmd], files={"/tmp/env.bin": env0, "/tmp/bak.bin": bak0},
                     collect=["/var/log/update.log"], flash=machine.nand_flash(bad_blocks={"mtd7": [0]}))
    assert r.status == 0 and "refresh=0" in r.text, r.text
    env, bak = dev.read_mtd("mtd2", bad="padbad"), dev.read_mtd("mtd7", bad="skipbad")
    for after, before in ((env, env0), (bak, bak0)):
        assert stored_crc(after) == zlib.crc32(after[4:OLD])
        assert after[4:len(before)] == before[4:]


def test_backup_smaller_than_the_area_touches_nothing(dev):
    # Board 0's real backup partition is one 128 KiB block: the 512 KiB area
    # of an old image does not fit, so nothing is erased.
    parts = machine.BOARD0_PARTS + [1]
    env0, bak0 = pattern(OLD, 7), pattern(BLOCK, 8)
    r, env, bak = refresh(dev, "R0121P20", env0, bak0, flash=machine.nand_flash(parts=parts))
    assert r.status == 1
    assert "BakEnv Failed to read flash" in r.text
    assert env == env0 and bak == bak0
