"""What is verified is what is written, tried as an attacker would on a
provisioned test device (a maker's key in /etc/update/keys/): the package is
swapped or rewritten after its check, its header is forged, the debug mode,
the trust directory in every broken state, the version floor, files planted
under the tool's working names, a -mycloud location that is no HTTP one.

Every scenario states what the flash holds afterwards, the exit status and
whether code that nobody signed ran."""

import re
import shutil
import zlib

import pytest

from support import (FLASH_PROGS, KEY_FILE, PARTITION, SIGNED_SIZES as SIZES, TRACE_TOOL, UPDATE,
                     assert_signed_written as assert_written, image, signed_package as package,
                     signed_state as common, trace_tool, work)

DEVS = {kind: PARTITION[kind] for kind in SIZES}

EVIL = b"evil"
SHARE = "/mnt/share"
# Swaps the package on the share for the unsigned one, once the tool has
# logged that it checked the signature: by a rename over it, or by writing
# the other bytes into the same file.
SWAP = {
    "rename": f"cp {SHARE}/evil.bin {SHARE}/.evil && mv -f {SHARE}/.evil {SHARE}/Program.bin",
    "rewrite": f"cat {SHARE}/evil.bin > {SHARE}/Program.bin",
}
# A packaged tool that is the real one but knows one more word, -newopt, as
# a newer tool would: the hand-over road.
HANDOVER_TOOL = ("#!/bin/sh\n"
                 "for a do shift; [ \"$a\" = -newopt ] || set -- \"$@\" \"$a\"; done\n"
                 f"exec {UPDATE} \"$@\"\n")


REVERSED_BITS = bytes(int(f"{i:08b}"[::-1], 2) for i in range(256))


def payload_crc(data):
    """CRC-32/MPEG-2 of the bytes (zlib's CRC-32 computes the reflected form
    of the same polynomial: over bit-reversed bytes, the register comes out
    bit-reversed)."""
    reg = zlib.crc32(bytes(data).translate(REVERSED_BITS), 0) ^ 0xFFFFFFFF
    return int(f"{reg:032b}"[::-1], 2)


def crc_forcing_bytes(data, want):
    """Four bytes that, appended to data, make its CRC want: the CRC is
    linear, and four bytes set the register to any value."""
    reg = want
    for _ in range(32):  # undo 32 register shifts
        reg = (((reg ^ 0x04C11DB7) >> 1) | 0x80000000) if reg & 1 else reg >> 1
    return (payload_crc(data) ^ reg).to_bytes(4, "big")


def evil_of(genuine, members):
    """The genuine package with other bytes in each member's place (members:
    genuine bytes -> their replacement of the same length) and four bytes
    more that give the payload its genuine CRC again: its header, version
    text, descriptors and signature block are the genuine ones, so that
    every check that reads the header or the CRC alone passes it."""
    evil = bytearray(genuine)
    for old, new in members.items():
        at = genuine.index(old)
        assert len(new) == len(old)
        evil[at:at + len(old)] = new
    evil += crc_forcing_bytes(evil[4096:], payload_crc(genuine[4096:]))
    assert payload_crc(evil[4096:]) == payload_crc(genuine[4096:])
    return bytes(evil)


def padded_trace(length):
    return TRACE_TOOL + b"\n" * (length - len(TRACE_TOOL))


def evil_images():
    return {image(k, n): image(k, n, EVIL) for k, n in SIZES.items()}


def assert_never_evil(device, r):
    """Nothing of the swapped package was written or run."""
    assert r.file("/tmp/tool-ran") is None, "the unsigned tool ran"
    for kind, size in SIZES.items():
        got = device.read_mtd(DEVS[kind], length=size)
        assert got != image(kind, size, EVIL), f"the unsigned {kind} was written"


def signed_package(dest, pub, keys_dir, tool=UPDATE):
    """A package of the usual images with the public version pub, signed by
    the maker, as dest/Program.bin."""
    dest.mkdir(exist_ok=True)
    return package(dest, tool=tool, sign=keys_dir / "maker.key", pub=pub)


def swap_then(action, command):
    """command run while a helper waits for the signature line and swaps."""
    return ("( while ! grep -q 'signed by trusted key' /var/log/update.log 2>/dev/null; do sleep 0.01; done; "
            f"{action} && echo swapped > /tmp/swapped ) & helper=$!; "
            f"{command}; s=$?; kill $helper 2>/dev/null; exit $s")


def state(keys_dir, trusted=True, **extra):
    st = common(keys_dir, trusted, **extra)
    st["collect"] = st["collect"] + ["/tmp/swapped"]
    return st


