"""The three house rules against a hostile package, an odd device program or
a second caller, on the test device with the flash read back afterwards:
nothing is erased before every pass is known to be possible, no write, check
or success is reported that did not happen, and the device is never rebooted
while anything writes flash.

Each scenario puts old images into the partitions first, so that an
untouched partition shows by keeping its bytes."""

import subprocess

import pytest

from support import (FWPACK, MAIN, QUICK, STALL, UPDATE, WAIT_FOR, assert_succeeded, assert_untouched,
                     assert_writers_finished, assert_written, built, image, log_text, no_erase, plan_package,
                     run_on_prefilled as run, valid_size, work, zip_archive)

UBOOT_PART = 0xC0000  # /dev/mtd1 of board 0
ENV = image("env", 0x80000)
# An old-generation boot environment on a boot loader of the family that
# needs its CRCs rewritten for the new image.
REFRESH_STATE = dict(version="PUB:R0121P10\nINN:KXLPM512T204C07-OLD\n", uboot_rev="U-Boot 2010.06 V158")
FILL_ENV = ("dd if=/mnt/share/env.bin of=/dev/mtd2 bs=2048 2>/dev/null && "
            "dd if=/mnt/share/env.bin of=/dev/mtd7 bs=2048 2>/dev/null && ")


def assert_failed_run(r, *, progress=b"101"):
    """A failed update: no success line, the failure reboots (which ends the
    scenario), the progress file says 101, no update record."""
    assert r.reboot, r.text
    assert "success" not in r.text.replace("success to update envcrc", "")
    assert r.file("/tmp/update_rate.log") == progress
    assert r.file("/var/runtime/log/update_record.log") is None


# ---------------------------------------------- every pass checked first

@pytest.mark.parametrize("tool", [False, True], ids=["writing_road", "relaunch_road"])
@pytest.mark.parametrize("fault", ["missing", "one_byte_too_big"])
def test_refused_boot_loader_pass_is_known_before_any_erase(device, share, tool, fault):
    kinds = MAIN if fault == "missing" else MAIN + ("uboot",)
    plan_package(share, kinds, tool=UPDATE if tool else None, sizes={"uboot": UBOOT_PART + 1})
    reason = ("the package has no such image (descriptor 0 is empty)" if fault == "missing"
              else f"the image of {UBOOT_PART + 1} bytes does not fit /dev/mtd1")

    check = run(device, share, "-local /mnt/share all u-boot -c")
    assert check.status == 255 and not check.reboot, check.text
    assert f"write plan check failed, u-boot: {reason}" in check.text

    r = run(device, share, "-local /mnt/share all u-boot -w")
    assert f"write plan check failed, u-boot: {reason}" in r.text, r.text
    assert_failed_run(r)
    assert no_erase(r), r.text
    assert "Launch update cmd" not in r.text
    assert_untouched(device, *MAIN, "uboot")


def run_after(device, share, prefix, words, *, tool=UPDATE, **state):
    """run(), with shell commands between the old images and the tool."""
    (share / "env.bin").write_bytes(ENV)
    return run(device, share, words, prefix=prefix, tool=tool, **state)


def env_state(device):
    """"kept" (byte for byte), "refreshed" (its CRC now matches: the
    original's did not) or "damaged"."""
    states = []
    for dev in ("mtd2", "mtd7"):
        env = device.read_mtd(dev, length=len(ENV))
        if env == ENV:
            states.append("kept")
        elif valid_size(env):  # the CRC matches over the old or the new area size
            states.append("refreshed")
        else:
            states.append("damaged")
    return states


