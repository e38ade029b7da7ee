"""OEM archive, manufacturing info and language step on the test device.

The steps run in-process through tests/device/drivers (custom_device_driver
custom ARCHIVE / language) with the device's busybox unzip and tar, its
/proc/nvram, and its loadtools and flash_tool, whose records show what
reached the device.
"""

import io
import tarfile
import zipfile

import pytest

from support import DRIVERS, zip_archive

DRIVER = DRIVERS / "custom_device_driver"


# What the customization steps leave under /tmp. Only these are copied back:
# the scenario's /tmp also shows a work tree that lies under the host's /tmp.
TMP_FILES = ["/tmp/oem", "/tmp/manuinfo.txt", "/tmp/res.zip", "/tmp/bootlogo_non.gz",
             "/tmp/res_compress.tar.gz", "/tmp/cfginfo.txt"]


def make_zip(members):
    """members: [(name, bytes)] or [(ZipInfo, bytes)]."""
    return zip_archive(members, zipfile.ZIP_DEFLATED)


def apply_custom(dev, archive, then="", **state):
    cmd = f"{DRIVER} custom /tmp/custom.zip{'; ' + then if then else ''}"
    return dev.scenario(["sh", "-c", cmd], files={"/tmp/custom.zip": archive},
                        collect=["/var/log/update.log"] + TMP_FILES, **state)


def calls(r):
    return [(c.prog, c.argv, c.status) for c in r.calls]


MANUINFO = (b"VENDOR:Acme\r\nDEVICE_SERIAL_NUMBER:PKG-0001\r\nMAC_ADDRESS:AA:AA:AA:AA:AA:AA\r\n"
            b"MAC_ADDRESS_2:BB:BB\r\nMODEL:N4\r\n")


def test_archive_with_only_manufacturing_info(dev):
    r = apply_custom(dev, make_zip([("oem/manuinfo.txt", MANUINFO)]))
    assert "custom=0" in r.text
    assert calls(r) == [("loadtools", ["/tmp/oem/manuinfoTmp.txt", "ManuInfo"], 0)]
    # Identity lines carry the unit's own /proc/nvram lines.
    assert r.calls[0].files["manuinfoTmp.txt"] == (
        b"VENDOR:Acme\r\nDEVICE_SERIAL_NUMBER=TD0000000001\nMAC_ADDRESS=00:11:22:33:44:55\n"
        b"MAC_ADDRESS=00:11:22:33:44:55\nMODEL:N4\r\n")


def test_identity_missing_from_nvram_keeps_the_archive_line(dev):
    r = apply_custom(dev, make_zip([("oem/manuinfo.txt", MANUINFO)]),
                     nvram="DEVICE_SERIAL_NUMBER=TD0000000009\n")
    assert r.calls[0].files["manuinfoTmp.txt"] == (
        b"VENDOR:Acme\r\nDEVICE_SERIAL_NUMBER=TD0000000009\nMAC_ADDRESS:AA:AA:AA:AA:AA:AA\r\n"
        b"MAC_ADDRESS_2:BB:BB\r\nMODEL:N4\r\n")


def test_failing_manufacturing_info_with_a_good_bundle_returns_0(dev):
    bundle = make_zip([("strings/en.txt", b"hello")])
    r = apply_custom(dev, make_zip([("oem/manuinfo.txt", MANUINFO), ("oem/res.zip", bundle)]),
                     fail={"loadtools": "1 4"})
    assert "custom=0" in r.text
    assert calls(r) == [("loadtools", ["/tmp/oem/manuinfoTmp.txt", "ManuInfo"], 4),
                        ("flash_tool", ["w", "/tmp/res_compress.tar.gz"], 0)]
    with tarfile.open(fileobj=io.BytesIO(r.calls[1].files["res_compress.tar.gz"]), mode="r:gz") as t:
        assert t.getnames() == ["res.zip"]
        assert t.extractfile("res.zip").read() == bundle
    assert b"UPDATE_LoadManuInfo failed.\n" in r.file("/var/log/update.log")


