"""scripts/device run, as a developer types it (each run boots its own machine)."""

import subprocess

import pytest

from support import REPO

DEVICE = REPO / "scripts" / "device"


def device_run(*args, timeout=300):
    return subprocess.run([str(DEVICE), "run", *args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def host_init_start():
    with open("/proc/1/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


def test_run_shows_board_type_and_partitions(tmp_path):
    r = device_run("--board-type", "NVR16-C8", "--", "sh", "-c", "cat /proc/board_type /proc/mtd")
    assert r.returncode == 0, r.stderr.decode()
    lines = r.stdout.decode().splitlines()
    assert lines[0] == "NVR16-C8"
    assert lines[1].startswith("dev:")
    assert [l.split(":")[0] for l in lines[2:]] == [f"mtd{i}" for i in range(8)]


def test_run_reports_a_reboot_request_and_leaves_the_host_alone():
    before = host_init_start()
    r = device_run("--", "sh", "-c", "kill -TERM 1")
    assert r.stdout.decode().splitlines()[-1] == "device: reboot requested"
    assert host_init_start() == before


@pytest.mark.parametrize("options, command, expected", [
    (["--uboot-rev", "U-Boot 2014.07"], "cat /proc/uboot_rev", "U-Boot 2014.07\n"),
    (["--cmdline", "root=/dev/mtdblock5 rootfstype=squashfs"], "cat /proc/cmdline",
     "root=/dev/mtdblock5 rootfstype=squashfs\n"),
    (["--badblocks", "mtd5:2,mtd5:7", "--nor"], "cat /sys/class/mtd/mtd0/type /sys/class/mtd/mtd5/bad_blocks",
     "ram\n2\n"),
])
def test_run_options_set_the_device_state(options, command, expected, tmp_path):
    r = device_run(*options, "--", "sh", "-c", command)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode() == expected


def test_run_share_nvram_stdin_and_exit_status(tmp_path):
    (tmp_path / "nvram.txt").write_text("MAC_ADDRESS=01:02:03:04:05:06\n")
    (tmp_path / "answer").write_text("y\n")
    r = device_run("--share", str(tmp_path), "--nvram", str(tmp_path / "nvram.txt"),
                   "--stdin", str(tmp_path / "answer"), "--",
                   "sh", "-c", "cat /proc/nvram > /mnt/share/seen; read a; echo answer=$a; exit 3")
    assert r.returncode == 3
    assert r.stdout == b"answer=y\n"
    assert (tmp_path / "seen").read_text() == "MAC_ADDRESS=01:02:03:04:05:06\n"
