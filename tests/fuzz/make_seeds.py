#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into tests/fuzz/corpus/NAME/.

The seeds are small valid and nearly valid inputs, so that each target
starts from the shapes its reader expects; libFuzzer mutates from there.
Run again after changing a seed; the files are kept in the repository."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def package(version, compat, files, payload=b""):
    head = bytearray(4096)
    v = version.encode()[:256]
    head[0:len(v)] = v
    c = compat.encode()[:1792]
    head[256:256 + len(c)] = c
    struct.pack_into("<I", head, 2048, len(files))
    for i, (name, length, offset, flash) in enumerate(files[:14]):
        o = 2052 + i * 144
        n = name.encode()[:127]
        head[o:o + len(n)] = n
        struct.pack_into("<IIII", head, o + 128, length, offset, flash, 0)
    return bytes(head) + payload


payload = bytes(range(256)) * 8
put("package", "three_members", package("7.1.0$r$R0116P00C00102$1234", "NVR-A$NVR-B",
                                        [("uImage.bin", 512, 4096, 0), ("Program.bin", 1024, 4608, 0),
                                         ("update", 512, 5632, 0)], payload))
# The last 40 bytes choose the board, the pass, the root file system and the
# partitions' facts of the write plan check: board 0, "all", NAND
# partitions of 63 blocks.
plan = bytes([0, 0xA3, 0x00, 0x02]) + bytes([0x3F, 0]) * 16 + bytes(4)
put("package", "plan_all", package("7.1.0$r$R0116P00C00102$1234", "NVR-A",
                                   [("", 0, 0, 0)] * 2 + [("Program.bin", 1024, 4096, 0)], payload) + plan)
h = bytearray(package("inner$$V7.1.0$", "NVR-A", [("a", 16, 4096, 0)] * 14))
struct.pack_into("<I", h, 2048, 40)
put("package", "count_beyond_table", bytes(h) + payload[:3000])
h = bytearray(package("x$y$B0102P03$4294967297", "$$NVR-A$", [("k", 1, 4096, 0)]))
struct.pack_into("<I", h, 2048, 15)
put("package", "fifteen_slots", bytes(h) + b"\x00" * 200)
# Signature blocks naming the trusted key of the target (its key id), with
# a signature that does not verify, and with a length out of range.
KEY_ID = bytes.fromhex("8b0868ad2e1e1d7b924003b77be44d09081821a6fda0fa4a8c29e3e814b8b01d")  # SHA-256 of the key's DER form
for name, siglen in (("signed_bad_signature", 70), ("signed_bad_length", 200)):
    h = bytearray(package("R0116P02", "NVR-A", [("uImage.bin", 512, 4096, 0)], payload[:512]))
    struct.pack_into("<8s32s12sI", h, 1920, b"PKGSIG01", KEY_ID, b"", siglen)
    h[1976:1976 + 70] = bytes([0x30, 68, 0x02, 32]) + b"\x11" * 32 + bytes([0x02, 32]) + b"\x22" * 32
    put("package", name, bytes(h))
put("package", "short", package("R0116P00", "NVR-A", [])[:2050])

put("version", "customised", b"\0".join([b"R0116P00C00102", b"R0116P00C00101", b"inner$second$R0116P00C00102$305419896",
                                          b"NVR-A$NVR-B$NVR-C", b"NVR-B", b"PUB:R0116P00C00101 extra\nINN:NVR-B22\nBUILD:2024-01-02 03:04:05\n"]))
put("version", "short_widths", b"\0".join([b"B0102P03", b"B0102P02", b"a$b$B0102P03", b"NVR-A", b"NVR-A", b"PUB:B0102P02\n"]))
put("version", "test_board", b"\0".join([b"X0102", b"R0116P00T", b"$$$", b"$", b"", b"INN:\n"]))
put("version", "l_then_c", b"\0".join([b"R0116P00L00001C00002", b"R0116P00C00001", b"i$s$R0116P00L00001C00002$-12", b"NVR-A" * 100, b"NVR-A", b""]))

put("cmdline", "tftp_all", b"\0".join([b"-tftp", b"192.168.1.10", b"all", b"-w"]))
put("cmdline", "ftp_user", b"\0".join([b"-ftp", b"10.0.0.5", b"-u", b"admin", b"-p", b"secret", b"program", b"-path", b"/fw"]))
put("cmdline", "cloud", b"\0".join([b"-mycloud", b"https://example.com/Program.bin", b"all", b"-f"]))
put("cmdline", "local_unknown", b"\0".join([b"-local", b"/mnt/usb", b"program", b"-w", b"-newopt", b"it's"]))
put("cmdline", "loop_fix", b"\0".join([b"-fix", b"1", b"-loop", b"-d", b"uImage", b"u-boot.bin"]))

ctl = bytes([2, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])
put("bootenv", "small_area", ctl + b"bootargs=console=ttyS0\0bootcmd=run x\0\0\0" + b"\0V1.0.0.22P14\0NVR\0V1.0.0.22P15\0" + b"57")
put("bootenv", "new_area", bytes([0]) + ctl[1:] + b"\x00" * 32)
put("bootenv", "failing_write", bytes([6, 0, 32, 5, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0]) + b"env" * 20)
# Valid copies for the variable editor: the flag set, changed to failed, removed.
env_entries = b"bootcmd=run x\0recovery_status=old\0recovery_status\0baudrate=115200\0\0"
put("bootenv", "flag_set_both_valid", bytes([0x30] + [0] * 15) + env_entries)
put("bootenv", "flag_failed_backup_broken", bytes([0x10] + [0] * 9 + [8] + [0] * 5) + env_entries)
put("bootenv", "flag_removed_env_write_fails", bytes([0x30] + [0] * 7 + [1, 0, 4] + [0] * 5) + env_entries)
put("bootenv", "short_reads", bytes([10, 1, 0, 0, 0xF0, 0, 0, 0, 0, 3, 0, 0, 2, 0, 0, 7]) + b"\xff" * 40)

