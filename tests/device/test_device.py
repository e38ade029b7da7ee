"""The test device itself: board interfaces, flash, scenario init, programs."""

import hashlib

import pytest

from support import image
from testdevice.machine import nand_flash, ROOTFS_CMDLINES

ERASE = 0x20000
PAGE = 0x800

# Board 0 as the device presents it: /proc/mtd of the emulated NAND chip.
BOARD0_MTD = [
    ("mtd0", 0x20000), ("mtd1", 0xC0000), ("mtd2", 0x80000), ("mtd3", 0x800000),
    ("mtd4", 0x800000), ("mtd5", 0x6880000), ("mtd6", 0x500000), ("mtd7", 0x120000),
]


def test_board_texts_and_partitions(device):
    r = device.run("cat /proc/board_type /proc/uboot_rev; cat /proc/mtd",
                   board_type="NVR8-B2", uboot_rev="U-Boot 2016.09 (Jan 01 2021)")
    assert r.status == 0, r.stderr
    lines = r.text.splitlines()
    assert lines[:2] == ["NVR8-B2", "U-Boot 2016.09 (Jan 01 2021)"]
    assert lines[2] == "dev:    size   erasesize  name"
    parts = [(l.split(":")[0], int(l.split()[1], 16), int(l.split()[2], 16)) for l in lines[3:]]
    assert parts == [(n, size, ERASE) for n, size in BOARD0_MTD]


@pytest.mark.parametrize("text, raw", [
    ("ABC", False),          # a line with its newline
    ("ABC", True),           # the same line without one
    ("", False),             # an empty first line
])
def test_board_type_text_is_served_as_set(device, text, raw):
    r = device.run("cat /proc/board_type", board_type=text, raw_texts=raw)
    assert r.status == 0
    assert r.stdout == (text + ("" if raw else "\n")).encode()


def test_nvram_version_and_cmdline_come_from_the_scenario(device):
    nvram = "DEVICE_SERIAL_NUMBER=XY123\nMAC_ADDRESS=aa:bb:cc:dd:ee:ff\n"
    version = "PUB:V4.1.25 build 200101\nINN:4.1.25.1\nBUILD:200101 120000\n"
    r = device.run("cat /proc/nvram | grep MAC_ADDRESS; cat /.version; cat /proc/cmdline",
                   nvram=nvram, version=version, cmdline="root=/dev/mtdblock5 rootfstype=jffs2")
    assert r.text == "MAC_ADDRESS=aa:bb:cc:dd:ee:ff\n" + version + "root=/dev/mtdblock5 rootfstype=jffs2\n"
    r = device.run("test -e /.version || echo no-version")
    assert r.text == "no-version\n"


@pytest.mark.parametrize("rootfs", ["yaffs2", "jffs2", "squashfs", "none"])
def test_cmdline_names_the_root_file_system(device, rootfs):
    r = device.run("cat /proc/cmdline", rootfs=rootfs)
    line = r.text.rstrip("\n")
    assert line == ROOTFS_CMDLINES[rootfs]
    named = [fs for fs in ("yaffs2", "jffs2", "squashfs") if fs in line]
    assert named == ([] if rootfs == "none" else [rootfs])


