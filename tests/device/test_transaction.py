"""One update, one transaction: the interrupted-update flag in the boot
environment brackets the whole request on every road.

Board 0 keeps its boot environment in mtd2 (and the backup in mtd7). The
tool that checked the request sets recovery_status=in_progress once, before
the first flash write of any kind (the device stores of the customization
archive included), and removes it only after the last row of the last pass
has been written and read back; on the relaunch road after its own
read-back of what the packaged tool wrote. The flag is set to "failed" when
a partition the boot loader reads may hold a broken image, and removed when
every such partition was verified even though the run failed (a failed
device store).

Each scenario checks what the flash holds afterwards and the environment as
the boot loader reads it (the environment when its CRC is valid, else the
backup), once through the support reader and once through libubootenv's
fw_printenv, the exit status, and that the next run completes.
"""

import os
import re

import pytest

from support import (BOARD, ENV_SIZE, FLAG, INSTALLED_BUILT as INSTALLED, KINDS, MAIN, MTD_NANDWRITE, REPO, UPDATE,
                     WAIT_FOR, boot_loader_view, entries_of, env_area, flag_of, fwpack_package, image, log_text,
                     valid_size, zip_archive)

POWERCUT = REPO / "tools" / "device" / "guest" / "powercut.py"

ENTRIES = [b"baudrate=115200", b"bootcmd=nboot 0x80000000 0 0x200000", b"bootdelay=1"]
FLAGGED = ENTRIES + [FLAG + b"=in_progress"]
FAILED = ENTRIES + [FLAG + b"=failed"]


def old_image(kind):
    return image(kind, KINDS[kind][1], b"old")


def new_image(kind):
    return image(kind, KINDS[kind][1])


def first_boot_files():
    """The device before the update: old images and the same valid
    environment in both copies."""
    files = {f"/tmp/old/{kind}": old_image(kind) for kind in MAIN}
    files["/tmp/old/env"] = env_area(ENTRIES)
    files["/var/runtime/log/.keep"] = b""
    return files


SETUP = " && ".join(
    [f"{MTD_NANDWRITE} -p -q /dev/{KINDS[kind][0]} /tmp/old/{kind}" for kind in MAIN]
    + ["dd if=/tmp/old/env of=/dev/mtd2 bs=2048 2>/dev/null", "dd if=/tmp/old/env of=/dev/mtd7 bs=2048 2>/dev/null"]
) + " && "


def state(**st):
    st.setdefault("version", INSTALLED)
    st.setdefault("board_type", BOARD)
    st.setdefault("timeout", 300)
    st.setdefault("collect", ["/var/log/update.log", "/tmp/update_rate.log", "/var/runtime/log/update_record.log"])
    if not st.get("keep_flash"):
        files = first_boot_files()
        files.update(st.get("files", {}))
        st["files"] = files
    return st


def package(share, *, tool=None, oem=None):
    members = {kind: new_image(kind) for kind in MAIN}
    if oem is not None:
        members["oem"] = oem
    fwpack_package(share, members, tool=tool, second="20261220")


def partitions(device):
    out = {}
    for kind in MAIN:
        dev, size = KINDS[kind]
        data = device.read_mtd(dev, length=size)
        out[kind] = "new" if data == new_image(kind) else "old" if data == old_image(kind) else "other"
    return out


# libubootenv reads one copy as a single environment (CRC and data, no
# flag byte): as the boot loader does, the environment first, the backup
# when the environment is not valid.
FW_ENV = {"mtd2": b"/dev/mtd2 0x0 0x80000 0x20000 4\n", "mtd7": b"/dev/mtd7 0x0 0x80000 0x20000 4\n"}
FW_SCRIPT = ("for d in mtd2 mtd7; do if fw_printenv -c /tmp/fw_env.$d > /tmp/fw.$d 2>/tmp/fw.$d.err; "
             "then echo \"copy=$d\"; cat /tmp/fw.$d; exit 0; fi; done; echo copy=none")


