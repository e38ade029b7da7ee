"""Run control on the test device: one run at a time whatever path starts it,
a verification request that stays one through the hand-over, no reboot
under a running flash writer, termination signals while writing, status
files that are whole at every moment, children that leave the console alone,
and the relaunch word of a TV configuration pass."""

import ast
import re

import pytest

from support import (DRIVERS, INSTALLED_BUILT as INSTALLED, KINDS, QUICK, STALL, UPDATE, WAIT_FOR, WRITER,
                     assert_erased, assert_writers_finished, assert_written, built, fwpack_package, image,
                     log_messages, make_package, run_on_board, work, zip_archive)
from testdevice.machine import nand_flash

RELAUNCH_DRIVER = DRIVERS / "relaunch_driver"


def run_sh(device, share, script, **state):
    state.setdefault("version", INSTALLED)
    state.setdefault("collect", ("/var/log/update.log", "/tmp/update_rate.log"))
    state.setdefault("timeout", 240)
    return run_on_board(device, share, script, **state)


def calls_of(r, prog):
    return [c for c in r.calls if c.prog == prog]


def test_second_run_by_full_path_is_refused(device, share):
    images = make_package(share)
    r = run_sh(device, share,
               f"cp {UPDATE} /usr/bin/update; "
               "/usr/bin/update -local /mnt/share all -w > /tmp/first.out 2>&1 & first=$!; "
               + WAIT_FOR.format(prog="nandwrite") +
               "/usr/bin/update -local /mnt/share all; echo second=$?; "
               "wait $first; echo first=$?",
               delay={"nandwrite": 2}, collect=("/tmp/first.out",))
    assert not r.reboot, r.text
    assert "Update is running, please wait.\nsecond=255\n" in r.text
    assert "first=0\n" in r.text
    assert "done!\n" in r.file("/tmp/first.out").decode()
    assert_written(device, images)
    assert_writers_finished(r)


def test_process_of_the_same_name_without_the_lock_is_counted(device, share):
    # An older tool takes no lock: the process count, by the command's name
    # without its directory, still finds it. The new run starts once the old
    # one runs under its name (a forked shell that has not reached exec yet
    # would not be counted).
    make_package(share)
    r = run_sh(device, share,
               "mkdir -p /tmp/old; printf '#!/bin/sh\\nsleep 30\\n' > /tmp/old/update; chmod +x /tmp/old/update; "
               "/tmp/old/update & "
               "i=0; until grep -qx update /proc/$!/comm 2>/dev/null || [ $i -ge 600 ]; do sleep 0.05; "
               "i=$((i + 1)); done; "
               f"cp {UPDATE} /usr/bin/update; /usr/bin/update -local /mnt/share all -w; echo status=$?; "
               "kill $!")
    assert not r.reboot
    assert "Update is running, please wait.\nstatus=255\n" in r.text
    assert not calls_of(r, "nandwrite")
    assert_erased(device, "uImage")


def test_two_runs_started_together_one_runs_each_time(device, share):
    images = make_package(share, kinds=("uImage",))
    trials = 10
    r = run_sh(device, share,
               f"cp {UPDATE} /usr/bin/update; "
               f"for i in $(seq {trials}); do "
               "update -local /mnt/share uImage -w > /tmp/a.$i 2>&1 & a=$!; "
               "update -local /mnt/share uImage -w > /tmp/b.$i 2>&1 & b=$!; "
               "wait $a; sa=$?; wait $b; sb=$?; echo \"trial $i $sa $sb\"; "
               "grep -l 'Update is running, please wait.' /tmp/a.$i /tmp/b.$i; "
               "done; ls /tmp",
               timeout=400)
    assert not r.reboot, r.text
    results = re.findall(r"^trial (\d+) (\d+) (\d+)$", r.text, re.M)
    assert len(results) == trials, r.text
    for _, sa, sb in results:
        assert sorted((sa, sb)) == ["0", "255"], r.text
    # The refused one said why, and only it did.
    assert len(re.findall(r"^/tmp/[ab]\.\d+$", r.text, re.M)) == trials, r.text
    assert not re.search(r"memupdate\.\d+", r.text)  # no private copy left behind
    assert len(calls_of(r, "nandwrite")) == trials
    assert_written(device, images)


def recorder_tool(share, name="tool.sh", extra=""):
    """A packaged update tool that is the real one but knows one more word,
    "-newopt", as a newer tool would."""
    tool = share / name
    tool.write_text("#!/bin/sh\n"
                    f"echo \"$@\" >> /tmp/packaged.argv\n{extra}"
                    "for a do shift; [ \"$a\" = -newopt ] || set -- \"$@\" \"$a\"; done\n"
                    f"exec {UPDATE} \"$@\"\n")
    tool.chmod(0o755)
    return tool