def _host_init():
    with open("/proc/1/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return fields[19]  # start time: a different process if it changed


@pytest.mark.parametrize("command, reboot, syscall", [
    ("kill -TERM 1", True, False),
    ("reboot", True, False),           # busybox reboot sends SIGTERM to PID 1
    ("sleep 1; kill -TERM 1; sleep 30", True, False),
    ("reboot -f", False, True),        # the system call ends the namespace's init
    ("true", False, False),
])
def test_reboot_reaches_the_scenario_init_only(device, command, reboot, syscall):
    before = _host_init()
    r = device.run(command, timeout=60)
    assert (r.reboot, r.reboot_syscall, r.timeout) == (reboot, syscall, False)
    assert _host_init() == before
    # The machine goes on serving scenarios.
    assert device.run("echo alive").text == "alive\n"


def test_scenario_init_reaps_orphans_and_ends_leftovers(device):
    # Orphans that exit become zombies of PID 1 unless it reaps them; a
    # long-running orphan must not keep the scenario alive.
    r = device.run("(sh -c 'exit 3' &); (sh -c 'exit 4' &); (sleep 500 &); sleep 1; "
                   "ps -o pid,stat,comm | grep -c ' Z ' || true", timeout=60)
    assert r.status == 0 and not r.timeout
    assert r.text == "0\n"
    left = device.exec("cat /proc/[0-9]*/comm 2>/dev/null | grep -x sleep || true")
    assert left.text == ""


def test_scenario_init_is_pid_1_and_only_the_scenario_is_visible(device):
    r = device.run("cat /proc/1/comm; ps -o comm | sort | uniq")
    comm = r.text.splitlines()
    assert comm[0] == "devinit"
    # Busybox may run ps, sort and uniq in forked shells, or re-run itself
    # through /proc/self/exe.
    assert {"devinit", "daemon", "core", "sh"} <= set(comm[1:]) <= \
        {"COMMAND", "devinit", "daemon", "core", "sh", "exe", "ps", "sort", "uniq"}


def test_application_processes_run_and_can_be_stopped(device):
    r = device.run("pidof daemon core | wc -w; killall daemon core; sleep 1; "
                   "pidof daemon core | wc -w")
    assert r.text.split() == ["2", "0"]
    assert sorted(l.split()[0] for l in r.apps_started) == ["core", "daemon"]
    r = device.run("pidof daemon core | wc -w", apps=False)
    assert r.text.split() == ["0"]


def test_every_scenario_starts_clean(device):
    r = device.run("echo x >/tmp/left; echo y >/var/left; echo PUB:V1 >/.version; "
                   "/bin/busybox flash_eraseall /dev/mtd3 >/dev/null; "
                   "printf data > /tmp/d; nandwrite -p /dev/mtd3 -g 0 -l 4 -m /tmp/d")
    assert r.status == 0, r.stderr
    assert device.read_mtd("mtd3", 0, 4) == b"data"
    r = device.run("test -e /tmp/left || echo no-tmp; test -e /var/left || echo no-var; "
                   "test -e /.version || echo no-version; ls /var/testdevice/calls | wc -l; ls /tmp/reboot")
    assert r.text.split() == ["no-tmp", "no-var", "no-version", "0", "/tmp/reboot"]
    assert device.read_mtd("mtd3") == b"\xff" * 0x800000


@pytest.mark.parametrize("dev, bad, length, skip", [
    ("mtd4", [1], 3 * ERASE + 1234, 0),           # a bad block inside the image
    ("mtd4", [0, 2], 2 * ERASE + PAGE, 4096),     # bad first block, odd input offset
    ("mtd5", [3], 700 * 1000, 777),
    ("mtd6", [], 5 * PAGE, 0),
])
def test_nandwrite_writes_around_bad_blocks(device, dev, bad, length, skip):
    share = device.share()
    data = image(f"nand-{length}", skip + length + 999)
    (share / "img.bin").write_bytes(data)
    flash = nand_flash(bad_blocks={dev: bad})
    r = device.run(f"cat /sys/class/mtd/{dev}/bad_blocks; /bin/busybox flash_eraseall /dev/{dev} >/dev/null && "
                   f"/usr/sbin/nandwrite -p /dev/{dev} -g {skip} -l {length} -m /mnt/share/img.bin",
                   flash=flash, share=share)
    assert r.status == 0, r.stderr
    assert r.text.splitlines()[0] == str(len(bad))
    want = data[skip:skip + length]
    assert device.read_mtd(dev, 0, length) == want
    # The bad blocks were left alone: the chip as it stands has erased data there.
    raw = device.read_mtd(dev, 0, (max(bad) + 1) * ERASE if bad else ERASE, bad="dumpbad")
    for b in bad:
        assert raw[b * ERASE:(b + 1) * ERASE] == b"\xff" * ERASE
    call = r.calls_of("nandwrite")[0]
    assert call.argv == ["-p", f"/dev/{dev}", "-g", str(skip), "-l", str(length), "-m", "/mnt/share/img.bin"]
    assert call.status == 0


def test_nandwrite_mboot_writes_the_boot_loader_partition(device):
    data = image("mboot", 6000)
    r = device.run("/bin/busybox flash_eraseall /dev/mtd1 >/dev/null && "
                   "/usr/sbin/nandwrite_mboot -g 100 -l 5000 -m /tmp/img", files={"/tmp/img": data})
    assert r.status == 0, r.stderr
    assert device.read_mtd("mtd1", 0, 5000) == data[100:5100]
    assert r.calls_of("nandwrite_mboot")[0].argv == ["-g", "100", "-l", "5000", "-m", "/tmp/img"]


def test_ubiupdatevol_writes_the_ubi_volume(device):
    data = image("ubi", 300000)
    r = device.run("/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 1000 -s 250000 /tmp/img && "
                   "head -c 250000 /dev/ubi0_0 | md5sum",
                   files={"/tmp/img": data}, flash=nand_flash(ubi={"mtd": 6, "name": "tvconfig"}))
    assert r.status == 0, r.stderr
    assert r.text.split()[0] == hashlib.md5(data[1000:251000]).hexdigest()
    assert r.calls_of("ubiupdatevol")[0].argv == ["/dev/ubi0_0", "--skip", "1000", "-s", "250000", "/tmp/img"]


@pytest.mark.parametrize("nor, goff, length, foff", [
    (True, 1000, 300000, 720896),     # NOR whole chip /dev/mtd0
    (False, 0, 5000, 0x40000),        # NAND partition: pages padded
])
def test_busybox_flashcp_writes_at_the_flash_offset(device, nor, goff, length, foff):
    data = image(f"nor-{goff}", goff + length + 10)
    dev = "/dev/mtd0" if nor else "/dev/mtd3"
    r = device.run(f"/bin/busybox flashcp -g {goff} -l {length} -o {foff} /tmp/img {dev}",
                   files={"/tmp/img": data}, flash=nand_flash(nor=nor))
    assert r.status == 0, r.stderr
    assert device.read_mtd(dev, foff, length) == data[goff:goff + length]
    if nor:
        assert device.mtd_info()["mtd0"]["type"] == "ram"


def test_busybox_offers_its_own_applets_besides_flash_ones(device):
    r = device.run("/bin/busybox echo hi; /bin/busybox flashcp -v a b; echo $?; "
                   "readlink /bin/sh; /bin/sh -c 'echo $0'")
    assert r.text.splitlines() == ["hi", "1", "/usr/lib/testdevice/bin/busybox", "/bin/sh"]
    assert "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset" in r.stderr.decode()


def test_loadtools_and_flash_tool_record_their_arguments_and_files(device):
    manu = b"DEVICE_SERIAL_NUMBER:1\nMAC_ADDRESS:2\n"
    r = device.run("loadtools /tmp/oem/manuinfoTmp.txt ManuInfo && loadtools /tmp/cfginfo.txt CfgInfo && "
                   "flash_tool w /tmp/res_compress.tar.gz && loadtools /tmp/missing CfgInfo; echo $?",
                   files={"/tmp/oem/manuinfoTmp.txt": manu, "/tmp/cfginfo.txt": b"lang=1\n",
                          "/tmp/res_compress.tar.gz": b"\x1f\x8b-not-really"})
    assert r.text == "1\n"
    calls = [(c.prog, c.argv, c.status, c.files) for c in r.calls]
    assert calls == [
        ("loadtools", ["/tmp/oem/manuinfoTmp.txt", "ManuInfo"], 0, {"manuinfoTmp.txt": manu}),
        ("loadtools", ["/tmp/cfginfo.txt", "CfgInfo"], 0, {"cfginfo.txt": b"lang=1\n"}),
        ("flash_tool", ["w", "/tmp/res_compress.tar.gz"], 0, {"res_compress.tar.gz": b"\x1f\x8b-not-really"}),
        ("loadtools", ["/tmp/missing", "CfgInfo"], 1, {}),
    ]


@pytest.mark.parametrize("prog, command, fail, statuses", [
    ("nandwrite", "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 10 -m /tmp/img", "2", [1, 1, 0, 0]),
    ("loadtools", "loadtools /tmp/img CfgInfo", "1 7", [7, 0, 0, 0]),
    ("flash_eraseall", "/bin/busybox flash_eraseall /dev/mtd4", "always 3", [3, 3, 3, 3]),
    ("reboot", "/tmp/reboot", "0", [0, 0, 0, 0]),
])
def test_device_programs_fail_when_told(device, prog, command, fail, statuses):
    r = device.run(f"for i in 1 2 3 4; do {command} >/dev/null 2>&1; echo $?; done",
                   files={"/tmp/img": b"0123456789"}, fail={prog: fail})
    assert [int(x) for x in r.text.split()] == statuses
    assert [c.status for c in r.calls_of(prog)] == statuses


def test_device_program_delay(device):
    r = device.run("/tmp/reboot; /tmp/reboot", delay={"reboot": 1})
    first, second = r.calls_of("reboot")
    assert second.time - first.time >= 1.0


def test_hal_nvram_records_each_1088_byte_record(device):
    share = device.share()
    script = (
        "import fcntl, os, sys\n"
        "fd = os.open('/dev/hal_nvram', os.O_RDWR)\n"
        "for name, value in (('sync_mmap', '1'), ('lang', 'x' * 1023)):\n"
        "    rec = bytearray(1088)\n"
        "    rec[0:len(name)] = name.encode(); rec[64:64 + len(value)] = value.encode()\n"
        "    try:\n"
        "        print(fcntl.ioctl(fd, 0x40615, rec, True))\n"
        "    except OSError as e:\n"
        "        print('errno', e.errno)\n"
        "try:\n"
        "    fcntl.ioctl(fd, 0x40616, bytearray(1088), True)\n"
        "except OSError as e:\n"
        "    print('other request errno', e.errno)\n")
    (share / "nv.py").write_text(script)
    r = device.run("python3 /mnt/share/nv.py", share=share)
    assert r.text.splitlines() == ["0", "0", "other request errno 25"]
    recs = r.nvram_records
    assert [(x.name, x.value) for x in recs] == [(b"sync_mmap", b"1"), (b"lang", b"x" * 1023)]
    expected = bytearray(1088)
    expected[0:9] = b"sync_mmap"
    expected[64] = ord("1")
    assert recs[0].raw == bytes(expected)
    # Told to fail: the request answers -errno and the record is still kept.
    r = device.run("python3 /mnt/share/nv.py", share=share, nvram_fail=5)
    assert r.text.splitlines() == ["errno 5", "errno 5", "other request errno 25"]
    assert len(r.nvram_records) == 2
    # Records belong to one scenario.
    assert device.run("true").nvram_records == []


def test_rmc_test_records_what_is_written(device):
    r = device.run("echo r > /proc/rmc/test; printf r > /proc/rmc/test; cat /proc/rmc/test")
    assert r.rmc_test == b"r\nr"
    assert r.stdout == b"r\nr"
    assert device.run("cat /proc/rmc/test").stdout == b""


def test_share_is_read_write(device):
    share = device.share()
    (share / "in.txt").write_text("from host\n")
    r = device.run("cat /mnt/share/in.txt; echo from device > /mnt/share/out.txt", share=share)
    assert r.text == "from host\n"
    assert (share / "out.txt").read_text() == "from device\n"


def test_collect_brings_back_files_the_scenario_left(device):
    r = device.run("mkdir -p /var/log; echo line > /var/log/update.log; echo 50 > /tmp/update_rate.log",
                   collect=["/var/log/update.log", "/tmp/update_rate.log", "/tmp/none"])
    assert r.file("/var/log/update.log") == b"line\n"
    assert r.file("/tmp/update_rate.log") == b"50\n"
    assert r.file("/tmp/none") is None


def test_stdin_and_exit_status(device):
    r = device.run("read a; echo got $a; exit 7", stdin=b"y\n")
    assert (r.status, r.text) == (7, "got y\n")