def fw_printenv_view(device):
    """The entries libubootenv's fw_printenv reads, in the environment's
    order; None when it reads no valid copy."""
    r = device.run(FW_SCRIPT, keep_flash=True, files={f"/tmp/fw_env.{d}": c for d, c in FW_ENV.items()})
    text = r.text
    assert "copy=" in text, text
    if "copy=none" in text:
        return None
    return [line.encode() for line in text.split("\n", 1)[1].splitlines() if line]


def assert_env(device, expected):
    """The boot loader's view of the environment is expected, and
    fw_printenv reads the same."""
    view = boot_loader_view(device)
    assert view == expected, view
    assert fw_printenv_view(device) == expected


def assert_next_run_completes(device, share, words="-local /mnt/share all -w", seen=None, kinds=MAIN):
    """The device boots again (fresh /tmp and RAM, the flash as left) and
    the update completes: every new image of kinds, no flag."""
    r = device.run(f"{UPDATE} {words}", share=share, **state(keep_flash=True))
    assert r.status == 0, r.text
    assert {k: v for k, v in partitions(device).items() if k in kinds} == dict.fromkeys(kinds, "new")
    assert_env(device, ENTRIES)
    if seen is not None:
        assert f"the last update did not finish: recovery_status={seen}\n" in r.text, r.text
    return r


def env_from_dump(data):
    """The boot loader's view of the environment from raw copies taken
    while the tool ran (mtd2's dump, then mtd7's)."""
    for copy in data:
        if copy and valid_size(copy):
            return entries_of(copy, valid_size(copy))
    return None


DUMP_ENV = ("dd if=/dev/mtd2 of=/tmp/env2.{tag} bs=2048 count=256 2>/dev/null; "
            "dd if=/dev/mtd7 of=/tmp/env7.{tag} bs=2048 count=256 2>/dev/null")


def dumped_view(r, tag):
    return env_from_dump([r.file(f"/tmp/env2.{tag}"), r.file(f"/tmp/env7.{tag}")])


# ----------------------------------------------- a cut between two passes

# "uImage program" runs two passes, uImage.bin then Program.bin; each
# partition is erased, written and read back. The boot environment copies
# written over the run: the flag set and removed (two copies each), at
# most a few more where a tool sets and clears it per pass.
CUT_WORDS = "-local /mnt/share uImage program -w"
ENV_MOMENTS = [f"env:{i}" for i in range(1, 7)]
CUT_MOMENTS = ["readback:1", "erase:2"] + ENV_MOMENTS


@pytest.mark.parametrize("road", ["direct", "relaunch"])
@pytest.mark.parametrize("moment", CUT_MOMENTS)
def test_no_cut_between_two_passes_leaves_mixed_firmware_without_the_flag(device, road, moment):
    share = device.share()
    package(share, tool=UPDATE if road == "relaunch" else None)
    r = device.run(f"{SETUP}exec python3 {POWERCUT} {moment} -- {UPDATE} {CUT_WORDS}", share=share,
                   **state(collect=["/var/log/update.log"]))
    left = {k: v for k, v in partitions(device).items() if k in ("uImage", "program")}
    view = boot_loader_view(device)
    if "cut: not reached" in r.text:
        if os.environ.get("UPDATE_POWERCUT_RECORD"):
            with open(os.environ["UPDATE_POWERCUT_RECORD"], "a") as f:
                f.write(f"{road} {moment}: not reached, the run completed\n")
        # The run wrote fewer environment copies: it completed.
        assert "status: 0" in r.text, r.text
        assert left == {"uImage": "new", "program": "new"}
        assert_env(device, ENTRIES)
        return
    assert f"cut: {moment} (" in r.text, r.text
    assert view in (ENTRIES, FLAGGED), view
    # What the cut left, one line per moment, to UPDATE_POWERCUT_RECORD.
    if os.environ.get("UPDATE_POWERCUT_RECORD"):
        with open(os.environ["UPDATE_POWERCUT_RECORD"], "a") as f:
            f.write(f"{road} {moment}: {r.text.split('cut: ', 1)[1].splitlines()[0]}; flag={flag_of(view)}; "
                    + ", ".join(f"{k}={v}" for k, v in left.items()) + "\n")
    # Anything but the old firmware whole (a new kernel over the old
    # program, a half-erased program) is flagged.
    if left != {"uImage": "old", "program": "old"} and left != {"uImage": "new", "program": "new"}:
        assert view == FLAGGED, (left, view)
        assert fw_printenv_view(device) == FLAGGED
    if moment == "erase:2":
        # Right between the passes: the kernel is new, the program old.
        assert left == {"uImage": "new", "program": "old"}, left
        assert view == FLAGGED
    seen = flag_of(view)
    r = assert_next_run_completes(device, share, CUT_WORDS, kinds=("uImage", "program"))
    assert ("the last update did not finish" in r.text) == (seen is not None), r.text


