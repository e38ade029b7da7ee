"""Signed packages on the test device: with a maker's public key in
/etc/update/keys/ only a package signed by that key is written or has its
update tool run; without a key every package installs as before."""

import subprocess
import zlib

import pytest

from support import (FLASH_PROGS, FWPACK, PARTITION, SIGNED_SIZES as SIZES, UPDATE,
                     assert_signed_written as assert_written, fwpack_package, image, signed_package as package, signed_state as common, trace_tool, work)

DEVS = {kind: PARTITION[kind] for kind in SIZES}
SIGN_BLOCK = slice(1920, 2048)


def assert_refused(device, r, reason, status=250, progress=(b"101",)):
    """Refused for reason (the start of it), with nothing written or run."""
    prefix = "signature check: /mnt/share/Program.bin "
    line = next((l for l in r.text.splitlines() if l.startswith(prefix)), "")
    assert line.startswith(prefix + reason) and line.endswith(", refused."), r.text
    assert r.status == status, r.text
    assert [c.prog for c in r.calls if c.prog in FLASH_PROGS] == [], "nothing erased or written"
    for dev in DEVS.values():
        assert set(device.read_mtd(dev, length=4096)) == {0xFF}, dev
    assert r.file("/tmp/tool-ran") is None, "the packaged tool never ran"
    assert r.file("/tmp/busybox") is None, "no tool was extracted"
    assert r.file("/tmp/update_rate.log") in progress
    assert "Launch update cmd" not in r.text


def test_signed_package_installs_through_its_own_tool(device, keys):
    share = device.share()
    package(share, sign=keys / "maker.key")
    r = device.run(f"{UPDATE} -local /mnt/share all -w", share=share, **common(keys, True))
    assert r.status == 0, r.text
    assert_written(device)
    assert "Launch update cmd" in r.text and "update all success!\n" in r.text
    log = (r.file("/var/log/update.log") or b"").decode()
    fingerprint = subprocess.run(["sh", "-c", f"openssl pkey -pubin -in {keys / 'maker.pem'} -outform DER"
                                  " | sha256sum | cut -c1-16"], capture_output=True, text=True).stdout.strip()
    # Both the first tool and the relaunched one checked it.
    assert log.count(f"signed by trusted key {fingerprint}.\n") == 2, log
    assert "signature check" not in r.stdout.decode(), "a good signature adds nothing to the console"


@pytest.mark.parametrize("case", ["unsigned", "other key", "payload replaced"])
def test_package_without_the_makers_signature_is_refused(device, keys, case):
    share = device.share()
    tool = trace_tool(share)
    if case == "unsigned":
        package(share, tool=tool)
        reason = "carries no signature"
    elif case == "other key":
        package(share, tool=tool, sign=keys / "other.key")
        reason = "is signed by key "
    else:
        # A signed package's images swapped for others, with a right CRC and
        # the original signature block.
        good = package(share, tool=tool, sign=keys / "maker.key").read_bytes()
        bad = bytearray(package(share, tool=tool, salt=b"evil").read_bytes())
        bad[SIGN_BLOCK] = good[SIGN_BLOCK]
        (share / "Program.bin").write_bytes(bad)
        assert subprocess.run([str(FWPACK), "verify", str(share / "Program.bin")],
                              capture_output=True).returncode == 0, "the CRC alone passes it"
        reason = "does not match its signature by key "
    r = device.run(f"{UPDATE} -local /mnt/share all -w", share=share, **common(keys, True))
    # Refused before anything was stopped: no reboot (a program that retries
    # would otherwise reboot the device each time).
    assert_refused(device, r, reason, status=250)
    assert "err:-6!\n" in r.text and "load or update failed!err:-6\n" in r.text
    assert "System reboot soon" not in r.text and not r.reboot


def test_check_reports_the_refusal_without_rebooting(device, keys):
    share = device.share()
    package(share, tool=trace_tool(share))
    r = device.run(f"{UPDATE} -local /mnt/share all -check", share=share, **common(keys, True))
    # -check removes the temporary files, the progress file among them.
    assert_refused(device, r, "carries no signature", progress=(b"101", None))
    assert "load or update failed!err:-6\n" in r.text
    assert not r.reboot


@pytest.mark.parametrize("signed", [False, True])
def test_handover_runs_only_a_signed_packages_tool(device, keys, signed):
    share = device.share()
    package(share, tool=trace_tool(share), sign=keys / "maker.key" if signed else None)
    r = device.run(f"{UPDATE} -local /mnt/share all -w -newopt", share=share, **common(keys, True))
    if signed:
        assert r.status == 0, r.text
        # The packaged tool is run on the verified copy, not on the share.
        assert work(r.file("/tmp/tool-ran").decode()) == "update -local WORK/ all -w -newopt -loop\n"
    else:
        assert r.status == 250, r.text
        assert "signature check: /mnt/share/Program.bin carries no signature, refused.\n" in r.text
        assert r.file("/tmp/tool-ran") is None
        assert r.file("/tmp/busybox") is None
        assert r.file("/tmp/update_rate.log") == b"101"


@pytest.mark.parametrize("signed", [False, True])
def test_without_a_key_every_package_installs_as_before(device, keys, signed):
    share = device.share()
    package(share, sign=keys / "maker.key" if signed else None)
    r = device.run(f"{UPDATE} -local /mnt/share all -w", share=share, **common(keys, False))
    assert r.status == 0, r.text
    assert_written(device)
    assert "update all success!\n" in r.text
    assert "signature" not in (r.file("/var/log/update.log") or b"").decode()


@pytest.mark.parametrize("trusted,signed,refreshed", [
    (True, False, False),   # refused before the boot environment is touched
    (True, True, True),
    (False, False, True),   # no key: as before
])
def test_boot_environment_waits_for_the_signature(device, keys, trusted, signed, refreshed):
    # An old-generation image for a boot loader of this family: the refresh
    # rewrites the environment CRCs right before the boot loader is written.
    share = device.share()
    # The package carries the boot loader that the check is asked about.
    fwpack_package(share, {"uboot": image("uboot", 0x20000)}, pub="R0121P20",
                   sign=keys / "maker.key" if signed else None)
    env0 = image("env", 0x80000)
    state = common(keys, trusted, version="PUB:R0121P10\nINN:KXLPM512T204C07-OLD\n",
                   uboot_rev="U-Boot 2010.06 V158")
    state["files"]["/tmp/env.bin"] = env0
    r = device.run("dd if=/tmp/env.bin of=/dev/mtd2 bs=2048 2>/dev/null && "
                   "dd if=/tmp/env.bin of=/dev/mtd7 bs=2048 2>/dev/null && "
                   f"{UPDATE} -local /mnt/share uboot -w", share=share, **state)
    env = device.read_mtd("mtd2", length=len(env0))
    if refreshed:
        assert r.status == 0, r.text
        assert "success to update envcrc bakenvcrc." in r.text
        # Its CRC word now matches the area (the original's did not).
        assert env != env0 and int.from_bytes(env[:4], "little") == zlib.crc32(env[4:len(env0)])
    else:
        assert_refused(device, r, "carries no signature", status=250)
        assert not r.reboot
        assert "envcrc" not in r.text
        assert env == env0