put("devcap", "supported", '<?xml version="1.0"?>\n<Dev><ACustomCfg SupportLanguage="3,0,0,0"/><CurLanguage>1</CurLanguage></Dev>\n')
put("devcap", "wide_mask", '<?xml version="1.0"?><a><b><ACustomCfg SupportLanguage="4294967295,1,0,0,7"/></b><CurLanguage>257</CurLanguage></a>')
put("devcap", "no_elements", '<?xml version="1.0"?><Dev><Other x="1">text</Other></Dev>')
put("devcap", "unclosed", '<ACustomCfg SupportLanguage')
put("devcap", "mask_text", "2147483648,,-1,99999999999")


def zip_archive(members, unicode=None, local_unicode=None, link=False):
    """members: list of names; unicode / local_unicode: name -> Unicode Path."""
    local = b""
    central = b""
    for name in members:
        data = ("data of " + name).encode()
        crc = zlib.crc32(data)
        n = name.encode()
        extra_c = b""
        extra_l = b""
        if unicode and name in unicode:
            u = unicode[name].encode()
            extra_c = struct.pack("<HHBI", 0x7075, 5 + len(u), 1, zlib.crc32(n)) + u
        if local_unicode and name in local_unicode:
            u = local_unicode[name].encode()
            extra_l = struct.pack("<HHBI", 0x7075, 5 + len(u), 1, zlib.crc32(n)) + u
        off = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034b50, 10, 0, 0, 0, 0, crc, len(data), len(data), len(n),
                             len(extra_l)) + n + extra_l + data
        attr = (0o120777 if link else 0o100644) << 16
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x031e, 10, 0, 0, 0, 0, crc, len(data), len(data),
                               len(n), len(extra_c), 0, 0, 0, attr, off) + n + extra_c
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(members), len(members), len(central), len(local), 0)
    return local + central + end


put("oem_zip", "oem_members", zip_archive(["oem/", "oem/manuinfo.txt", "oem/cfginfo.txt", "oem/res.zip"]))
put("oem_zip", "unicode_agrees", zip_archive(["oem/c.txt"], {"oem/c.txt": "oem/c.txt"}, {"oem/c.txt": "oem/c.txt"}))
put("oem_zip", "unicode_escapes", zip_archive(["oem/c.txt"], {"oem/c.txt": "/tmp/escaped_c"}))
put("oem_zip", "dotdot", zip_archive(["oem/../../etc/passwd"]))
put("oem_zip", "link", zip_archive(["oem/l"], link=True))

put("manuinfo", "identity", "DEVICE_SERIAL_NUMBER:AAA\nMAC_ADDRESS:00:11:22:33:44:55\nMAC_ADDRESS_2:x\nBOARD_SERIAL_NUMBER:B\nOTHER:1\n"
    "\0DEVICE_SERIAL_NUMBER=unit1\nMAC_ADDRESS=aa:bb:cc:dd:ee:ff\n")
put("manuinfo", "colons", "::MAC_ADDRESS:1\n:::\nno colon\n" + "L" * 600 + "\n\0")
put("manuinfo", "no_listing", "BOARD_SERIAL_NUMBER:1")


def http(flags, attempts, https=False):
    out = bytes([flags, len(attempts) - 1])
    for rc, code, length, blocks in attempts:
        out += bytes([rc | (code << 3)])
        if length is None:
            out += bytes([0])
        else:
            out += bytes([100]) + struct.pack("<H", length // 4)
        out += bytes([len(blocks)])
        for size, fill in blocks:
            out += struct.pack("<HB", size, fill)
    return out + bytes([1 if https else 0])


put("http", "whole", http(0, [(0, 0, 12000, [(6000, 65), (6000, 66)])]))
put("http", "stall_resume", http(0, [(1, 0, 12000, [(5000, 65)]), (0, 1, 7000, [(7000, 66)])], https=True))
put("http", "not_found", http(0, [(0, 2, 40, [(40, 60)])]))
put("http", "stall_nothing", http(8, [(1, 0, 12000, [])]))
put("http", "refused_redirect", http(8, [(4, 3, None, [])], https=True))

PROFILE_ROOT = '"root_fs": {"yaffs2": true, "jffs2": false, "squashfs": false}'
put("profile", "hand_written", '{"profile_version": 1, "board_id": 0, "board_type": "NVR-EXAMPLE-8", '
    '"public_version": "R0116P00", "inner_version": "X", "minimum_version": "R0116P00", ' + PROFILE_ROOT + '}')
put("profile", "from_device", '{"profile_version": 1, "board_id": 0, "board_type": "B", "public_version": null, '
    '"inner_version": null, "uboot_rev": "U", "minimum_version": {"readable": true, "text": "R0116P00\\n"}, '
    '"trust": {"state": "keys", "reason": "", "keys": ["-----BEGIN PUBLIC KEY-----\\nAA\\n-----END PUBLIC KEY-----\\n"]}, '
    + PROFILE_ROOT + ', "tool_arch": {"class": 1, "data": 1, "machine": 40, "hard_float": true}, '
    '"recovery_status": "in_progress", "partitions": [{"device": "/dev/mtd4", "known": true, "type": 4, '
    '"size": 8388608, "erase_size": 131072, "bad_blocks": 2, "ubi_attached": false, "ubi_num": 0}, '
    '{"device": "/dev/ubi0_0", "known": false}]}')
put("profile", "escapes", '["\\u00e9\\ud83d\\ude00", -9223372036854775808, {"a": [[[]]]}]')