# -------------------------------------------------- packaged tools

LYING_TOOL = b"#!/bin/sh\n/bin/busybox flash_eraseall /dev/mtd4 > /dev/null 2>&1\nexit 0\n"


def test_lying_packaged_tool_leaves_the_flag_failed(device):
    share = device.share()
    (share / "lying-tool").write_bytes(LYING_TOOL)
    package(share, tool=share / "lying-tool")
    r = device.run(f"{SETUP}{UPDATE} -local /mnt/share all -w", share=share, **state())
    # A failed update reboots, into the boot loader's recovery path.
    assert r.reboot and "Update failed. System reboot soon...\n" in r.text, r.text
    assert "read back failed, uImage: /dev/mtd4 differs from the image" in r.text, r.text
    assert device.read_mtd("mtd4", length=16) == b"\xff" * 16
    assert r.file("/tmp/update_rate.log") == b"101"
    assert r.file("/var/runtime/log/update_record.log") is None
    assert_env(device, FAILED)

    # The next run, with a package whose tool writes, recovers the device.
    package(share, tool=UPDATE)
    assert_next_run_completes(device, share, seen="failed")


# A tool of an earlier generation: it writes the images itself (from the
# share) and knows nothing of the flag. While it writes, the environment is
# dumped as the boot loader would read it.
FLAGLESS_TOOL = ("#!/bin/sh\n" + DUMP_ENV.format(tag="tool") + "\n" + "\n".join(
    f"/bin/busybox flash_eraseall /dev/{KINDS[k][0]} > /dev/null 2>&1 && "
    f"/usr/sbin/nandwrite -p /dev/{KINDS[k][0]} -g 0 -l {KINDS[k][1]} -m /mnt/share/{k}.img > /dev/null 2>&1 "
    f"|| exit 1" for k in MAIN) + "\nexit 0\n").encode()


def test_flagless_packaged_tool_writes_inside_the_first_tools_bracket(device):
    share = device.share()
    (share / "old-tool").write_bytes(FLAGLESS_TOOL)
    package(share, tool=share / "old-tool")
    r = device.run(f"{SETUP}{UPDATE} -local /mnt/share all -w", share=share,
                   **state(collect=["/var/log/update.log", "/tmp/env2.tool", "/tmp/env7.tool"]))
    assert r.status == 0, r.text
    assert dumped_view(r, "tool") == FLAGGED
    assert partitions(device) == dict.fromkeys(MAIN, "new")
    assert_env(device, ENTRIES)
    assert_next_run_completes(device, share)


def test_packaged_tool_of_this_generation_leaves_the_flag_to_the_first_tool(device):
    share = device.share()
    package(share, tool=UPDATE)
    r = device.run(f"{SETUP}{UPDATE} -local /mnt/share all -w", share=share, **state())
    assert r.status == 0, r.text
    log = log_text(r)
    # Set once and removed once, both by the first tool, around the relaunch.
    assert log.count("boot environment: recovery_status=in_progress\n") == 1, log
    assert log.count("boot environment: recovery_status removed\n") == 1, log
    assert log.index("boot environment: recovery_status=in_progress\n") < log.index("Launch update cmd") \
        < log.index("boot environment: recovery_status removed\n")
    assert_env(device, ENTRIES)


# ---------------------------------------------------- device stores