@pytest.mark.parametrize("case", ["check", "refused_pass", "written"])
def test_boot_environment_is_refreshed_only_right_before_the_boot_loader(device, share, case):
    sizes = {"uboot": UBOOT_PART + 1 if case == "refused_pass" else 128 * 1024}
    images = plan_package(share, MAIN + ("uboot",), sizes=sizes, pub="R0121P20")
    words = "-local /mnt/share all u-boot " + ("-c" if case == "check" else "-w")
    r = run_after(device, share, FILL_ENV, words, **REFRESH_STATE)
    if case == "written":
        assert_succeeded(r)
        assert_written(device, images)
        assert env_state(device) == ["refreshed", "refreshed"]
        text = r.text
        # After every pass was checked and the main images written, right
        # before the boot loader.
        at = text.index("\nsuccess to update envcrc bakenvcrc. \n")
        assert text.index("update web oem activex & logo......\n") < at < text.index("loading u-boot.bin....\n")
    else:
        assert "envcrc" not in r.text, r.text
        assert env_state(device) == ["kept", "kept"]
        if case == "check":
            assert r.status == 0 and not r.reboot, r.text
        else:
            assert_failed_run(r)
            assert_untouched(device, *MAIN, "uboot")


# ---------------------------------------------------------- honest outcomes

@pytest.mark.parametrize("tool", [False, True], ids=["writing_road", "relaunch_road"])
def test_package_without_any_image_fails_before_anything_is_written(device, share, tool):
    plan_package(share, [], tool=UPDATE if tool else None)
    r = run(device, share, "-local /mnt/share all -w")
    assert "write plan check failed, All.bin: the package holds no image for any row of the pass\n" in r.text, r.text
    assert_failed_run(r)
    assert no_erase(r)
    assert "Launch update cmd" not in r.text
    assert_untouched(device, *MAIN)


def test_packaged_tool_that_writes_nothing_is_no_success(device, share):
    # An executable that ends with status 0 at once, as a broken or hostile
    # packaged tool would.
    plan_package(share, MAIN, tool="/bin/true")
    r = run(device, share, "-local /mnt/share all -w")
    assert "Launch update cmd" in r.text
    assert "read back failed, uImage: /dev/mtd4 differs from the image at byte 0\n" in r.text, r.text
    assert "update All.bin failed! ulRet=-1\n" in r.text
    assert_failed_run(r)
    assert_untouched(device, *MAIN)


@pytest.mark.parametrize("fault,verify_says,reason", [
    (["--set", "3.offset=0"], "the member at slot 3 begins inside the header or the descriptor table",
     "the image at offset 0 lies inside the header or the descriptor table (images begin at 4096)"),
    (["--set", "4.offset=4096"], "the members at slots 3 and 4 overlap",
     "the image at offset 4096, length 196673 overlaps the member at slot 4"),
], ids=["member_in_the_header", "members_overlap"])
def test_member_in_the_header_or_over_another_is_refused(device, share, fault, verify_says, reason):
    plan_package(share, MAIN, extra=fault)
    verify = subprocess.run([str(FWPACK), "verify", str(share / "Program.bin")], capture_output=True, text=True)
    assert verify.returncode == 1 and verify_says in verify.stdout, verify.stdout

    check = run(device, share, "-local /mnt/share all -c")
    assert check.status == 255 and not check.reboot, check.text
    assert f"write plan check failed, uImage: {reason}" in check.text, check.text

    r = run(device, share, "-local /mnt/share all -w")
    assert f"write plan check failed, uImage: {reason}" in r.text
    assert_failed_run(r)
    assert no_erase(r)
    assert_untouched(device, *MAIN)


def oem_archive():
    return zip_archive({"oem/manuinfo.txt": "VENDOR:Acme\r\n", "oem/bootlogo_non.gz": b"\x1f\x8blogo",
                        "oem/res.zip": b"PK bundle"})


@pytest.mark.parametrize("fail,words,fails", [
    ("flash_tool", "all", True),
    ("loadtools", "all", True),
    ("flash_tool", "uImage", False),  # a request without the OEM kind: only logged
], ids=["store_program_under_all", "loader_under_all", "store_program_without_oem"])
def test_failed_customization_under_the_oem_kind_fails_the_update(device, share, fail, words, fails):
    (share / "oem.zip").write_bytes(oem_archive())
    images = plan_package(share, MAIN, extra=["--image", f"oem={share / 'oem.zip'}"])
    r = run(device, share, f"-local /mnt/share {words} -w", fail={fail: "1"})
    assert "load custom failed.\n" in log_text(r)
    # The later steps of the archive still run: both files reach flash_tool.
    assert [[work(a) for a in c.argv] for c in r.calls_of("flash_tool")] == [["w", "WORK/bootlogo_non.gz"],
                                                                             ["w", "WORK/res_compress.tar.gz"]]
    written = images if words == "all" else {"uImage": images["uImage"]}
    assert_written(device, written)
    if fails:
        assert "update All.bin failed! ulRet=1\n" in r.text, r.text
        assert_failed_run(r)
    else:
        assert r.status == 0 and not r.reboot, r.text
        assert r.file("/tmp/update_rate.log") == b"100"


