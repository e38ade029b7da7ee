"""A package whose update tool this device cannot run (built for another
machine, or this machine's tool cut short): `-check` and the update refuse
it before the device's application is stopped or anything is written, with
one log line naming both machines, 101 in the progress file and exit status
249; no reboot. On the amd64 device the foreign packaged tool is an ARM one,
on the ARM device an x86 one."""

import os

import pytest

from support import (ARCH, HOST_BUILD, REPO, ROAD_SIZES as SIZES, UPDATE, fwpack_package, image, images,
                     road_state as common)

ARMHF_TOOL = REPO / "build-armhf" / "update"
ARMHF = "armhf (ELF 32-bit LSB, ARM, hard-float)"
AMD64 = "amd64 (ELF 64-bit LSB, x86-64)"


def foreign_tool(tmp_path):
    """The real tool of the other machine; on the amd64 device without an
    armhf build, the ELF header of one (what the check and the kernel read)."""
    if ARCH != "amd64":
        return HOST_BUILD / "update", AMD64
    if ARMHF_TOOL.exists():
        return ARMHF_TOOL, ARMHF
    head = bytearray(52)
    head[0:7] = b"\x7fELF\x01\x01\x01"
    head[16:20] = (2).to_bytes(2, "little") + (40).to_bytes(2, "little")
    head[36:40] = (0x05000400).to_bytes(4, "little")
    path = tmp_path / "update-armhf"
    path.write_bytes(bytes(head) + bytes(8192))
    return path, ARMHF


def package(dest, tool):
    fwpack_package(dest, images(SIZES), tool=tool, env=dict(os.environ, FWPACK_ANY_TOOL="1"))


@pytest.mark.armhf
@pytest.mark.parametrize("mode", ["-check", "update"])
def test_foreign_packaged_tool_is_refused_before_anything_stops(device, tmp_path, mode):
    tool, tool_text = foreign_tool(tmp_path)
    own_text = AMD64 if ARCH == "amd64" else ARMHF
    share = device.share()
    package(share, tool)
    words = "all -check" if mode == "-check" else "all"
    r = device.run(f"{UPDATE} -local /mnt/share {words}; s=$?; echo apps=$(pidof daemon core | wc -w); exit $s",
                   share=share, collect=["/var/log/update.log", "/tmp/update_rate.log"], **common())
    assert r.status == 249, r.text
    line = f"packaged update tool is {tool_text}, this device runs {own_text}: not run\n"
    assert line in r.text, r.text
    assert "apps=2" in r.text, r.text
    assert not r.reboot, r.text
    assert "Launch update cmd" not in r.text and "reboot" not in r.text.lower(), r.text
    assert not r.calls_of("nandwrite") and not r.calls_of("flash_eraseall"), [c.prog for c in r.calls]
    for kind, dev in (("uImage", "mtd4"), ("program", "mtd5")):
        assert device.read_mtd(dev, length=SIZES[kind]) != image(kind, SIZES[kind]), kind
    if mode == "update":
        assert r.file("/tmp/update_rate.log") == b"101"


def segments_end(elf):
    """Where the loadable segments of an executable end in its file."""
    wide, order = elf[4] == 2, "big" if elf[5] == 2 else "little"
    word = 8 if wide else 4
    field = lambda at, n: int.from_bytes(elf[at:at + n], order)
    phoff, phentsize, phnum = field(28 + 4 * wide, word), field(42 + 12 * wide, 2), field(44 + 12 * wide, 2)
    ends = []
    for i in range(phnum):
        at = phoff + i * phentsize
        if field(at, 4) == 1:  # PT_LOAD
            ends.append(field(at + (8 if wide else 4), word) + field(at + (32 if wide else 16), word))
    return max(ends)


@pytest.mark.armhf
@pytest.mark.parametrize("cut", ["header", "half"])
def test_cut_packaged_tool_is_refused_before_anything_stops(device, tmp_path, cut):
    """This device's own tool, but only its first bytes: the machine is
    right, the executable is not whole."""
    whole = UPDATE.read_bytes()
    end = (64 if whole[4] == 2 else 52) if cut == "header" else segments_end(whole) // 2
    tool = tmp_path / "update-cut"
    tool.write_bytes(whole[:end])
    own_text = AMD64 if ARCH == "amd64" else ARMHF
    share = device.share()
    package(share, tool)
    r = device.run(f"{UPDATE} -local /mnt/share all; s=$?; echo apps=$(pidof daemon core | wc -w); exit $s",
                   share=share, collect=["/var/log/update.log", "/tmp/update_rate.log"], **common())
    assert r.status == 249, r.text
    line = next((l for l in r.text.splitlines() if l.startswith("packaged update tool is ")), "")
    assert line.startswith("packaged update tool is not a whole executable (its "), r.text
    assert line.endswith(f"), this device runs {own_text}: not run"), r.text
    assert ("program headers end at byte" if cut == "header" else "segments end at byte") in line, line
    assert "apps=2" in r.text, r.text
    assert not r.reboot, r.text
    assert "Launch update cmd" not in r.text, r.text
    assert not r.calls_of("nandwrite") and not r.calls_of("flash_eraseall"), [c.prog for c in r.calls]
    assert r.file("/tmp/update_rate.log") == b"101"
