"""The update run end to end on the test device: packages made by fwpack,
installed by the real tool from a local directory, with the flash read back.

Roads: the writing road (a package without its own tool), the relaunch road
(the package carries the tool, which is run on the same package with -loop),
verification only, the gate's refusals, forced updates, several passes, the
reboot decisions and the exit statuses."""

import re

import pytest

from support import (BOARD, INSTALLED_BUILT as INSTALLED, NEWER, UPDATE, assert_erased, assert_written,
                     make_package, run_on_board, work)

OLDER = "R0115P09"


def run_update(device, share, words, **state):
    state.setdefault("version", INSTALLED)
    return run_on_board(device, share, [str(UPDATE)] + words.split(), **state)


def assert_outcome(r, code, reboot):
    """A failed run reboots the device unless it only checks; the exit status
    is seen only when the device stays up (the reboot ends the scenario)."""
    assert r.reboot == reboot, r.text
    if code != 0:
        assert f"err:{code}!\n" in r.text
    if not reboot:
        assert r.status == code & 0xFF, r.text


@pytest.mark.armhf
def test_writing_road_without_packaged_tool(device, share):
    images = make_package(share)
    r = run_update(device, share, "-local /mnt/share all -w")
    assert r.status == 0, r.text
    assert not r.reboot
    assert_written(device, images)
    assert_erased(device, "uboot")
    assert r.file("/tmp/update_rate.log") == b"100"
    out = r.text
    for line in ["update uImage......\n", "update program......\n", "update web oem activex & logo......\n",
                 "done!\n"]:
        assert line in out
    # A request without -loop reports no per-kind result of its own.
    assert "success!" not in out
    assert "Update success. System reboot now..." not in out
    record = r.file("/var/runtime/log/update_record.log").decode()
    assert record.startswith("Previous Verion: KXLPM512T204C07-OLD\nUpgraded Verion: KXLPM512T204C07-NEW\n")
    assert len(record.splitlines()) == 3


@pytest.mark.armhf
def test_relaunch_road_writes_through_the_packaged_tool(device, share):
    images = make_package(share, tool=True)
    r = run_update(device, share, "-local /mnt/share all -w")
    assert r.status == 0, r.text
    assert not r.reboot
    assert_written(device, images)
    out = work(r.text)
    # The package lies on a disk file system: it is copied into memory (the
    # run's private directory) first.
    assert "update relocate /mnt/share/Program.bin -> WORK/Program.bin\n" in out
    assert re.search(r"Launch update cmd \(chmod \+x WORK/busybox; WORK/busybox update -local 'WORK' "
                     r"'all' '-w' -loop\)\n", out), out
    # The relaunched tool reports for itself; the first one does not.
    assert out.count("update all success!\n") == 1
    assert "update uImage......\n" in out


def test_success_reboots_unless_wait(device, share):
    make_package(share)
    r = run_update(device, share, "-local /mnt/share all")
    assert_outcome(r, 0, reboot=True)
    assert r.text.endswith("Update success. System reboot now...")


# Refused before anything is stopped (a local package): no reboot.
@pytest.mark.parametrize("words,pub,compat,code,reboot,message", [
    ("-local /mnt/share all -w", OLDER, BOARD, -2, False,
     "Local version bigger than or equal as update version, not need update!\n"),
    ("-local /mnt/share all -w", "R0116P00", BOARD, -2, False,
     "Local version bigger than or equal as update version, not need update!\n"),
    ("-local /mnt/share all -w", NEWER, "OTHER-BOARD", -3, False, "Board type is not compatible.\n"),
    ("-local /mnt/share all -w -f", NEWER, "OTHER-BOARD", -3, False, "Board type is not compatible.\n"),
    ("-local /mnt/share all -w -c", OLDER, BOARD, -2, False, "load or update failed!err:-2\n"),
    ("-local /mnt/share all -w -c", NEWER, "OTHER-BOARD", -3, False, "load or update failed!err:-3\n"),
])
def test_gate_refusals(device, share, words, pub, compat, code, reboot, message):
    make_package(share, pub=pub, compat=compat)
    r = run_update(device, share, words)
    assert_outcome(r, code, reboot)
    assert message in r.text
    assert "check update valid failed.\n" in r.text
    assert r.file("/tmp/update_rate.log") in (b"101", None)
    assert_erased(device, "uImage")