@pytest.mark.parametrize("check", ["-check", "-c"])
def test_verification_request_stays_one_through_the_handover(device, share, check):
    tool = recorder_tool(share)
    make_package(share, extra=["--image", f"update={tool}"])
    r = run_sh(device, share, f"{UPDATE} -local /mnt/share all {check} -newopt",
               collect=("/var/log/update.log", "/tmp/packaged.argv"))
    assert "Launch update cmd (chmod +x WORK/busybox; WORK/busybox update -local 'WORK/' 'all' '-check' " \
           "'-newopt' -loop)" in work(r.text)
    assert work(r.file("/tmp/packaged.argv").decode()) == "update -local WORK/ all -check -newopt -loop\n"
    assert r.status == 0, r.text
    assert not r.reboot
    assert not calls_of(r, "nandwrite") and not calls_of(r, "flash_eraseall")
    assert_erased(device, "uImage")


# --- flash writers and the watch loop (the test build's short limits) ---

def test_slow_writer_is_not_a_stall(device, share):
    quick = built(QUICK)
    images = make_package(share)
    r = run_sh(device, share, f"{quick} -local /mnt/share all -w", delay={"nandwrite": STALL + 4})
    assert r.status == 0, r.text
    assert not r.reboot
    assert "Update failed" not in r.text
    assert_written(device, images)
    assert_writers_finished(r)


def test_slow_writer_of_a_relaunched_tool_is_not_a_stall(device, share):
    quick = built(QUICK)
    images = make_package(share, extra=["--image", f"update={quick}"])
    r = run_sh(device, share, f"{quick} -local /mnt/share all -w", delay={"nandwrite": STALL + 4})
    assert r.status == 0, r.text
    assert not r.reboot
    assert "Launch update cmd" in r.text and "Update failed" not in r.text
    assert_written(device, images)
    assert_writers_finished(r)


def test_writer_past_its_limit_is_waited_for_before_the_reboot(device, share):
    quick = built(QUICK)
    make_package(share)
    r = run_sh(device, share, f"{quick} -local /mnt/share all -w", delay={"nandwrite": WRITER + 8})
    assert r.reboot, r.text
    assert re.search(r"flash writer \d+ still running, waiting for it to end\n", r.text), r.text
    assert "Update failed. System reboot soon...\n" in r.text
    # The one writer that ran finished; nothing was started after the stall.
    assert len(calls_of(r, "nandwrite")) == 1
    assert_writers_finished(r)
    data = image("uImage", KINDS["uImage"][1])
    assert device.read_mtd("mtd4", length=len(data)) == data


def test_stall_under_a_slow_device_store_waits_for_it(device, share):
    quick = built(QUICK)
    (share / "custom.zip").write_bytes(zip_archive({"oem/manuinfo.txt": "VENDOR:Acme\r\n"}))
    make_package(share, extra=["--image", f"oem={share / 'custom.zip'}"])
    # The loader stores into the device: past the writer limit the run is
    # stalled, starts nothing new, and reboots only once the loader is done.
    r = run_sh(device, share, f"{quick} -local /mnt/share all -w", delay={"loadtools": WRITER + 8}, timeout=180)
    assert r.reboot, r.text
    assert "Update failed. System reboot soon...\n" in r.text, r.text
    assert re.search(r"flash writer \d+ still running, waiting for it to end\n", r.text), r.text
    loaders = calls_of(r, "loadtools")
    assert len(loaders) == 1 and loaders[0].status == 0  # waited for, not ended
    # Nothing new started after the stall.
    assert "run stopped, not started" in "\n".join(log_messages(r))
    assert not calls_of(r, "nandwrite") and not calls_of(r, "flash_eraseall")


@pytest.mark.parametrize("sig", ["KILL", "TERM"])
def test_relaunched_tool_killed_while_its_writer_writes(device, share, sig):
    images = make_package(share, extra=["--image", f"update={UPDATE}"])
    r = run_sh(device, share,
               f"{UPDATE} -local /mnt/share all -w & "
               + WAIT_FOR.format(prog="nandwrite") +
               f"kill -{sig} $(pgrep -f '^/tmp/update\\.[A-Za-z0-9]*/busybox update'); wait",
               delay={"nandwrite": 4})
    assert r.reboot, r.text
    assert re.search(r"flash writer \d+ still running, waiting for it to end\n", r.text), r.text
    if sig == "TERM":
        assert "update stopped by signal 15, not finished!\n" in r.text
    assert "Update failed. System reboot soon...\n" in r.text
    assert len(calls_of(r, "nandwrite")) == 1
    assert_writers_finished(r)
    assert device.read_mtd("mtd4", length=len(images["uImage"])) == images["uImage"]
    assert_erased(device, "program")


@pytest.mark.parametrize("sig,num,tool", [("TERM", 15, False), ("INT", 2, False), ("HUP", 1, False),
                                          ("TERM", 15, True)])