MANUINFO = b"VENDOR:Acme\r\nDEVICE_SERIAL_NUMBER:PKG-0001\r\n"


def oem_archive():
    return zip_archive({"oem/manuinfo.txt": MANUINFO, "oem/bootlogo_non.gz": b"\x1f\x8blogo"})


def dump_while(prog, tag):
    """Dumps the environment once prog (a device store) has started; the
    store is slowed down so that it still runs then."""
    return f"({WAIT_FOR.format(prog=prog)}{DUMP_ENV.format(tag=tag)}) & "


@pytest.mark.parametrize("road", ["direct", "relaunch"])
def test_flag_is_set_while_each_device_store_runs(device, road):
    share = device.share()
    package(share, tool=UPDATE if road == "relaunch" else None, oem=oem_archive())
    dumps = [f"/tmp/env{n}.{p}" for n in (2, 7) for p in ("loadtools", "flash_tool")]
    r = device.run(SETUP + dump_while("loadtools", "loadtools") + dump_while("flash_tool", "flash_tool")
                   + f"{UPDATE} -local /mnt/share all -w; s=$?; wait; exit $s", share=share,
                   delay={"loadtools": 2, "flash_tool": 2},
                   **state(collect=["/var/log/update.log"] + dumps))
    assert r.status == 0, r.text
    assert {c.prog for c in r.calls if c.prog in ("loadtools", "flash_tool")} == {"loadtools", "flash_tool"}
    assert dumped_view(r, "loadtools") == FLAGGED
    assert dumped_view(r, "flash_tool") == FLAGGED
    assert_env(device, ENTRIES)


@pytest.mark.parametrize("road", ["direct", "relaunch"])
@pytest.mark.parametrize("store", ["loadtools", "flash_tool"])
def test_failed_store_fails_the_run_and_removes_the_flag(device, road, store):
    share = device.share()
    package(share, tool=UPDATE if road == "relaunch" else None, oem=oem_archive())
    r = device.run(f"{SETUP}{UPDATE} -local /mnt/share all -w", share=share, fail={store: "always"}, **state())
    assert "update failed! please try again!" in r.text and r.reboot, r.text
    assert "load custom failed.\n" in log_text(r) or "load custom failed." in r.text, r.text
    assert r.file("/tmp/update_rate.log") == b"101"
    assert r.file("/var/runtime/log/update_record.log") is None
    # Every partition was written and read back: nothing for the boot loader
    # to recover.
    assert partitions(device) == dict.fromkeys(MAIN, "new")
    assert_env(device, ENTRIES)
    assert_next_run_completes(device, share)


# ------------------------------------------- stop signals on the relaunch road

# A packaged tool whose writers the first tool cannot know as such: a shell
# that starts nandwrite only after a while, and a slow flash_tool. It keeps
# running after a SIGTERM until they are done.
SLOW_TOOL = ("#!/bin/sh\n"
             "trap 'echo term >> /tmp/tool-got-term' TERM\n"
             "( sleep 3; /bin/busybox flash_eraseall /dev/mtd6 > /dev/null 2>&1; /usr/sbin/nandwrite -p /dev/mtd6 -g 0 -l " + str(KINDS["activex"][1])
             + " -m /mnt/share/activex.img > /dev/null 2>&1; echo whole > /tmp/script-writer-done ) &\n"
             "flash_tool w /mnt/share/activex.img\n"
             "wait\nwait\nexit 1\n").encode()