def test_forced_update_of_an_older_package(device, share):
    images = make_package(share, pub=OLDER)
    r = run_update(device, share, "-local /mnt/share all -w -f")
    assert r.status == 0, r.text
    assert_written(device, images)


def test_check_only(device, share):
    make_package(share)
    good = run_update(device, share, "-local /mnt/share all -c")
    assert good.status == 0, good.text
    assert not good.reboot
    assert_erased(device, "uImage")

    make_package(share, extra=["--bad-crc"])
    bad = run_update(device, share, "-local /mnt/share all -c")
    assert bad.status == 252, bad.text
    assert not bad.reboot
    assert "update check crc failed.\n" in bad.text
    assert "load or update failed!err:-4\n" in bad.text


def test_payload_mismatch_stops_the_writing_road(device, share):
    make_package(share, extra=["--bad-crc"])
    r = run_update(device, share, "-local /mnt/share all -w")
    assert_outcome(r, -4, reboot=True)  # a failed update reboots even with -wait
    assert "update check crc failed.\n" in r.text
    assert "Update failed. System reboot soon...\n" in r.text
    assert_erased(device, "uImage")


def test_forced_relaunch_checks_the_packaged_tool(device, share):
    make_package(share, tool=True, extra=["--bad-crc"])
    r = run_update(device, share, "-local /mnt/share all -w -f")
    assert_outcome(r, -4, reboot=True)
    assert "update check crc failed.\n" in r.text
    assert "Launch update cmd" not in r.text
    assert_erased(device, "uImage")


def test_per_kind_passes_with_loop(device, share):
    images = make_package(share, kinds=("uImage", "program", "activex", "uboot"))
    r = run_update(device, share, "-local /mnt/share program u-boot -w -loop", stdin="y\r")
    assert r.status == 0, r.text
    assert_written(device, {k: images[k] for k in ("program", "uboot")})
    assert_erased(device, "uImage")
    assert "warning: it will be a risk to update u-boot!" in r.text
    assert "update program success!\nupdate uboot success!\n" in r.text


@pytest.mark.parametrize("answer", ["n\r", "Y\r", "\r", ""])
def test_boot_loader_not_confirmed(device, share, answer):
    make_package(share, kinds=("uImage", "program", "activex", "uboot"))
    r = run_update(device, share, "-local /mnt/share u-boot -w -loop", stdin=answer)
    assert_outcome(r, -1, reboot=True)
    assert "\r\nuser quit updating u-boot.bin!\n" in r.text
    assert_erased(device, "uboot")


def test_all_and_uboot_through_the_packaged_tool(device, share):
    images = make_package(share, tool=True, kinds=("uImage", "program", "activex", "uboot"))
    # The relaunched tool asks for the boot loader pass on the console.
    r = run_update(device, share, "-local /mnt/share all u-boot -w", stdin="yes\r")
    assert r.status == 0, r.text
    assert_written(device, images)
    assert "Launch update cmd (chmod +x WORK/busybox; WORK/busybox update -local 'WORK' 'uboot' '-w' -loop)" \
        in work(r.text)


def test_stale_link_is_replaced(device, share):
    images = make_package(share, tool=True)
    r = run_update(device, share, "-local /mnt/share all config -w",
                   files={"/tmp/lnAll.bin": b"left over from an interrupted run"})
    assert r.status == 0, r.text
    # Both passes found the package again after the relaunched tool removed it.
    assert r.text.count("Launch update cmd") == 2
    assert_written(device, images)


def test_handover_runs_the_packaged_tool(device, share):
    images = make_package(share, tool=True)
    r = run_update(device, share, "-local /mnt/share all -w -newopt")
    # The packaged tool does not know -newopt either: it refuses it itself.
    # It runs on the run's verified copy of the package, in the run's
    # private directory.
    assert "Launch update cmd (chmod +x WORK/busybox; WORK/busybox update -local 'WORK/' 'all' '-w' " \
           "'-newopt' -loop)" in work(r.text)
    assert r.status == 255
    assert_erased(device, "uImage")
    del images


def test_handover_refuses_a_package_without_tool(device, share):
    make_package(share)
    r = run_update(device, share, "-local /mnt/share all -w -newopt")
    assert r.status == 255
    assert "RelocateUpdate failed.\n" in r.text
    assert r.file("/tmp/update_rate.log") == b"101"