def test_termination_signal_while_writing(device, share, sig, num, tool):
    images = make_package(share, extra=["--image", f"update={UPDATE}"] if tool else [])
    r = run_sh(device, share,
               f"{UPDATE} -local /mnt/share all -w & t=$!; "
               + WAIT_FOR.format(prog="nandwrite") +
               f"kill -{sig} $t; wait $t; echo status=$?; pgrep -l nandwrite; echo end",
               delay={"nandwrite": 3})
    assert not r.reboot, r.text
    assert r.text.endswith("status=255\nend\n"), r.text  # no writer left behind
    assert f"update stopped by signal {num}, not finished!\n" in r.text
    assert r.file("/tmp/update_rate.log") == b"101"
    # The running writer finished; no later partition was touched.
    assert len(calls_of(r, "nandwrite")) == 1
    assert_writers_finished(r)
    assert device.read_mtd("mtd4", length=len(images["uImage"])) == images["uImage"]
    assert_erased(device, "program")


# --- status files ---

READER = r"""
import os
seen, last = [], None
open('/tmp/reader-ready', 'w').close()
while not os.path.exists('/tmp/stop-reader'):
    try:
        with open('/tmp/update_rate.log') as f:
            v = (os.fstat(f.fileno()).st_ino, f.read())
    except FileNotFoundError:
        v = None
    if v != last:
        seen.append(v)
        last = v
with open('/tmp/seen', 'w') as f:
    f.write(repr(seen))
"""


def test_progress_file_is_whole_for_a_polling_reader(device, share):
    images = make_package(share, extra=["--image", f"update={UPDATE}"])
    (share / "reader.py").write_text(READER)
    r = run_sh(device, share,
               "python3 /mnt/share/reader.py & reader=$!; "
               "until [ -e /tmp/reader-ready ]; do sleep 0.1; done; "
               f"{UPDATE} -local /mnt/share all -w; echo status=$?; touch /tmp/stop-reader; wait $reader",
               collect=("/tmp/seen", "/tmp/update_rate.log"))
    assert "status=0\n" in r.text, r.text
    seen = ast.literal_eval(r.file("/tmp/seen").decode())
    values = [v[1] for v in seen if v is not None]
    # Both tools' reports, and never an empty or cut value.
    assert all(re.fullmatch(r"[1-9]?\d|10[01]", v) for v in values), seen
    assert values[-1] == "100" and "20" in values and "60" in values, seen
    # Every new value came as a new file: no reader ever had the file it
    # opened rewritten under it (a truncated file, then its digits).
    changes = [(a, b) for a, b in zip(seen, seen[1:]) if a is not None and b is not None and a[1] != b[1]]
    assert changes and all(a[0] != b[0] for a, b in changes), seen
    assert_written(device, images)


# --- children and the console ---

def test_archive_member_never_replaces_a_file_through_the_console(device, share):
    (share / "custom.zip").write_bytes(zip_archive({"busybox": "#!/bin/sh\necho replaced\n",
                                                    "oem/manuinfo.txt": "VENDOR:Acme\r\n"}))
    images = make_package(share, extra=["--image", f"oem={share / 'custom.zip'}"])
    # A request without the OEM kind: the refused archive is only logged.
    r = run_sh(device, share,
               f"cp {UPDATE} /tmp/busybox; {UPDATE} -local /mnt/share uImage -w; echo status=$?; "
               f"cmp /tmp/busybox {UPDATE} && echo same",
               stdin=b"y\ny\ny\n", timeout=120)
    assert "status=0\nsame\n" in r.text, r.text
    assert "tar file WORK/custom.zip failed." in [work(m) for m in log_messages(r)], log_messages(r)
    assert_written(device, {"uImage": images["uImage"]})


# --- kind encoding of the relaunch ---

def test_tv_configuration_pass_relaunches_with_its_own_word(device, share):
    driver = built(RELAUNCH_DRIVER)
    tool = share / "tool.sh"
    # The packaged tool shows its words and writes the image, which the
    # running tool then reads back; the image's offset is the FileOffset of
    # descriptor 14 (at 2052 + 14 * 144 + 132).
    tool.write_text("#!/bin/sh\necho \"$@\" > /tmp/packaged.argv\n"
                    "off=$(od -An -tu4 -j 4200 -N 4 /tmp/Program.bin)\n"
                    "/usr/sbin/nandwrite -p /dev/mtd9 -g $off -l 8192 -m /tmp/Program.bin\n")
    tool.chmod(0o755)
    fwpack_package(share, {"tvconfig": image("tvconfig", 8192)}, board=6, tool=tool)
    r = run_sh(device, share, f"cp /mnt/share/Program.bin /tmp/Program.bin; "
               f"{driver} 6 /tmp/Program.bin -local /tmp tvconfig",
               flash=nand_flash(parts=[8] * 10),  # board 6 keeps the TV configuration on /dev/mtd9
               collect=("/tmp/packaged.argv",))
    assert "byfile=0\n" in r.text, r.text
    assert "after encode, szUpdatePara: tvconfig  -w\n" in r.text
    assert r.file("/tmp/packaged.argv") == b"update -local /tmp/ tvconfig -w -loop\n"