@pytest.mark.parametrize("how", sorted(SWAP))
@pytest.mark.parametrize("road,words", [("writing", "all -w -loop"), ("relaunch", "all -w")])
def test_package_swapped_after_its_check_is_never_used(device, keys, road, words, how):
    share = device.share()
    genuine = package(share, sign=keys / "maker.key").read_bytes()
    tool = UPDATE.read_bytes()
    (share / "evil.bin").write_bytes(evil_of(genuine, {**evil_images(), tool: padded_trace(len(tool))}))
    r = device.run(swap_then(SWAP[how], f"{UPDATE} -local {SHARE} {words}"), share=share, **state(keys))
    assert r.file("/tmp/swapped") == b"swapped\n", "the swap happened while the tool ran"
    assert_never_evil(device, r)
    assert r.status == 0, r.text
    assert_written(device)
    if road == "relaunch":
        # The tool that ran is the one extracted into the run's private
        # directory (removed with it at the end), not the evil one.
        assert re.search(r"Launch update cmd \(chmod \+x WORK/busybox; WORK/busybox update ", work(r.text)), r.text


# Keeps changing the package on the share between the signed one and the
# other: by renames over it, or by writing the other bytes into the file.
FLIP = {
    "rename": "cp {share}/{a} {share}/.a; mv -f {share}/.a {share}/Program.bin; "
              "cp {share}/{b} {share}/.b; mv -f {share}/.b {share}/Program.bin",
    "rewrite": "cat {share}/{a} > {share}/Program.bin; cat {share}/{b} > {share}/Program.bin",
}


@pytest.mark.parametrize("how", sorted(FLIP))
def test_handover_runs_only_the_tool_that_was_checked(device, keys, how):
    # The package keeps changing under the tool: a signed one whose tool
    # records its runs, and the unsigned one. Whichever the tool copied, it
    # checked that very copy: it runs the signed tool or refuses.
    share = device.share()
    good = share / "good"
    good.mkdir()
    (good / "tool").write_bytes(b"#!/bin/sh\necho \"$@\" >> /tmp/good-ran\nexit 0\n")
    genuine = package(good, tool=good / "tool", sign=keys / "maker.key").read_bytes()
    tool = (good / "tool").read_bytes()
    (share / "good.bin").write_bytes(genuine)
    (share / "evil.bin").write_bytes(evil_of(genuine, {**evil_images(), tool: padded_trace(len(tool))}))
    shutil.copy(share / "good.bin", share / "Program.bin")
    runs = 8
    flip = FLIP[how].format(share=SHARE, a="evil.bin", b="good.bin")
    command = (f"( while :; do {flip}; done ) & helper=$!; "
               f"for i in $(seq {runs}); do rm -f /tmp/busybox /tmp/Program.bin; "
               f"{UPDATE} -local {SHARE} all -w -newopt >/dev/null 2>&1; echo \"run $i $?\"; done; "
               "kill $helper")
    st = state(keys)
    st["collect"] = st["collect"] + ["/tmp/good-ran"]
    r = device.run(command, share=share, **st)
    statuses = [line.split()[2] for line in r.text.splitlines() if line.startswith("run ")]
    assert len(statuses) == runs, r.text
    assert r.file("/tmp/tool-ran") is None, "the unsigned tool ran"
    # A file caught while it is rewritten may also be cut short (255).
    assert set(statuses) <= ({"0", "250"} if how == "rename" else {"0", "250", "255"}), r.text
    ran = (r.file("/tmp/good-ran") or b"").decode().splitlines()
    assert len(ran) == statuses.count("0"), (ran, statuses)
    assert all(work(line) == "update -local WORK/ all -w -newopt -loop" for line in ran), ran


def test_forged_newer_header_gets_no_older_package_past_the_gate(device, keys):
    # The signed package is not newer than the installed firmware; a copy of
    # it with a newer version text (which breaks the signature) keeps taking
    # its place and giving it back while -check runs again and again.
    share = device.share()
    signed_old = signed_package(share / "old", "R0116P00", keys).read_bytes()
    forged = signed_old.replace(b"$R0116P00$", b"$R0116P02$", 1)
    assert forged != signed_old
    (share / "old.bin").write_bytes(signed_old)
    (share / "forged.bin").write_bytes(forged)
    shutil.copy(share / "old.bin", share / "Program.bin")
    runs = 12
    flip = FLIP["rename"].format(share=SHARE, a="forged.bin", b="old.bin")
    command = (f"( while :; do {flip}; done ) & helper=$!; "
               f"for i in $(seq {runs}); do {UPDATE} -local {SHARE} all -check >/dev/null 2>&1; "
               "echo \"run $i $?\"; done; kill $helper")
    r = device.run(command, share=share, **state(keys))
    statuses = [line.split()[2] for line in r.text.splitlines() if line.startswith("run ")]
    assert len(statuses) == runs, r.text
    # Refused by the signature (250) or by the gate (254), never verified.
    assert set(statuses) <= {"250", "254"}, r.text


