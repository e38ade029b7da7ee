"""No name in /tmp that another user can take: an unprivileged user (uid
65534 through setpriv) races the OEM step, plants links, directories and
FIFOs at every name the tool uses or that other programs read, holds the
old lock, plants /tmp/reboot and hands the tool odd words; on a kernel that
follows any link in a sticky directory (fs.protected_symlinks=0, the
upstream default). Every scenario states what the flash, the victim files
and the records hold afterwards."""

import pytest

from support import (BOARD, FLASH_PROGS, SIGNED_SIZES, UPDATE, WORK_DIR, assert_signed_written, fwpack_package,
                     images, signed_state, zip_archive)

SHARE = "/mnt/share"
NOBODY = "/usr/bin/setpriv --reuid 65534 --regid 65534 --clear-groups"  # util-linux's, not busybox's
# Links of other users in /tmp are followed by root, as on many vendor
# kernels; the scenario puts the default back when it ends.
LOOSE_LINKS = "sysctl -qw fs.protected_symlinks=0; trap 'sysctl -qw fs.protected_symlinks=1' EXIT; "
VICTIM = b"root's own file\n"

MANUINFO = b"VENDOR:Acme\r\nMODEL:N4\r\n"
CFGINFO = b"lang=7\r\n"
LOGO = b"\x1f\x8bthe maker's logo"


def oem_archive():
    return zip_archive({"oem/manuinfo.txt": MANUINFO, "oem/cfginfo.txt": CFGINFO, "oem/bootlogo_non.gz": LOGO})


def package(share, *, tool=UPDATE, sign=None, pub="R0116P02", compat=BOARD):
    """The signed-road images and an OEM archive in share/Program.bin."""
    members = images(SIGNED_SIZES)
    (share / "custom.zip").write_bytes(oem_archive())
    members["oem"] = share / "custom.zip"
    return fwpack_package(share, members, tool=tool, sign=sign, pub=pub, compat=compat)


def state(keys, trusted=False, victims=(), collect=()):
    st = signed_state(keys, trusted)
    for v in victims:
        st["files"][v] = VICTIM
    st["collect"] = st["collect"] + list(victims) + list(collect) + ["/tmp/download_done.log"]
    return st


def as_nobody(script):
    return f"{NOBODY} sh -c '{script}'"


def assert_victims_kept(r, victims):
    for v in victims:
        assert r.file(v) == VICTIM, f"{v} was written through a link"


def assert_oem_handed_over(r):
    """loadtools and flash_tool got the package's files, from the run's
    private directory."""
    got = {(c.prog, c.argv[0 if c.prog == "loadtools" else 1]): c for c in r.calls
           if c.prog in ("loadtools", "flash_tool")}
    names = sorted(name for _, name in got)
    assert len(names) == 3 and all(WORK_DIR.match(n) for n in names), names
    for (prog, path), call in got.items():
        base = path.rsplit("/", 1)[1]
        want = {"manuinfoTmp.txt": MANUINFO, "cfginfo.txt": CFGINFO, "bootlogo_non.gz": LOGO}[base]
        assert call.files[base] == want, (prog, path, call.files[base])


# ---------------------------------------------------------- the OEM race

def test_oem_step_is_out_of_reach_of_a_racer(device, keys):
    """A user who keeps recreating /tmp/oem with files of their own (and a
    link where the manufacturing text goes) changes nothing the loader
    programs get, and root writes nothing through the link."""
    share = device.share()
    package(share)
    racer = as_nobody("while :; do mkdir -p /tmp/oem 2>/dev/null; printf planted > /tmp/oem/cfginfo.txt; "
                      "printf planted > /tmp/oem/bootlogo_non.gz; printf planted > /tmp/cfginfo.txt; "
                      "ln -sf /etc/victim /tmp/oem/manuinfoTmp.txt; done 2>/dev/null")
    r = device.run(f"{LOOSE_LINKS}{racer} & racer=$!; "
                   f"{UPDATE} -local {SHARE} all -w; s=$?; kill $racer; exit $s",
                   share=share, **state(keys, victims=["/etc/victim"]))
    assert r.status == 0 and not r.reboot, r.text
    assert_signed_written(device)
    assert_oem_handed_over(r)
    assert r.file("/etc/victim") == VICTIM


# ---------------------------------------- links at every name, as nobody

# The names the tool writes or other programs read; the status files'
# former temporary names (the run's process id and a count) are planted for
# every process id the run can get.
LINKED = ("/tmp/Program.bin", "/tmp/busybox", "/tmp/memupdate", "/tmp/custom.zip", "/tmp/psResult",
          "/tmp/lnAll.bin", "/tmp/cfginfo.txt", "/tmp/update.lock", "/tmp/update_rate.log",
          "/tmp/download_stat.log", "/tmp/download_done.log")
