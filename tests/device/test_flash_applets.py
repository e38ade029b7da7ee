"""The flashcp and flash_eraseall applets of the tool on the test device's
MTD flash: mtdram as a NOR chip (64 KiB erase blocks) and nandsim partitions
(2 KiB pages, 128 KiB erase blocks, bad blocks on request)."""

import hashlib

import pytest

from support import UPDATE as TOOL, image
from testdevice import machine as td

USAGE = b"Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"
NOR_SMALL = td.nand_flash(nor=(1024, 64))  # /dev/mtd0: 1 MiB mtdram, 64 KiB blocks
NOR_BLOCK = 0x10000
NAND_BLOCK = 0x20000
NAND_PAGE = 2048

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason=f"{TOOL} not built")


def run(device, script, **kw):
    return device.run(script, **kw)


def dump(path, length, skip=0):
    """Shell words that copy length bytes of a device from byte skip into
    /tmp/back, collected with the scenario."""
    return f"dd if={path} of=/tmp/back bs=4096 skip={skip // 4096} count={length // 4096} 2>/dev/null"


def flashcp_over_junk(device, junk, words, img):
    """Fills the start of the NOR chip with junk, then runs flashcp with words
    (img as /tmp/img); what the chip holds over junk's length after it is
    collected as /tmp/back. Status 9: the junk could not be written."""
    return run(device, f"{TOOL} flashcp /tmp/junk /dev/mtd0 >/dev/null || exit 9; "
                       f"{TOOL} flashcp {words}; rc=$?; {dump('/dev/mtd0', len(junk))}; exit $rc",
               flash=NOR_SMALL, files={"/tmp/junk": junk, "/tmp/img": img}, collect=["/tmp/back"])


