"""The write plan on the test device: every row of a pass is checked against
the package and the flash before the first erase, NAND images are read back
after they are written, and a pass reports success only when every row it
planned was written.

Each scenario puts an old image into the partitions first (with mtd-utils'
own nandwrite, which records no call), so that an untouched partition shows
by keeping its bytes."""

import re
import subprocess

import pytest

from support import (ENGINE_DRIVER, FWPACK, OLD, PARTITION as DEV, PLAN_SIZES as SIZES, UPDATE, assert_succeeded,
                     assert_untouched, assert_written, image, log_text, plan_package, run_on_prefilled as run, work)
from testdevice import machine as td

BLOCK = 0x20000
ROW = {"uImage": "uImage", "program": "program", "activex": "activex", "uboot": "u-boot"}
LONG_DIR = "/mnt/share/" + "firmware-release-2026-12-for-the-recorder-board-zero-" + "x" * 20


NEW = {k: image(k, n) for k, n in SIZES.items()}


def assert_refused(r, row, reason):
    """A failed pass: the refusal names the row, the run fails with -1, the
    progress file says 101, no update record; the failure reboots."""
    assert f"write plan check failed, {row}: {reason}" in r.text, r.text
    assert "err:-1!\n" in r.text
    assert r.reboot
    assert r.file("/tmp/update_rate.log") == b"101"
    assert r.file("/var/runtime/log/update_record.log") is None
    assert r.calls_of("nandwrite") == []
    assert "flash_eraseall" not in r.text  # the tool's own applets log their command lines


# 1 ------------------------------------------------------------ absent members

@pytest.mark.parametrize("tool", [False, True], ids=["writing_road", "relaunch_road"])
@pytest.mark.parametrize("missing", ["uImage", "activex"])
def test_all_leaves_the_partition_of_an_absent_member_alone(device, share, tool, missing):
    images = plan_package(share, [k for k in ("uImage", "program", "activex") if k != missing], tool=tool)
    r = run(device, share, "-local /mnt/share all -w")
    assert_succeeded(r)
    assert_written(device, images)
    assert_untouched(device, missing)
    line = f"no {ROW[missing]} image in the package, /dev/{DEV[missing]} left as it is\n"
    assert r.text.count(line) == 1, r.text
    assert not [c for c in r.calls_of("nandwrite") if f"/dev/{DEV[missing]}" in c.argv]


def test_a_kind_asked_for_alone_must_be_in_the_package(device, share):
    plan_package(share, ["uImage", "program", "activex"])
    r = run(device, share, "-local /mnt/share u-boot -w")
    assert_refused(r, "u-boot", "the package has no such image (descriptor 0 is empty)")
    assert_untouched(device, "uboot")


# 2 ------------------------------------------------- members outside the file

@pytest.mark.parametrize("fault", [["--past-end", "4"], ["--set", "4.offset=0xFFFFF000"]],
                         ids=["past_the_end", "wraps_32_bits"])
def test_member_outside_the_file_is_refused_before_any_erase(device, share, fault):
    plan_package(share, ["uImage", "program", "activex"], extra=fault)
    verify = subprocess.run([str(FWPACK), "verify", str(share / "Program.bin")], capture_output=True, text=True)
    assert verify.returncode == 1 and "the member at slot 4 runs past the end of the file" in verify.stdout

    check = run(device, share, "-local /mnt/share all -c")
    assert check.status == 255 and not check.reboot, check.text
    assert "write plan check failed, program: the image at offset " in check.text
    assert "load or update failed!err:-1\n" in check.text

    r = run(device, share, "-local /mnt/share all -w")
    assert_refused(r, "program", "the image at offset ")
    # The kernel comes first and its member is sound: the whole plan is
    # checked before it is erased.
    assert_untouched(device, "uImage", "program", "activex")


# 3 --------------------------------------------------------- long package path