# ------------------------------------------- writers known by what the tool started

# A device nandwrite in another form: a script run through a two-word
# interpreter line, slow past the stall limit.
SCRIPT_WRITER = (b"#!/bin/busybox sh\n"
                 b"sleep " + str(STALL + 6).encode() + b"\n"
                 b"exec /usr/sbin/nandwrite.real \"$@\"\n")
SWAP_NANDWRITE = ("cp /usr/sbin/nandwrite /usr/sbin/nandwrite.real && cp /mnt/share/nandwrite /usr/sbin/nandwrite && "
                  "chmod 755 /usr/sbin/nandwrite && ")


def test_writer_started_through_an_interpreter_line_is_a_writer(device, share):
    quick = built(QUICK)
    (share / "nandwrite").write_bytes(SCRIPT_WRITER)
    images = plan_package(share, ["uImage"])
    r = run_after(device, share, SWAP_NANDWRITE, "-local /mnt/share uImage -w", tool=quick)
    assert r.status == 0 and not r.reboot, r.text
    assert "killed by signal" not in r.text and "Update failed" not in r.text
    assert r.file("/tmp/update_rate.log") == b"100"
    assert_written(device, images)
    [call] = r.calls_of("nandwrite")
    assert call.status == 0


@pytest.mark.parametrize("prog", ["flash_tool", "loadtools"])
def test_slow_device_store_is_a_writer(device, share, prog):
    quick = built(QUICK)
    (share / "oem.zip").write_bytes(oem_archive())
    images = plan_package(share, MAIN, extra=["--image", f"oem={share / 'oem.zip'}"])
    r = run_after(device, share, "", "-local /mnt/share all -w", tool=quick, delay={prog: STALL + 6})
    assert r.status == 0 and not r.reboot, r.text
    assert "killed by signal" not in r.text and "Update failed" not in r.text
    assert r.file("/tmp/update_rate.log") == b"100"
    assert all(c.status == 0 for c in r.calls_of(prog)), [(c.argv, c.status) for c in r.calls_of(prog)]
    assert_written(device, images)


def test_signal_to_the_tools_process_group_does_not_reach_the_writer(device, share):
    images = plan_package(share, MAIN)
    # setsid makes the tool the leader of a group of its own, as a service
    # manager or timeout(1) would; the whole group is signalled.
    words = ("-local /mnt/share all -w & t=$!; " + WAIT_FOR.format(prog="nandwrite") +
             "python3 -c \"import os, signal; os.killpg($t, signal.SIGTERM)\"; wait $t; echo status=$?")
    r = run_after(device, share, "", words, tool=f"setsid {UPDATE}", delay={"nandwrite": 3})
    assert not r.reboot, r.text
    assert "status=255\n" in r.text, r.text
    assert "update stopped by signal 15, not finished!\n" in r.text
    assert r.file("/tmp/update_rate.log") == b"101"
    assert len(r.calls_of("nandwrite")) == 1
    assert_writers_finished(r)
    assert_written(device, {"uImage": images["uImage"]})
    assert_untouched(device, "program", "activex")


# ------------------------------------------------------- one run at a time

# A device nandwrite that shows what it inherited and leaves a child behind
# that outlives the run, as a careless program would.
LEAVING_WRITER = b"""#!/bin/sh
ls -l /proc/$$/fd/ >>/tmp/writer-fds 2>&1
tr '\\0' '\\n' </proc/$$/environ >>/tmp/writer-env
if [ ! -e /tmp/left-behind ]; then
    : >/tmp/left-behind
    sleep 20 </dev/null >/dev/null 2>&1 &
fi
exec /usr/sbin/nandwrite.real "$@"
"""


