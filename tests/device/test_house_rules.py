"""The three house rules against a hostile package, an odd device program or
a second caller, on the test device with the flash read back afterwards:
nothing is erased before every pass is known to be possible, no write, check
or success is reported that did not happen, and the device is never rebooted
while anything writes flash.

Each scenario puts old images into the partitions first, so that an
untouched partition shows by keeping its bytes."""

import io
import subprocess
import zipfile

import pytest

from test_update_run import image
from test_write_plan import BOARD, FWPACK, UPDATE, assert_untouched, assert_written, log_text, prefill, run

BLOCK = 0x20000
UBOOT_PART = 0xC0000  # /dev/mtd1 of board 0
ENV = image("env", 0x80000)
# An old-generation boot environment on a boot loader of the family that
# needs its CRCs rewritten for the new image.
REFRESH_STATE = dict(version="PUB:R0121P10\nINN:KXLPM512T204C07-OLD\n", uboot_rev="U-Boot 2010.06 V158")
FILL_ENV = ("dd if=/mnt/share/env.bin of=/dev/mtd2 bs=2048 2>/dev/null && "
            "dd if=/mnt/share/env.bin of=/dev/mtd7 bs=2048 2>/dev/null && ")

SIZES = {"uImage": 192 * 1024 + 0x41, "program": 320 * 1024, "activex": 64 * 1024 + 4096, "uboot": 128 * 1024}
MAIN = ("uImage", "program", "activex")


def package(dest, kinds, *, tool=None, sizes=None, pub="R0116P02", extra=()):
    """A package of the given kinds; tool: a path for the packaged update
    tool. Returns the images by kind."""
    args = [str(FWPACK), "create", "-o", str(dest / "Program.bin"), "--board", "0",
            "--inner", "KXLPM512T204C07-NEW", "--pub", pub, "--compat", BOARD]
    images = {}
    for kind in kinds:
        data = image(kind, (sizes or {}).get(kind, SIZES.get(kind, 4096)))
        (dest / f"{kind}.img").write_bytes(data)
        args += ["--image", f"{kind}={dest / (kind + '.img')}"]
        images[kind] = data
    if tool:
        args += ["--image", f"update={tool}"]
    subprocess.run(args + list(extra), check=True, capture_output=True)
    return images


def assert_failed_run(r, *, progress=b"101"):
    """A failed update: no success line, the failure reboots (which ends the
    scenario), the progress file says 101, no update record."""
    assert r.reboot, r.text
    assert "success" not in r.text.replace("success to update envcrc", "")
    assert r.file("/tmp/update_rate.log") == progress
    assert r.file("/var/runtime/log/update_record.log") is None


def assert_succeeded(r):
    assert r.status == 0 and not r.reboot, r.text
    assert r.file("/tmp/update_rate.log") == b"100"
    assert (r.file("/var/runtime/log/update_record.log") or b"").startswith(b"Previous Verion: ")


def no_erase(r):
    return "flash_eraseall" not in r.text and r.calls_of("nandwrite") == [] and r.calls_of("nandwrite_mboot") == []


@pytest.fixture
def share(device):
    return device.share()


# ---------------------------------------------- every pass checked first

@pytest.mark.parametrize("tool", [False, True], ids=["writing_road", "relaunch_road"])
@pytest.mark.parametrize("fault", ["missing", "one_byte_too_big"])
def test_refused_boot_loader_pass_is_known_before_any_erase(device, share, tool, fault):
    kinds = MAIN if fault == "missing" else MAIN + ("uboot",)
    package(share, kinds, tool=UPDATE if tool else None, sizes={"uboot": UBOOT_PART + 1})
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


def run_after(device, share, prefix, words, **state):
    """run(), with shell commands between the old images and the tool."""
    (share / "env.bin").write_bytes(ENV)
    state.setdefault("board_type", BOARD)
    state.setdefault("timeout", 300)
    state.setdefault("collect", ("/var/log/update.log", "/tmp/update_rate.log",
                                 "/var/runtime/log/update_record.log"))
    state.setdefault("files", {})
    state["files"].setdefault("/var/runtime/log/.keep", b"")
    r = device.run(prefill(share) + prefix + f"{UPDATE} {words}", share=share, **state)
    assert not r.timeout, r.text
    return r


def env_state(device):
    """"kept", "refreshed" (only the CRC words changed) or "damaged"."""
    states = []
    for dev in ("mtd2", "mtd7"):
        env = device.read_mtd(dev, length=len(ENV))
        if env == ENV:
            states.append("kept")
        elif env[4:] == ENV[4:] or env[4:0x20000] == ENV[4:0x20000]:
            states.append("refreshed")
        else:
            states.append("damaged")
    return states


@pytest.mark.parametrize("case", ["check", "refused_pass", "written"])
def test_boot_environment_is_refreshed_only_right_before_the_boot_loader(device, share, case):
    sizes = {"uboot": UBOOT_PART + 1 if case == "refused_pass" else 128 * 1024}
    images = package(share, MAIN + ("uboot",), sizes=sizes, pub="R0121P20")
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
    package(share, [], tool=UPDATE if tool else None)
    r = run(device, share, "-local /mnt/share all -w")
    assert "write plan check failed, All.bin: the package holds no image for any row of the pass\n" in r.text, r.text
    assert_failed_run(r)
    assert no_erase(r)
    assert "Launch update cmd" not in r.text
    assert_untouched(device, *MAIN)


def test_packaged_tool_that_writes_nothing_is_no_success(device, share):
    # An executable that ends with status 0 at once, as a broken or hostile
    # packaged tool would.
    package(share, MAIN, tool="/bin/true")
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
    package(share, MAIN, extra=fault)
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
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("oem/manuinfo.txt", "VENDOR:Acme\r\n")
        z.writestr("oem/bootlogo_non.gz", b"\x1f\x8blogo")
        z.writestr("oem/res.zip", b"PK bundle")
    return buf.getvalue()


@pytest.mark.parametrize("fail,words,fails", [
    ("flash_tool", "all", True),
    ("loadtools", "all", True),
    ("flash_tool", "uImage", False),  # a request without the OEM kind: only logged
], ids=["store_program_under_all", "loader_under_all", "store_program_without_oem"])
def test_failed_customization_under_the_oem_kind_fails_the_update(device, share, fail, words, fails):
    (share / "oem.zip").write_bytes(oem_archive())
    images = package(share, MAIN, extra=["--image", f"oem={share / 'oem.zip'}"])
    r = run(device, share, f"-local /mnt/share {words} -w", fail={fail: "1"})
    assert "load custom failed.\n" in log_text(r)
    # The later steps of the archive still run: both files reach flash_tool.
    assert [c.argv for c in r.calls_of("flash_tool")] == [["w", "/tmp/bootlogo_non.gz"],
                                                          ["w", "/tmp/res_compress.tar.gz"]]
    written = images if words == "all" else {"uImage": images["uImage"]}
    assert_written(device, written)
    if fails:
        assert "update All.bin failed! ulRet=1\n" in r.text, r.text
        assert_failed_run(r)
    else:
        assert r.status == 0 and not r.reboot, r.text
        assert r.file("/tmp/update_rate.log") == b"100"