def progress(label, cur, total):
    pct = (cur * 100 // total) if total else cur * 100
    return f"\r{label}: {cur}/{total} ({pct}%) ".encode()


# ------------------------------------------------------------------ flashcp

def test_flashcp_16k_into_nor_progress_and_contents(device):
    junk, img = image("junk", 2 * NOR_BLOCK), image("img16k", 16384)
    r = flashcp_over_junk(device, junk, "-l 16384 /tmp/img /dev/mtd0", img)
    assert r.status == 0, r.stderr
    assert r.stderr == b""
    # One block erased at 100%; the write and verify passes never show 100%.
    assert r.stdout == (b"\rErasing block: 1/1 (100%) \n"
                        b"\rWriting kb: 0/16 (0%) \rWriting kb: 8/16 (50%) \n"
                        b"\rVerifying kb: 0/16 (0%) \rVerifying kb: 8/16 (50%) \n")
    back = r.file("/tmp/back")
    assert back[:16384] == img
    assert back[16384:NOR_BLOCK] == b"\xff" * (NOR_BLOCK - 16384)  # the rest of the erased block
    assert back[NOR_BLOCK:] == junk[NOR_BLOCK:]                    # the next block untouched


@pytest.mark.parametrize("opts,size,goff,length,foff", [
    ("-o 65536", 10000, 0, 10000, NOR_BLOCK),          # -l 0: the whole file, last chunk 1808 bytes
    ("-l 0 -o 0x20000", 10000, 0, 10000, 2 * NOR_BLOCK),
    ("-g 4096 -l 32768 -o 131072", 100000, 4096, 32768, 2 * NOR_BLOCK),
    ("-g 0x10 -l 70000 -o 0", 80000, 16, 70000, 0),     # two blocks
])
def test_flashcp_ranges_into_nor(device, opts, size, goff, length, foff):
    junk, img = image("junk4", 4 * NOR_BLOCK), image(f"img{size}", size)
    r = flashcp_over_junk(device, junk, f"{opts} /tmp/img /dev/mtd0", img)
    assert (r.status, r.stderr) == (0, b"")
    blocks = -(-length // NOR_BLOCK)
    kb = length // 1024
    assert r.stdout.startswith(b"".join(progress("Erasing block", i, blocks) for i in range(1, blocks + 1)) + b"\n")
    assert r.stdout.endswith(progress("Verifying kb", (length - 1) // 8192 * 8, kb) + b"\n")
    expected = bytearray(junk)
    erased_end = foff + blocks * NOR_BLOCK
    expected[foff:erased_end] = b"\xff" * (erased_end - foff)
    expected[foff:foff + length] = img[goff:goff + length]
    assert r.file("/tmp/back") == bytes(expected)


def test_flashcp_unaligned_flash_offset_is_refused_before_writing(device):
    junk = image("junk-u", NOR_BLOCK)
    r = flashcp_over_junk(device, junk, "-o 4096 /tmp/img /dev/mtd0", image("u", 8192))
    assert r.status == 1
    assert r.stderr == b"update: erase error at 0x1000 on /dev/mtd0 (error Invalid argument)\n"
    assert r.stdout == b"\rErasing block: 1/1 (100%) "
    assert r.file("/tmp/back") == junk


def test_flashcp_file_shorter_than_range_erases_then_short_read(device):
    junk = image("junk-s", NOR_BLOCK)
    r = flashcp_over_junk(device, junk, "-g 8192 -l 16384 /tmp/img /dev/mtd0", image("s", 10000))
    assert r.status == 1
    assert r.stderr == b"update: short read\n"
    assert r.stdout == b"\rErasing block: 1/1 (100%) \n\rWriting kb: 0/16 (0%) "
    assert r.file("/tmp/back") == b"\xff" * NOR_BLOCK


@pytest.mark.parametrize("words,err", [
    ("-v /tmp/img /dev/mtd0", USAGE),
    ("-h", USAGE),
    ("-g 0 -l", USAGE),
    ("/tmp/none /dev/mtd0", b"update: can't open '/tmp/none' (error No such file or directory)\n"),
    ("/tmp/img /tmp/img", b"update: /tmp/img is not a MTD flash device\n"),
])
def test_flashcp_refusals_leave_flash_alone(device, words, err):
    junk = image("junk-r", NOR_BLOCK)
    r = flashcp_over_junk(device, junk, words, image("r", 8192))
    assert (r.status, r.stderr, r.stdout) == (1, err, b"")
    assert r.file("/tmp/back") == junk


@pytest.mark.armhf
def test_flashcp_into_nand_with_page_multiple_lengths(device):
    img = image("nand", 300000)
    length = 2 * NAND_BLOCK + 8 * NAND_PAGE
    r = run(device, f"{TOOL} flashcp -g 2048 -l {length} -o {NAND_BLOCK} /tmp/img /dev/mtd4",
            files={"/tmp/img": img})
    assert (r.status, r.stderr) == (0, b"")
    assert r.stdout.startswith(progress("Erasing block", 1, 3) + progress("Erasing block", 2, 3)
                               + progress("Erasing block", 3, 3) + b"\n")
    assert device.read_mtd("mtd4", NAND_BLOCK, length) == img[2048:2048 + length]
    assert device.read_mtd("mtd4", NAND_BLOCK + length, NAND_BLOCK - 8 * NAND_PAGE) == \
        b"\xff" * (NAND_BLOCK - 8 * NAND_PAGE)


@pytest.mark.armhf
def test_flashcp_into_nand_refuses_a_partial_page(device):
    # The NAND driver takes whole pages only: the last 1808-byte chunk of a
    # 10000-byte range is refused and reported with its offset in the range.
    r = run(device, f"{TOOL} flashcp -l 10000 /tmp/img /dev/mtd4", files={"/tmp/img": image("p", 10000)})
    assert r.status == 1
    assert r.stderr == (b"update: write error at 0x2000 on /dev/mtd4, write returned -1 "
                        b"(error Invalid argument)\n")


# ------------------------------------------------------------ flash_eraseall

def erase_output(size, block, bad=()):
    out = b""
    for start in range(0, size, block):
        if start in bad:
            out += b"update: \nSkipping bad block at 0x%08x\n" % start
            continue
        out += b"\rErasing %u Kibyte @ %x - %2u%% complete." % (block // 1024, start, start * 100 // size)
    return out + b"\rErasing %u Kibyte @ %x - %2u%% complete.\n" % (block // 1024, size, 100)


@pytest.mark.armhf
def test_flash_eraseall_nand_skips_bad_block(device):
    size = 64 * NAND_BLOCK  # board 0's /dev/mtd4
    fill = image("fill", 3 * NAND_BLOCK)
    # mtd-utils' nandwrite skips the bad block: the data lands in blocks 0, 2, 3.
    r = run(device, "/usr/lib/testdevice/bin/nandwrite -q -p /dev/mtd4 /tmp/fill || exit 9; "
                 f"{TOOL} flash_eraseall /dev/mtd4",
            flash=td.nand_flash(bad_blocks={"mtd4": [1]}), files={"/tmp/fill": fill})
    assert (r.status, r.stderr) == (0, b"")
    assert b"update: \nSkipping bad block at 0x00020000\n\rErasing 128 Kibyte @ 40000 -  3% complete." in r.stdout
    assert r.stdout == erase_output(size, NAND_BLOCK, bad={NAND_BLOCK})
    assert device.read_mtd("mtd4", bad="skipbad") == b"\xff" * (size - NAND_BLOCK)


def test_flash_eraseall_nor(device):
    size = 1024 * 1024
    r = run(device, f"{TOOL} flashcp /tmp/junk /dev/mtd0 >/dev/null || exit 9; "
                 f"{TOOL} flash_eraseall /dev/mtd0 || exit 8; md5sum /dev/mtd0",
            flash=NOR_SMALL, files={"/tmp/junk": image("junk-all", size)})
    assert r.status == 0, r.stderr
    erase_lines, sep, md5 = r.stdout.rpartition(b"complete.\n")
    assert erase_lines + sep == erase_output(size, NOR_BLOCK)
    assert md5.split()[0].decode() == hashlib.md5(b"\xff" * size).hexdigest()


@pytest.mark.parametrize("target,err", [
    ("/tmp/plain", b"update: /tmp/plain: not a char device\n"),
    ("/tmp/none", b"update: can't open '/tmp/none' (error No such file or directory)\n"),
])
def test_flash_eraseall_refusals(device, target, err):
    r = run(device, f"{TOOL} flash_eraseall {target}; rc=$?; cat /tmp/plain; exit $rc",
            flash=NOR_SMALL, files={"/tmp/plain": b"keep me"})
    assert (r.status, r.stderr, r.stdout) == (1, err, b"keep me")