def test_long_package_directory_is_written_from_the_runs_copy(device, share):
    long_dir = share / LONG_DIR[len("/mnt/share/"):]
    long_dir.mkdir()
    images = plan_package(long_dir, ["uImage", "program", "activex"])
    assert len(f"{LONG_DIR}/Program.bin") >= 64
    r = run(device, share, f"-local {LONG_DIR} all -w; echo status=$?; ls /tmp")
    assert "status=0\n" in r.text, r.text
    assert r.file("/tmp/update_rate.log") == b"100"
    assert_written(device, images)
    writes = r.calls_of("nandwrite")
    assert len(writes) == 3
    # The run's verified copy, whose short path the commands carry as it is.
    assert all(work(c.argv[-1]) == "WORK/Program.bin" for c in writes), [c.argv for c in writes]
    assert "updpkg" not in r.text.split("status=0\n")[1]  # the alias is gone afterwards


def test_debug_mode_image_in_a_long_local_directory(device, share):
    long_dir = share / LONG_DIR[len("/mnt/share/"):]
    long_dir.mkdir()
    (long_dir / "program.img").write_bytes(NEW["program"])
    r = run(device, share, f"-d -local {LONG_DIR} program -w")
    assert r.status == 0 and not r.reboot, r.text
    assert_written(device, {"program": NEW["program"]})
    [w] = r.calls_of("nandwrite")
    assert re.fullmatch(r"WORK/updpkg\.\d+", work(w.argv[-1])), w.argv


# 4 ------------------------------------------------------- bad blocks and size

@pytest.mark.parametrize("extra,fits", [(0, True), (1, False)], ids=["fills_the_good_blocks", "one_byte_too_many"])
def test_kernel_against_the_good_blocks_of_its_partition(device, share, extra, fits):
    size = 63 * BLOCK + extra  # mtd4 has 64 blocks, one of them bad
    images = plan_package(share, ["uImage", "program", "activex"], sizes={"uImage": size})
    flash = td.nand_flash(bad_blocks={"mtd4": [5]})
    check = run(device, share, "-local /mnt/share all -c", flash=flash)
    assert (check.status == 0) == fits, check.text
    r = run(device, share, "-local /mnt/share all -w", flash=flash)
    if fits:
        assert_succeeded(r)
        assert_written(device, images)
    else:
        assert_refused(r, "uImage", f"the image of {size} bytes does not fit /dev/mtd4: 8388608 bytes, "
                                    "1 bad blocks, 8257536 usable")
        assert_untouched(device, "uImage", "program", "activex")


# 5 -------------------------------------------------------------- read-back

@pytest.mark.armhf
def test_wrong_byte_written_once_is_written_again(device, share):
    images = plan_package(share, ["uImage", "program", "activex"])
    r = run(device, share, "-local /mnt/share all -w", files={"/etc/testdevice/corrupt.nandwrite": b"1"})
    assert_succeeded(r)
    assert_written(device, images)
    kernel = len(images["uImage"])
    assert (f"/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l {kernel} -m WORK/Program.bin\n"
            f"NAND flash read back differs from the image at byte {kernel // 2}.\n"
            "NAND flash write failed[0].\n"
            "WORK/busybox flash_eraseall /dev/mtd4\n") in work(r.text), r.text
    assert re.findall(r"^WORK/busybox flash_eraseall (\S+)$", work(r.text), re.M) == \
        ["/dev/mtd4", "/dev/mtd4", "/dev/mtd5", "/dev/mtd6"]
    assert len(r.calls_of("nandwrite")) == 4


def test_image_that_never_reads_back_right_fails_the_update(device, share):
    plan_package(share, ["uImage", "program", "activex"])
    r = run(device, share, "-local /mnt/share all -w", files={"/etc/testdevice/corrupt.nandwrite": b"always"})
    assert r.reboot and "err:-1!\n" in r.text, r.text
    assert r.file("/tmp/update_rate.log") == b"101"
    assert r.file("/var/runtime/log/update_record.log") is None
    assert r.text.count("NAND flash read back differs from the image") == 10
    assert "NAND flash write final failed.\n" in r.text
    assert len(r.calls_of("nandwrite")) == 10  # the kernel's; the later rows are not written
    assert_untouched(device, "program", "activex")


# 6 ------------------------------------------------------ honest outcome

