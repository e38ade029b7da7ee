"""Power cuts during an update, and the interrupted-update flag in the boot
environment that the boot loader and the next run read.

The cut driver (tools/device/guest/powercut.py) runs one relaunched
"all u-boot" update of board 0, with the boot environment refresh, and cuts
the power at a named flash operation: every process of the device killed at
once, the flash kept as it was.  The device then boots again (fresh /tmp and
RAM, the flash as left) and the same update runs once more.  After each cut:

- a boot environment copy is valid, and the one the boot loader reads (the
  environment when valid, else the backup) holds the entries as before or
  as intended, never a mix;
- every partition holds its old image or its new one, or the flag is set in
  the environment the boot loader reads;
- the boot loader partition holds its old image or its new one: the one
  window a cut cannot be recovered from is inside the boot loader's own
  erase and write (no boot loader is left to read the flag). Those moments
  have an outcome of their own, "unrecoverable": the partition neither old
  nor new, the flag set; an update that carries the boot loader already
  installed never opens that window (the partition is read first and left
  alone);
- the update run again completes, writes every new image and clears the flag.

A representative set of moments runs with the suite; all of them with
UPDATE_POWERCUT=all (see tests/device/README.md).
"""

import os
import re

import pytest

from conftest import Device
from support import (BOARD, ENV_SIZE, FLAG, INSTALLED_BUILT as INSTALLED, KINDS, REPO, UPDATE, boot_loader_view,
                     env_area, flag_of, image, log_text, make_package, work)

POWERCUT = REPO / "tools" / "device" / "guest" / "powercut.py"
MTDBIN = "/usr/lib/testdevice/bin"

ENTRIES = [b"baudrate=115200", b"bootcmd=nboot 0x80000000 0 0x200000", b"bootdelay=1"]
WORDS = "-local /mnt/share all u-boot -w"

# What one update of this package does to the flash: an erase, a write and
# a read-back of each of its four partitions, and the boot environment copy
# writes of the refresh and of the flag set and removed around each pass
# (counted by the uncut run: 10 today).
PARTITION_OPS = 4
MOST_ENV_WRITES = 16


def all_moments():
    out = []
    for i in range(1, PARTITION_OPS + 1):
        out += [f"erase:{i}", f"erase:{i}:middle"]
    for i in range(1, PARTITION_OPS + 1):
        out += [f"write:{i}", f"write:{i}:middle", f"readback:{i}"]
    for i in range(1, MOST_ENV_WRITES + 1):
        out += [f"env:{i}", f"env:{i}:middle"]
    return out + [f"erase:{BOOT_DEV}:middle", f"write:{BOOT_DEV}", f"write:{BOOT_DEV}:middle"]


# The program partition half erased, the kernel half written, the first
# boot environment copy write (the backup, as the flag is first set) erased
# and not written, and the boot loader half written (unrecoverable).
BOOT_DEV = "mtd1"
REPRESENTATIVE = ["erase:2:middle", "write:1:middle", "env:1:middle", f"write:{BOOT_DEV}:middle"]
MOMENTS = all_moments() if os.environ.get("UPDATE_POWERCUT") == "all" else REPRESENTATIVE


@pytest.fixture(scope="module")
def package(device_machine):
    share = device_machine.new_share()
    make_package(share, tool=True, kinds=tuple(KINDS))
    return share


def device_state(**state):
    state.setdefault("version", INSTALLED)
    state.setdefault("board_type", BOARD)
    state.setdefault("timeout", 300)
    state.setdefault("stdin", "yes\r")  # the boot loader pass asks on the console
    state.setdefault("collect", ["/var/log/update.log"])
    files = state.setdefault("files", {})
    files["/var/runtime/log/.keep"] = b""
    return state


def first_boot_files():
    """The device before the update: old images in every partition and the
    same valid environment in both copies."""
    files = {f"/tmp/old/{kind}": image(kind, size, b"old") for kind, (_, size) in KINDS.items()}
    files["/tmp/old/env"] = env_area(ENTRIES)
    return files


SETUP = " && ".join(
    [f"{MTDBIN}/nandwrite -p -q /dev/{dev} /tmp/old/{kind}" for kind, (dev, _) in KINDS.items()]
    + ["dd if=/tmp/old/env of=/dev/mtd2 bs=2048 2>/dev/null", "dd if=/tmp/old/env of=/dev/mtd7 bs=2048 2>/dev/null"])


def run_cut(device, share, moment):
    cmd = f"{SETUP} && exec python3 {POWERCUT} {moment} -- {UPDATE} {WORDS}"
    return device.run(cmd, share=share, **device_state(files=first_boot_files()))


def in_boot_loader_window(r):
    """Whether the cut came inside the boot loader's erase (a block of it
    erased) or write: the partition then holds no whole boot loader."""
    m = re.search(r"cut: \S+ \((erase|write) \d+ of (mtd\d+), (\d+) of", r.text)
    return bool(m) and m.group(2) == BOOT_DEV and (m.group(1) == "write" or int(m.group(3)) > 0)


def ops_of(r):
    m = re.search(r"ops: erases=(\d+) writes=(\d+) readbacks=(\d+) env=(\d+)", r.text)
    assert m, r.text
    return dict(zip(("erases", "writes", "readbacks", "env"), map(int, m.groups())))


def partitions(device):
    out = {}
    for kind, (dev, size) in KINDS.items():
        data = device.read_mtd(dev, length=size)
        out[kind] = "new" if data == image(kind, size) else "old" if data == image(kind, size, b"old") else "other"
    return out