# One process makes them all, so that the process ids the run gets come
# right after its own.
TEMP_LINKS = b"""import os
base = os.getpid()
for pid in range(base + 1, base + 400):
    for n in range(8):
        os.symlink("/etc/victim-rate", f"/tmp/update_rate.log.tmp{pid}.{n}")
        os.symlink("/etc/victim-stat", f"/tmp/download_stat.log.tmp{pid}.{n}")
"""


@pytest.mark.parametrize("road", ["local", "http"])
def test_links_of_another_user_are_never_written_through(device, keys, road):
    share = device.share()
    package(share)
    victims = {name: f"/etc/victim{name.replace('/', '.')}" for name in LINKED}
    plant = "; ".join(f"ln -s {v} {n}" for n, v in victims.items())
    all_victims = list(victims.values()) + ["/etc/victim-rate", "/etc/victim-stat"]
    source = f"-local {SHARE}" if road == "local" else "-mycloud http://127.0.0.1/Program.bin"
    st = state(keys, victims=all_victims)
    st["files"]["/etc/plant-links.py"] = TEMP_LINKS
    if road == "http":
        st["servers"] = {"http": {"root": SHARE}}
    r = device.run(f"{LOOSE_LINKS}{as_nobody(plant + '; python3 /etc/plant-links.py')}; "
                   f"{UPDATE} {source} all -w", share=share, **st)
    assert r.status == 0 and not r.reboot, r.text
    assert_signed_written(device)
    assert_victims_kept(r, all_victims)
    assert r.file("/tmp/update_rate.log") == b"100"
    if road == "http":
        assert (r.file("/tmp/download_done.log") or b"").startswith(b"http://127.0.0.1/Program.bin\n"), \
            "the download record"


# ------------------------------------ planted directories, files, FIFOs

PLANTED = LINKED + ("/tmp/oem", "/tmp/bootlogo_non.gz", "/tmp/res_compress.tar.gz")


@pytest.mark.parametrize("kind", ["directory", "fifo"])
def test_nothing_planted_at_a_working_name_blocks_a_run(device, keys, kind):
    share = device.share()
    package(share)
    if kind == "directory":
        plant = "; ".join(f"mkdir {n} && echo x > {n}/inside" for n in PLANTED)
    else:
        plant = "; ".join(f"mkfifo {n}" for n in PLANTED)
    r = device.run(f"{as_nobody(plant)}; {UPDATE} -local {SHARE} all -w", share=share,
                   **state(keys, collect=["/var/runtime/log/update_record.log"]))
    assert r.status == 0 and not r.reboot, r.text
    assert_signed_written(device)
    assert_oem_handed_over(r)
    assert r.file("/tmp/update_rate.log") == b"100"
    assert (r.file("/var/runtime/log/update_record.log") or b"").startswith(b"Previous Verion: ")


# ------------------------------------------------------------ the lock

def test_another_user_cannot_hold_the_lock(device, keys):
    share = device.share()
    package(share)
    hold = as_nobody("touch /tmp/update.lock; flock /tmp/update.lock sleep 120 & "
                     "flock -n /run/update.lock sleep 120 2>/dev/null & sleep 1")
    r = device.run(f"{hold}; {UPDATE} -local {SHARE} all -w", share=share, **state(keys))
    assert "Update is running, please wait." not in r.text, r.text
    assert r.status == 0 and not r.reboot, r.text
    assert_signed_written(device)


def test_a_real_second_run_is_still_refused(device, keys):
    share = device.share()
    package(share)
    r = device.run(f"flock /run/update.lock sleep 60 & sleep 1; {UPDATE} -local {SHARE} all -w; echo status=$?",
                   share=share, **state(keys))
    assert "Update is running, please wait.\n" in r.text, r.text
    assert "status=255" in r.text and not r.reboot, r.text
    assert [c.prog for c in r.calls if c.prog in FLASH_PROGS] == []


# ------------------------------------------------------- the hand-over

# A packaged tool that writes each word it got on a line of its own.
WORDS_TOOL = b"#!/bin/sh\nfor a do printf '%s\\n' \"$a\"; done > /tmp/tool-ran\nexit 0\n"