@pytest.mark.parametrize("tool", [False, True], ids=["writing_road", "relaunch_road"])
def test_failed_web_plug_in_write_fails_the_update(device, share, tool):
    images = plan_package(share, ["uImage", "program", "activex"], tool=tool)
    r = run(device, share, "-local /mnt/share all -w", files={"/etc/testdevice/fail.nandwrite@mtd6": b"always"})
    assert_written(device, {k: images[k] for k in ("uImage", "program")})
    assert "NAND flash write final failed.\n" in r.text
    assert "success!" not in r.text
    assert "update All.bin failed! ulRet=-1\n" in r.text
    assert "update activex failed.\n" in log_text(r)
    assert r.reboot and "err:" in r.text
    assert r.file("/tmp/update_rate.log") == b"101"
    assert r.file("/var/runtime/log/update_record.log") is None


# 7 --------------------------------------------------------------- NOR board

def run_nor_engine(device, share, kinds):
    """The engine's pass on board 3 (NOR: every image through /dev/mtd0 at
    its flash offset), after an old boot loader was put at 0."""
    (share / "old-boot.img").write_bytes(OLD["uboot"])
    if not ENGINE_DRIVER.exists():
        pytest.skip(f"{ENGINE_DRIVER} is not built")
    return device.run(f"cp {UPDATE} /tmp/busybox && chmod 755 /tmp/busybox && "
                      f"/tmp/busybox flashcp /mnt/share/old-boot.img /dev/mtd0 >/dev/null && "
                      f"{ENGINE_DRIVER} 3 /mnt/share/Program.bin {kinds}",
                      share=share, flash=td.nand_flash(nor=(32768, 64)), timeout=300)


def test_nor_image_outside_its_partition_is_refused(device, share):
    plan_package(share, ["uImage"], board=3, extra=["--set", "3.flash=0"])
    r = run_nor_engine(device, share, "0x1")
    assert r.text.endswith("result=-1\n"), r.text
    assert ("write plan check failed, uImage: flash range 0x0..0x30041 lies outside the partition \"kernel\" "
            "at 0x200000..0x500000\n") in r.text
    assert "flashcp" not in r.text
    assert device.read_mtd("mtd0", 0, len(OLD["uboot"])) == OLD["uboot"]


def test_nor_kernel_inside_its_partition_is_written(device, share):
    images = plan_package(share, ["uImage"], board=3)
    r = run_nor_engine(device, share, "0x1")
    assert r.text.endswith("result=0\n"), r.text
    assert device.read_mtd("mtd0", 0x200000, len(images["uImage"])) == images["uImage"]
    assert device.read_mtd("mtd0", 0, len(OLD["uboot"])) == OLD["uboot"]


def test_nor_all_without_kernel_leaves_the_chip_alone_there(device, share):
    images = plan_package(share, ["program"], board=3)
    r = run_nor_engine(device, share, "0xA3")
    assert r.text.endswith("result=0\n"), r.text
    assert "no uImage image in the package, /dev/mtd4 left as it is\n" in r.text
    assert re.findall(r"^/tmp/busybox flashcp .*$", r.text, re.M) == \
        [f"/tmp/busybox flashcp -g 4096 -l {len(images['program'])} -o {0x500000} /mnt/share/Program.bin /dev/mtd0"]
    assert device.read_mtd("mtd0", 0, len(OLD["uboot"])) == OLD["uboot"]
    assert device.read_mtd("mtd0", 0x200000, 0x1000) == b"\xff" * 0x1000
    assert device.read_mtd("mtd0", 0x500000, len(images["program"])) == images["program"]


# 8 ---------------------------------------------------- unterminated name

def test_name_without_nul_is_logged_as_its_128_bytes(device, share):
    images = plan_package(share, ["uImage", "program", "activex"])
    pkg = bytearray((share / "Program.bin").read_bytes())
    at = 2052 + 3 * 144  # the kernel's descriptor; the header is not covered by the CRC
    pkg[at:at + 128] = b"N" * 128
    (share / "Program.bin").write_bytes(bytes(pkg))
    verify = subprocess.run([str(FWPACK), "verify", str(share / "Program.bin")], capture_output=True, text=True)
    assert verify.returncode == 1
    assert "the name at slot 3 is not terminated in its 128 bytes" in verify.stdout

    r = run(device, share, "-local /mnt/share all -w")
    assert_succeeded(r)
    assert_written(device, images)
    assert f"read FileName:{'N' * 128}, FileLength:{SIZES['uImage']}, FileOffset: 4096, FlashOffset:" in r.text