def test_stop_signal_reaches_the_packaged_tool_alone_and_its_writers_are_waited_for(device):
    share = device.share()
    (share / "slow-tool").write_bytes(SLOW_TOOL)
    package(share, tool=share / "slow-tool")
    r = device.run(f"{SETUP}{UPDATE} -local /mnt/share all & t=$!; " + WAIT_FOR.format(prog="flash_tool")
                   + "kill -TERM $t; wait $t; echo status=$?; cat /tmp/script-writer-done; "
                   "pgrep -l nandwrite; pgrep -l flash_tool; echo end",
                   share=share, delay={"flash_tool": 5},
                   **state(collect=["/var/log/update.log", "/tmp/tool-got-term", "/tmp/script-writer-done"]))
    assert not r.reboot, r.text
    # The first tool ended after both writers: nothing of them was left.
    assert r.text.endswith("status=255\nwhole\nend\n"), r.text
    assert "update stopped by signal 15, not finished!\n" in r.text
    assert r.file("/tmp/tool-got-term") == b"term\n"
    stores = r.calls_of("flash_tool")
    assert len(stores) == 1 and stores[0].status == 0, stores
    assert device.read_mtd("mtd6", length=KINDS["activex"][1]) == new_image("activex")
    # Stopped inside the bracket: the boot loader takes the device for half
    # written ("failed" once the first tool's read-back of the stopped
    # tool's rows has run before the process ended).
    view = boot_loader_view(device)
    assert view in (FLAGGED, FAILED), view
    assert fw_printenv_view(device) == view
    package(share, tool=UPDATE)
    assert_next_run_completes(device, share, seen=flag_of(view))


# -------------------------------------------- a flag that cannot be removed

# Once the first partition is being written, the environment devices stop
# answering as flash for the tool (bound over by /dev/null in the
# scenario's own mounts); the flash itself keeps the flag.
HIDE_ENV = ("(" + WAIT_FOR.format(prog="nandwrite")
            + "mount --bind /dev/null /dev/mtd2 && mount --bind /dev/null /dev/mtd7) & ")


def test_flag_that_cannot_be_removed_fails_the_run_without_a_reboot(device):
    share = device.share()
    package(share)
    r = device.run(f"{SETUP}{HIDE_ENV}{UPDATE} -local /mnt/share all; s=$?; wait; echo status=$s", share=share,
                   delay={"nandwrite": 1}, **state())
    assert not r.reboot, r.text
    assert "status=246\n" in r.text, r.text  # UPDATE_FLAG_STUCK
    assert re.search(r"every image was written and verified, but recovery_status cannot be removed from the "
                     r"boot environment: the device is not rebooted", r.text), r.text
    assert "System reboot" not in r.text, r.text
    assert partitions(device) == dict.fromkeys(MAIN, "new")
    assert_env(device, FLAGGED)
    assert_next_run_completes(device, share, seen="in_progress")


# -------------------------------------------- a flag that cannot be set

def full_env():
    """A valid environment with no room left for the flag."""
    room = ENV_SIZE - 4 - sum(len(e) + 1 for e in ENTRIES) - 1
    filler = b"filler=" + b"x" * (room - len(b"filler=") - 1 - 8)
    return env_area(ENTRIES + [filler])


def test_valid_environment_that_cannot_take_the_flag_refuses_the_update(device):
    share = device.share()
    package(share)
    env = full_env()
    r = device.run(f"{SETUP}{UPDATE} -local /mnt/share all", share=share,
                   **state(files={"/tmp/old/env": env}))
    assert "the boot environment cannot take recovery_status=in_progress, nothing is written\n" in r.text, r.text
    assert r.status == 247, r.text  # UPDATE_FLAG_UNSET
    assert not r.reboot, r.text
    assert not r.calls_of("flash_eraseall") and not r.calls_of("nandwrite")
    assert partitions(device) == dict.fromkeys(MAIN, "old")
    assert device.read_mtd("mtd2", length=ENV_SIZE) == env
    assert device.read_mtd("mtd7", length=ENV_SIZE) == env


def test_no_valid_environment_keeps_the_update_going_and_writes_no_environment(device):
    share = device.share()
    package(share)
    blank = b"\xff" * ENV_SIZE
    r = device.run(f"{SETUP}{UPDATE} -local /mnt/share all -w", share=share,
                   **state(files={"/tmp/old/env": blank}))
    assert r.status == 0, r.text
    assert log_text(r).count("no valid boot environment, recovery_status not changed\n") == 1, log_text(r)
    assert partitions(device) == dict.fromkeys(MAIN, "new")
    assert device.read_mtd("mtd2", length=ENV_SIZE) == blank
    assert boot_loader_view(device) is None