def test_each_unknown_word_reaches_the_packaged_tool_as_one_word(device, keys):
    share = device.share()
    tool = share / "words-tool"
    tool.write_bytes(WORDS_TOOL)
    package(share, tool=tool)
    word = "-newopt -local /mnt/share/unsigned -d"
    r = device.run([str(UPDATE), "-local", SHARE, "all", "-w", word], share=share, **state(keys))
    assert r.status == 0, r.text
    got = (r.file("/tmp/tool-ran") or b"").decode().splitlines()
    assert len(got) == 7 and WORK_DIR.fullmatch(got[2].rstrip("/")), got
    assert got[:2] + got[3:] == ["update", "-local", "all", "-w", word, "-loop"], got


def test_debug_word_is_refused_before_the_packaged_tool_starts(device, keys):
    share = device.share()
    tool = share / "words-tool"
    tool.write_bytes(WORDS_TOOL)
    package(share, tool=tool, sign=keys / "maker.key")
    r = device.run(f"{UPDATE} -local {SHARE} uImage -d -newopt", share=share, **state(keys, trusted=True))
    assert r.status == 250 and not r.reboot, r.text
    assert "debug mode refused: this device installs only packages signed by a key in /etc/update/keys/." in r.text
    assert r.file("/tmp/tool-ran") is None, "the packaged tool ran with -d"
    assert [c.prog for c in r.calls if c.prog in FLASH_PROGS] == []


# --------------------------------------- refusals before anything stops

FLOOR_FILE = "/etc/update/minimum-version"


@pytest.mark.parametrize("case,status,message", [
    ("unsigned", 250, "refused"),
    ("floor", 248, "version floor: package version R0116P01 is below the minimum version R0116P02, refused.\n"),
    ("board", 253, ""),
    ("version", 254, ""),
])
def test_refusal_on_a_local_road_does_not_reboot(device, keys, case, status, message):
    share = device.share()
    sign = None if case == "unsigned" else keys / "maker.key"
    pub = {"floor": "R0116P01", "version": "R0116P00"}.get(case, "R0116P02")
    package(share, sign=sign, pub=pub, compat="NVR99-Z9" if case == "board" else BOARD)
    st = state(keys, trusted=True)
    if case == "floor":
        st["files"][FLOOR_FILE] = b"R0116P02\n"
    r = device.run(f"{UPDATE} -local {SHARE} all", share=share, **st)
    assert r.status == status, r.text
    assert message in r.text
    assert not r.reboot and "System reboot soon" not in r.text, r.text
    assert f"load or update failed!err:{status - 256}\n" in r.text, r.text
    assert [c.prog for c in r.calls if c.prog in FLASH_PROGS] == []
    assert r.file("/tmp/update_rate.log") == b"101"


def test_refusal_after_a_network_fetch_still_reboots(device, keys):
    share = device.share()
    package(share)
    r = device.run(f"{UPDATE} -tftp 127.0.0.1 all", share=share, servers={"tftp": {"root": SHARE}},
                   **state(keys, trusted=True))
    assert r.reboot and "Update failed. System reboot soon..." in r.text, r.text
    assert [c.prog for c in r.calls if c.prog in FLASH_PROGS] == []


# ---------------------------------------------------------- /tmp/reboot

@pytest.mark.parametrize("planted", [
    "nobody's file",
    "root's, writable by all",
    "a link to root's",
])
def test_a_planted_reboot_program_is_not_run(device, keys, planted):
    share = device.share()
    script = "#!/bin/sh\\necho ran > /tmp/planted-ran\\n"
    by_nobody = as_nobody('printf "' + script + '" > /tmp/reboot; chmod 755 /tmp/reboot')
    plant = {
        "nobody's file": f"rm -f /tmp/reboot; {by_nobody}",
        "root's, writable by all": f"rm -f /tmp/reboot; printf '{script}' > /tmp/reboot; chmod 777 /tmp/reboot",
        "a link to root's": (f"printf '{script}' > /etc/reboot-prog; chmod 755 /etc/reboot-prog; rm -f /tmp/reboot; "
                             f"{as_nobody('ln -s /etc/reboot-prog /tmp/reboot')}"),
    }[planted]
    r = device.run(f"{LOOSE_LINKS}{plant}; {UPDATE} -d -local {SHARE} uImage", share=share,
                   **state(keys, collect=["/tmp/planted-ran"]))
    assert r.file("/tmp/planted-ran") is None, "the planted /tmp/reboot ran"
    assert r.reboot, "the system's reboot still ran"


def test_roots_own_reboot_program_still_runs(device, keys):
    share = device.share()
    r = device.run(f"{UPDATE} -d -local {SHARE} uImage", share=share, **state(keys))
    assert r.calls_of("reboot"), r.text
    assert r.reboot