@pytest.mark.parametrize("trusted", [True, False])
def test_debug_mode_on_a_provisioned_device(device, keys, trusted):
    share = device.share()
    data = image("uImage", 64 * 1024, EVIL)
    (share / "uImage").write_bytes(data)
    r = device.run(f"{UPDATE} -local {SHARE} uImage -d -w", share=share, **state(keys, trusted))
    if trusted:
        assert r.status == 250, r.text
        assert ("debug mode refused: this device installs only packages signed by a key in /etc/update/keys/.\n"
                in r.text)
        assert [c.prog for c in r.calls if c.prog in FLASH_PROGS] == [], "nothing erased or written"
        assert set(device.read_mtd(DEVS["uImage"], length=len(data))) == {0xFF}
        assert not r.reboot
    else:
        assert r.status == 0, r.text
        assert device.read_mtd(DEVS["uImage"], length=len(data)) == data


TRUST_STATES = {
    "a key that is a dangling link": f"mkdir -p /etc/update/keys && ln -s /nonexistent.pem {KEY_FILE}",
    "a key that is a directory": f"mkdir -p {KEY_FILE}",
    "a key that is a FIFO": f"mkdir -p /etc/update/keys && mkfifo {KEY_FILE}",
    "the directory a dangling link": "mkdir -p /etc/update && ln -s /mnt/keys-not-mounted /etc/update/keys",
}


@pytest.mark.parametrize("name", sorted(TRUST_STATES))
def test_broken_trust_directory_refuses_every_package(device, keys, name):
    share = device.share()
    package(share, tool=trace_tool(share))
    r = device.run(f"{TRUST_STATES[name]} && {UPDATE} -local {SHARE} all -check", share=share,
                   **state(keys, trusted=False))
    assert r.status == 250, r.text
    line = next((l for l in r.text.splitlines() if l.startswith("signature check: ")), "")
    assert line.startswith(f"signature check: {SHARE}/Program.bin cannot be checked, ") and \
        line.endswith(", refused."), r.text
    assert [c.prog for c in r.calls if c.prog in FLASH_PROGS] == []
    assert r.file("/tmp/tool-ran") is None and r.file("/tmp/busybox") is None
    assert not r.reboot


# The maker's key under a name the tool does not read as a key's.
MISNAMED_KEYS = ("maker.pub", "MAKER.PEM", "maker.pem.pub", "maker.crt")


@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
@pytest.mark.parametrize("name", MISNAMED_KEYS)
def test_misnamed_key_refuses_every_package(device, keys, name, signed):
    """The device stays provisioned: nothing installs, and the refusal names
    the entry to put right."""
    share = device.share()
    package(share, tool=trace_tool(share), sign=keys / "maker.key" if signed else None)
    r = device.run(f"mv {KEY_FILE} /etc/update/keys/{name} && {UPDATE} -local {SHARE} all -check", share=share,
                   **state(keys, trusted=True))
    assert r.status == 250, r.text
    assert (f"signature check: {SHARE}/Program.bin cannot be checked, /etc/update/keys/{name} "
            "is not a *.pem public key, refused.\n") in r.text
    assert [c.prog for c in r.calls if c.prog in FLASH_PROGS] == []
    assert r.file("/tmp/tool-ran") is None and r.file("/tmp/busybox") is None
    assert not r.reboot


FLOOR = {"/etc/update/minimum-version": b"R0116P02\n"}


@pytest.mark.parametrize("pub,force,status", [
    ("R0116P01", "", 248),     # newer than installed, below the floor
    ("R0116P01", "-f", 248),   # -force skips the gate, not the floor
    ("R0116P02", "", 0),       # at the floor
    ("R0116P03", "-f", 0),
])
def test_version_floor(device, keys, pub, force, status):
    share = device.share()
    shutil.copy(signed_package(share / "pkg", pub, keys), share / "Program.bin")
    st = state(keys)
    st["files"].update(FLOOR)
    r = device.run(f"{UPDATE} -local {SHARE} all -check {force}", share=share, **st)
    assert r.status == status, r.text
    refusal = f"version floor: package version {pub} is below the minimum version R0116P02, refused.\n"
    assert (refusal in r.text) == (status != 0), r.text