@pytest.fixture(scope="module")
def uncut(device_machine, package):
    """The update under the cut driver without a cut: what it does."""
    device = Device(device_machine)
    r = run_cut(device, package, "none")
    return r, partitions(device), boot_loader_view(device)


def test_the_uncut_update_counts_its_flash_operations(uncut):
    r, left, view = uncut
    assert "cut: not reached\nstatus: 0\n" in r.text, r.text
    ops = ops_of(r)
    assert (ops["erases"], ops["writes"], ops["readbacks"]) == (PARTITION_OPS,) * 3, ops
    # Two copies each for the flag set once and removed once around the whole
    # request, and for the refresh, at least.
    assert 6 <= ops["env"] <= MOST_ENV_WRITES, ops
    assert left == dict.fromkeys(KINDS, "new")
    assert view == ENTRIES


@pytest.mark.parametrize("moment", MOMENTS)
def test_power_cut_leaves_a_device_that_boots_and_updates_again(device, package, uncut, moment):
    kind, index = moment.split(":")[:2]
    if kind == "env" and int(index) > ops_of(uncut[0])["env"]:
        pytest.skip(f"the update writes {ops_of(uncut[0])['env']} boot environment copies")
    r = run_cut(device, package, moment)
    assert f"cut: {moment} (" in r.text, r.text

    view = boot_loader_view(device)
    assert view is not None, "both boot environment copies invalid"
    flagged = ENTRIES + [FLAG + b"=in_progress"]
    assert view in (ENTRIES, flagged), view
    left = partitions(device)
    unrecoverable = in_boot_loader_window(r)
    # What the cut left, one line per moment, to UPDATE_POWERCUT_RECORD.
    if os.environ.get("UPDATE_POWERCUT_RECORD"):
        with open(os.environ["UPDATE_POWERCUT_RECORD"], "a") as f:
            f.write(f"{moment}: {r.text.split('cut: ', 1)[1].splitlines()[0]}; flag={flag_of(view)}; "
                    + ", ".join(f"{k}={v}" for k, v in left.items())
                    + f"; outcome={'unrecoverable' if unrecoverable else 'boots'}\n")
    if flag_of(view) is None:
        assert "other" not in left.values(), left
    if unrecoverable:
        # Known: no whole boot loader is left to read the flag, which says so.
        assert left["uboot"] == "other", left
        assert flag_of(view) == "in_progress", view
    else:
        assert left["uboot"] in ("old", "new"), left

    # The device boots again (after an unrecoverable cut only when started
    # by other means): /tmp and RAM are new, the flash is as the cut left it.
    again = device.run([str(UPDATE)] + WORDS.split(), share=package, keep_flash=True, **device_state())
    assert again.status == 0, again.text
    assert partitions(device) == dict.fromkeys(KINDS, "new")
    assert boot_loader_view(device) == ENTRIES
    said = f"the last update did not finish: recovery_status={flag_of(view)}\n"
    assert (said in again.text) == (flag_of(view) is not None), again.text
    # A boot loader the cut left whole and new is not written again.
    unchanged = "boot loader unchanged, not written\n" in log_text(again)
    assert unchanged == (left["uboot"] == "new"), log_text(again)


def plain_package(share):
    """The same images without the tool: the installed tool writes them."""
    make_package(share)


def test_flag_marks_a_failed_pass_and_the_next_runs_say_so(device):
    share = device.share()
    plain_package(share)
    # The program write fails every attempt once the kernel is written.
    setup = "dd if=/tmp/old/env of=/dev/mtd2 bs=2048 2>/dev/null && dd if=/tmp/old/env of=/dev/mtd7 bs=2048 2>/dev/null"
    r = device.run(f"{setup} && {UPDATE} -local /mnt/share all -w", share=share,
                   fail={"nandwrite@mtd5": "always"},
                   **device_state(files={"/tmp/old/env": env_area(ENTRIES)}))
    assert "update program failed." in log_text(r)
    assert boot_loader_view(device) == ENTRIES + [FLAG + b"=failed"]
    log = work(log_text(r))
    # Set before the first erase, failed after the failed write.
    assert log.index("boot environment: recovery_status=in_progress\n") \
        < log.index("WORK/busybox flash_eraseall /dev/mtd4\n") \
        < log.index("update program failed.") < log.index("boot environment: recovery_status=failed\n")

    # The device boots again: -i shows the flag, and a verification says so and leaves it.
    before = [device.read_mtd(d, length=ENV_SIZE, bad="padbad") for d in ("mtd2", "mtd7")]
    r = device.run(f"{UPDATE} -i; {UPDATE} -local /mnt/share all -check", share=share, keep_flash=True,
                   **device_state())
    assert "Inerversion: KXLPM512T204C07-OLD\nLast update not finished: recovery_status=failed\n" in r.text, r.text
    assert r.text.count("the last update did not finish: recovery_status=failed\n") == 1, r.text
    assert r.status == 0, r.text
    assert [device.read_mtd(d, length=ENV_SIZE, bad="padbad") for d in ("mtd2", "mtd7")] == before

    # A successful update clears it; -i then shows nothing more.
    r = device.run(f"{UPDATE} -local /mnt/share all -w && {UPDATE} -i", share=share, keep_flash=True,
                   **device_state())
    assert r.status == 0, r.text
    assert boot_loader_view(device) == ENTRIES
    assert "boot environment: recovery_status removed\n" in log_text(r)
    assert "Last update not finished" not in r.text.split("Inerversion:")[-1]