def test_child_left_behind_holds_no_lock(device, share):
    (share / "nandwrite").write_bytes(LEAVING_WRITER)
    images = plan_package(share, MAIN)
    words = ("-local /mnt/share all -w; echo first=$?; pgrep -x sleep >/dev/null && echo child-alive; "
             f"{UPDATE} -local /mnt/share all -w; echo second=$?")
    r = run_after(device, share, SWAP_NANDWRITE, words, collect=("/tmp/writer-fds", "/tmp/writer-env",
                                                                 "/tmp/update_rate.log"))
    assert "first=0\nchild-alive\n" in r.text, r.text
    assert "Update is running" not in r.text
    assert "second=0\n" in r.text
    assert r.file("/tmp/update_rate.log") == b"100"
    assert_written(device, images)
    assert b"update.lock" not in r.file("/tmp/writer-fds")
    assert b"UPDATE_RUN_LOCK" not in r.file("/tmp/writer-env")
    assert len(r.calls_of("nandwrite")) == 6


# The lock is root's (only root can put a directory at its name in /run);
# the copy of the tool fails in a /tmp without room for it.
@pytest.mark.parametrize("blocker,message", [
    ("mkdir /run/update.lock", "Update lock /run/update.lock cannot be taken: Is a directory. Update refused.\n"),
    ("mount -o remount,size=256k /tmp", "update cannot run from WORK/memupdate, nothing was changed.\n"),
], ids=["lock_cannot_be_opened", "self_copy_fails"])
def test_run_that_cannot_start_safely_changes_nothing(device, share, blocker, message):
    plan_package(share, MAIN)
    r = run_after(device, share, f"{blocker} && ", "-local /mnt/share all -w; echo status=$?")
    assert message in work(r.text), r.text
    assert "status=255\n" in r.text
    assert not r.reboot
    assert r.calls_of("nandwrite") == [] and "flash_eraseall" not in r.text
    assert r.file("/tmp/update_rate.log") is None
    assert r.file("/var/runtime/log/update_record.log") is None
    assert_untouched(device, *MAIN)


# ------------------------------------------------ a boot loader written wrong

# A boot loader writer that puts one wrong byte into its first write and
# still ends with 0, as a marginal block would.
MBOOT_WRONG_ONCE = b"""#!/bin/sh
skip=0 size=0 input=
while [ $# -gt 0 ]; do
    case "$1" in -g) skip=$2 ;; -l) size=$2 ;; -m) input=$2 ;; esac
    shift 2
done
tail -c +$((skip + 1)) "$input" | head -c "$size" >/tmp/mboot.img
if [ ! -e /tmp/mboot-corrupted ]; then
    : >/tmp/mboot-corrupted
    printf 'X' | dd of=/tmp/mboot.img bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
fi
exec /usr/sbin/nandwrite.real -p /dev/mtd1 -g 0 -l "$size" -m /tmp/mboot.img
"""


def test_boot_loader_written_wrong_is_written_again(device, share):
    (share / "mboot").write_bytes(MBOOT_WRONG_ONCE)
    images = plan_package(share, ["uboot"])
    swap = ("cp /usr/sbin/nandwrite /usr/sbin/nandwrite.real && cp /mnt/share/mboot /usr/sbin/nandwrite_mboot && "
            "chmod 755 /usr/sbin/nandwrite_mboot && ")
    r = run_after(device, share, swap, "-local /mnt/share u-boot -w", rootfs="none")
    assert r.status == 0 and not r.reboot, r.text
    assert r.file("/tmp/update_rate.log") == b"100"
    size = len(images["uboot"])
    assert f"NAND flash read back differs from the image at byte {size // 2}.\n" in r.text, r.text
    assert "NAND flash write failed[0].\n" in r.text
    assert work(r.text).count("WORK/busybox flash_eraseall /dev/mtd1\n") == 2  # erased again before the retry
    assert_written(device, images)