@pytest.mark.parametrize("road,words", [("writing", "all -w -f"), ("hand-over", "all -w -f -newopt")])
def test_floor_stops_a_forced_old_package_before_anything_runs(device, keys, road, words):
    share = device.share()
    tool = trace_tool(share) if road == "hand-over" else UPDATE
    shutil.copy(signed_package(share / "pkg", "R0116P01", keys, tool), share / "Program.bin")
    st = state(keys)
    st["files"].update(FLOOR)
    r = device.run(f"{UPDATE} -local {SHARE} {words}", share=share, **st)
    assert "version floor: package version R0116P01 is below the minimum version R0116P02, refused.\n" in r.text
    # Refused before anything was stopped: neither road reboots.
    assert r.status == 248 and not r.reboot, r.text
    assert [c.prog for c in r.calls if c.prog in FLASH_PROGS] == []
    for dev in DEVS.values():
        assert set(device.read_mtd(dev, length=4096)) == {0xFF}, dev
    assert r.file("/tmp/tool-ran") is None and "Launch update cmd" not in r.text


PLANTED = "#!/bin/sh\necho \"$0 $@\" >> /tmp/planted-ran\nexit 0\n"


def test_planted_busybox_is_replaced_not_run(device, keys):
    share = device.share()
    package(share, tool=None)
    command = (f"printf '%s' '{PLANTED}' > /tmp/busybox && chmod 755 /tmp/busybox && "
               f"{UPDATE} -local {SHARE} all -w -loop")
    st = state(keys, trusted=False)
    st["collect"] = st["collect"] + ["/tmp/planted-ran"]
    r = device.run(command, share=share, **st)
    assert r.status == 0, r.text
    assert r.file("/tmp/planted-ran") is None, "the planted /tmp/busybox ran"
    assert "WORK/busybox flash_eraseall /dev/mtd4\n" in work(r.text), "the erases ran through the tool's copy"
    assert_written(device)


# Each working name of the tool, planted as a symbolic link to a file of its
# own; none of those files may change.
WORKING_NAMES = ("/tmp/Program.bin", "/tmp/busybox", "/tmp/custom.zip", "/tmp/psResult", "/tmp/memupdate",
                 "/tmp/lnAll.bin")


@pytest.mark.parametrize("signed", [False, True])
def test_links_planted_at_the_working_names_are_never_written_through(device, keys, signed):
    share = device.share()
    package(share, sign=keys / "maker.key" if signed else None)
    victims = {name: f"/etc/victim{name.replace('/', '.')}" for name in WORKING_NAMES}
    plant = " && ".join(f"echo victim > {v} && ln -s {v} {n}" for n, v in victims.items())
    st = state(keys, trusted=signed)
    st["collect"] = st["collect"] + list(victims.values())
    r = device.run(f"{plant} && {UPDATE} -local {SHARE} all -w", share=share, **st)
    assert r.status == 0, r.text
    assert "Launch update cmd" in r.text
    assert_written(device)
    for name, victim in victims.items():
        assert r.file(victim) == b"victim\n", f"written through the link at {name}"


@pytest.mark.parametrize("url", [f"file://{SHARE}/Program.bin", "dict://127.0.0.1:2628/d:x"])
def test_mycloud_fetches_only_http_locations(device, keys, url):
    share = device.share()
    package(share)
    r = device.run(f"{UPDATE} -mycloud {url} all -check", share=share, **state(keys, trusted=False))
    assert r.status == 255, r.text
    assert f"download location {url} refused: only http:// and https:// locations are fetched\n" in r.text
    assert r.file("/tmp/busybox") is None
    assert [c.prog for c in r.calls if c.prog in FLASH_PROGS] == []


@pytest.mark.parametrize("words,name", [("all -w", "/tmp/Program.bin"), ("uImage -d -w", "/tmp/uImage")])
def test_tftp_never_writes_through_a_link_planted_at_its_file(device, keys, words, name):
    share = device.share()
    package(share)
    kernel = image("uImage", 64 * 1024)
    (share / "uImage").write_bytes(kernel)
    st = state(keys, trusted=False)
    st["collect"] = st["collect"] + ["/etc/victim"]
    r = device.run(f"echo victim > /etc/victim && ln -s /etc/victim {name} && {UPDATE} -tftp 127.0.0.1 {words}",
                   share=share, servers={"tftp": {"root": SHARE}}, **st)
    assert r.status == 0, r.text
    assert r.file("/etc/victim") == b"victim\n", f"the download was written through the link at {name}"
    if "-d" in words:
        assert device.read_mtd(DEVS["uImage"], length=len(kernel)) == kernel
    else:
        assert_written(device)
