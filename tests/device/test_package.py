"""Package checks on the test device: the installed version sources behind
`update -v` / `update -i`, and the package location checks on memory-backed
and disk file systems (through `fwpack locate`, which runs the tool's own
checks)."""

import re

import pytest

from support import FWPACK, UPDATE
from testdevice import machine

VERSION_FILE = "PUB:R0116P00 extra\nINN:KXLPM512T204C07-X\nBUILD:2024-01-15 10:20:30\nOTHER:ignored\n"


@pytest.fixture(scope="module")
def device():
    for binary in (UPDATE, FWPACK):
        if not binary.exists():
            pytest.fail(f"{binary} is not built (set UPDATE_BUILD_DIR)")
    with machine.Machine() as m:
        yield m


def run(device, argv, **kw):
    r = device.scenario(argv, apps=False, timeout=120, **kw)
    assert not r.timeout
    return r


@pytest.mark.armhf
def test_version_display_reads_the_installed_sources(device):
    r = run(device, ["sh", "-c", f"{UPDATE} -v; echo status $?; {UPDATE} -i; test -e /tmp/memupdate && echo copied"],
            version=VERSION_FILE, board_type="DVR-ABC", uboot_rev="U-Boot 58")
    assert r.text == ("Current version: R0116P00\n"
                      "Inerversion: KXLPM512T204C07-X\n"
                      "Board type: DVR-ABC\n"
                      "Uboot version: U-Boot 58\n"
                      "Build date: 2024-01-15 10:20:30\n"
                      "status 0\n"
                      "Inerversion: KXLPM512T204C07-X\n")


def test_version_display_without_version_file_shows_unknown(device):
    r = run(device, [str(UPDATE), "-v"], version=None, board_type="DVR-ABC", uboot_rev="U-Boot 58")
    assert r.status == 0
    assert r.text == ("open version file error\n"
                      "Current version: Unknown\n"
                      "Inerversion: Unknown\n"
                      "Board type: DVR-ABC\n"
                      "Uboot version: U-Boot 58\n"
                      "Build date:  \n")


@pytest.mark.parametrize("text,shown", [
    ("ABC\n", "ABC"),
    ("ABC", "ABC"),        # only a newline is dropped, never a character of the name
    ("\n", ""),            # an empty first line is a value, not "Unknown"
    ("FIRST\nSECOND\n", "FIRST"),
])
def test_board_type_first_line(device, text, shown):
    # The board file is replaced inside the scenario to control its last byte.
    r = run(device, ["sh", "-c", f"printf '%s' \"$1\" >/proc/board_type && {UPDATE} -v", "sh", text],
            version=VERSION_FILE)
    assert f"Board type: {shown}\n" in r.text


def test_location_checks_by_file_system(device):
    share = device.new_share()
    (share / "Program.bin").write_bytes(b"\0" * 4096)
    script = f"""
        mkdir -p /mnt/ram /tmp/pk /var/pk && mount -t ramfs ramfs /mnt/ram
        for d in /tmp /tmp/pk /mnt/ram /var/pk; do : >"$d/Program.bin"; done
        {FWPACK} locate /tmp/Program.bin /tmp/pk/Program.bin /mnt/ram/Program.bin \\
            /mnt/share/Program.bin /var/pk/Program.bin /tmp/gone/Program.bin
    """
    r = run(device, ["sh", "-c", script], share=share)
    assert r.status == 0, r.stderr
    lines = r.text.splitlines()
    summary = {m.group(1): m.group(2, 3, 4) for m in
               (re.match(r"(\S+): memory fs (\d), relocate (\d), directory (.*)$", line) for line in lines) if m}
    assert summary == {
        "/tmp/Program.bin": ("1", "0", "/tmp/"),
        "/tmp/pk/Program.bin": ("1", "0", "/tmp/pk/"),
        "/mnt/ram/Program.bin": ("1", "0", "/mnt/ram/"),
        "/mnt/share/Program.bin": ("0", "1", "/mnt/share/"),
        "/var/pk/Program.bin": ("0", "1", "/var/pk/"),
        "/tmp/gone/Program.bin": ("0", "1", "/tmp/gone/"),
    }
    # A disk file system is named by its type number in hexadecimal (the shared
    # directory reports the host's file system, /var the root overlay's).
    for path in ("/mnt/share/Program.bin", "/var/pk/Program.bin"):
        assert re.search(f"update file {path} in fs 0x[0-9a-f]+ \\(neither 0x1021994 nor 0x858458f6\\)\\.\n",
                         r.text), path
    assert "update check fs of file /tmp/gone/Program.bin error No such file or directory.\n" in r.text
    # /tmp/Program.bin needs no relocation without looking at its file system.
    assert r.text.count("/tmp/Program.bin in fs") == 0