def test_every_known_member_in_order(dev):
    r = apply_custom(dev, make_zip([("oem/manuinfo.txt", b"VENDOR:Acme\n"),
                                    ("oem/cfginfo.txt", b"@@\r\nX:1\r\n$$\r\n"),
                                    ("oem/bootlogo_non.gz", b"\x1f\x8blogo"),
                                    ("oem/res.zip", b"PK bundle"),
                                    ("oem/readme.txt", b"ignored")]))
    assert "custom=0" in r.text
    assert calls(r) == [("loadtools", ["/tmp/oem/manuinfoTmp.txt", "ManuInfo"], 0),
                        ("loadtools", ["/tmp/oem/cfginfo.txt", "CfgInfo"], 0),
                        ("flash_tool", ["w", "/tmp/bootlogo_non.gz"], 0),
                        ("flash_tool", ["w", "/tmp/res_compress.tar.gz"], 0)]
    assert r.calls[1].files["cfginfo.txt"] == b"@@\r\nX:1\r\n$$\r\n"
    assert r.calls[2].files["bootlogo_non.gz"] == b"\x1f\x8blogo"
    assert r.file("/tmp/oem/bootlogo_non.gz") is None      # moved to /tmp
    assert r.file("/tmp/oem/res.zip") == b"PK bundle"      # handed over packed, not unpacked


def test_members_not_under_oem_are_not_handled(dev):
    r = apply_custom(dev, make_zip([("manuinfo.txt", MANUINFO), ("res.zip", b"PK")]))
    assert "custom=0" in r.text
    assert calls(r) == []
    assert r.file("/tmp/manuinfo.txt") == MANUINFO


def symlink_member(name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = 0o120777 << 16
    return info, target


@pytest.mark.parametrize("bad", [
    ("oem/../../escaped.txt", b"x"),
    ("/escaped.txt", b"x"),
    symlink_member("oem/link", b"/"),
])
def test_member_outside_the_unpack_directory_stops_the_archive(dev, bad):
    r = apply_custom(dev, make_zip([("oem/manuinfo.txt", MANUINFO), bad]),
                     then="ls /escaped.txt 2>/dev/null; ls /tmp/oem 2>/dev/null; true")
    assert "custom=-1" in r.text
    assert "escaped" not in r.text.replace("custom=-1", "")
    assert calls(r) == []
    assert r.file("/tmp/oem/manuinfo.txt") is None
    assert b"tar file /tmp/custom.zip failed.\n" in r.file("/var/log/update.log")


DEVCAP = """<?xml version="1.0" encoding="UTF-8"?>
<DevCap>
  <Custom><ACustomCfg Vendor="x" SupportLanguage="{support}"/></Custom>
  <Ui><CurLanguage>{current}</CurLanguage></Ui>
</DevCap>
"""


@pytest.mark.parametrize("support,current,lines", [
    ("3,0,0,0", "1", [b"@@", b"E_CONFIG_VER:1.00", b"DEFAULT_LANGUAGE:EN", b"SUPPORT_LANGUAGE:3,0,0,0", b"$$"]),
    ("4294967295,1", "0", [b"@@", b"E_CONFIG_VER:1.00", b"DEFAULT_LANGUAGE:ZH",
                           b"SUPPORT_LANGUAGE:ffffffff,1,0,0", b"$$"]),
    ("0,256", "40", [b"@@", b"E_CONFIG_VER:1.00", b"SUPPORT_LANGUAGE:0,100,0,0", b"$$"]),
])
def test_language_reaches_the_configuration_loader(dev, support, current, lines):
    r = dev.scenario(["sh", "-c", f"{DRIVER} language"],
                     files={"/var/devcap/devcap.xml": DEVCAP.format(support=support, current=current)},
                     collect=["/tmp/cfginfo.txt"])
    assert r.status == 0
    assert calls(r) == [("loadtools", ["/tmp/cfginfo.txt", "CfgInfo"], 0)]
    assert r.calls[0].files["cfginfo.txt"] == b"".join(line + b"\r\n" for line in lines)
    assert r.file("/tmp/cfginfo.txt") is None  # removed after loading


def test_unsupported_current_language_loads_nothing(dev):
    r = dev.scenario(["sh", "-c", f"{DRIVER} language"],
                     files={"/var/devcap/devcap.xml": DEVCAP.format(support="3", current="2")})
    assert "Default language(2) is not in support language(3/0/0/0).\n" in r.text
    assert calls(r) == []
