"""Debug mode on the test device: one bare image fetched by TFTP or FTP from
servers on the device's loopback (or taken from a local directory) and
written whole into its partition."""

import pytest

from support import FLAG, UPDATE, boot_loader_view, env_area, image as blob, log_text, work

FTP_USER = "fw user"
FTP_PASS = "s3cret;$(touch /tmp/pwned)'"
REBOOT_LINE = "sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test"

# Starts the servers, then runs the command given as arguments.
SERVERS = """
mkdir -p /srv && rm -rf /srv/tftp /srv/ftp && cp -r /mnt/share/tftp /srv/tftp && cp -r /mnt/share/ftp /srv/ftp
chmod -R a+rX /srv
in.tftpd -L -s /srv/tftp &
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p 21 -d /srv/ftp -u "$FTP_USER" -P "$FTP_PASS" >/tmp/ftpd.log 2>&1 &
/usr/bin/python3 -c '
import socket, time
deadline = time.time() + 30
while True:
    try:
        socket.create_connection(("127.0.0.1", 21), timeout=1).close()
        break
    except OSError:
        if time.time() > deadline:
            raise SystemExit("ftp server did not start")
        time.sleep(0.1)'
"$@"
"""


@pytest.fixture
def share(device):
    s = device.share()
    for d in ("tftp", "ftp"):
        (s / d).mkdir()
    (s / "servers.sh").write_text(SERVERS)
    return s


def run_direct(device, share, words, **state):
    state.setdefault("env", {"FTP_USER": FTP_USER, "FTP_PASS": FTP_PASS})
    state.setdefault("collect", ("/var/log/update.log", "/tmp/update_rate.log", "/tmp/pwned"))
    state.setdefault("timeout", 240)
    r = device.run(["sh", "/mnt/share/servers.sh", str(UPDATE)] + words.split(), share=share, **state)
    assert not r.timeout, r.text
    return r


def test_tftp_program_and_uboot_writes_the_program_only(device, share):
    program = blob("program", 512 * 1024)
    (share / "tftp" / "program.img").write_bytes(program)
    (share / "tftp" / "u-boot.bin").write_bytes(blob("uboot", 128 * 1024))
    r = run_direct(device, share, "-d -tftp 127.0.0.1 program u-boot -w")
    assert r.status == 0, r.text
    assert not r.reboot
    assert device.read_mtd("mtd5", length=len(program)) == program
    assert device.read_mtd("mtd1", length=4096) == b"\xff" * 4096
    log = work(log_text(r))
    assert "loading cmd: tftp -g -r 'program.img' -l 'WORK/program.img' '127.0.0.1' -b 8192\n" in log
    assert "loading done!\n" in log
    assert r.file("/tmp/update_rate.log") == b"40"


def test_ftp_carries_the_credentials_and_never_logs_the_password(device, share):
    kernel = blob("kernel", 256 * 1024)
    (share / "ftp" / "fw").mkdir()
    (share / "ftp" / "fw" / "uImage").write_bytes(kernel)
    r = run_direct(device, share, f"-d -ftp 127.0.0.1 uImage -path fw -w",
                   env={"FTP_USER": FTP_USER, "FTP_PASS": FTP_PASS},
                   collect=("/var/log/update.log", "/tmp/pwned"))
    # The request's words are split by the shell above: pass user and
    # password as single words through the environment instead.
    del r
    r = device.run(["sh", "-c", f'sh /mnt/share/servers.sh {UPDATE} -d -ftp 127.0.0.1 uImage -path fw -w '
                                '-u "$FTP_USER" -p "$FTP_PASS"'],
                   share=share, env={"FTP_USER": FTP_USER, "FTP_PASS": FTP_PASS},
                   collect=("/var/log/update.log", "/tmp/pwned"), timeout=240)
    assert r.status == 0, r.text
    assert device.read_mtd("mtd4", length=len(kernel)) == kernel
    log = work(log_text(r))
    assert "loading cmd: ftpget -u 'fw user' '127.0.0.1' 'WORK/uImage' 'fw/uImage'\n" in log
    assert "s3cret" not in log and "s3cret" not in r.text
    assert r.file("/tmp/pwned") is None


def test_download_failing_twice_then_succeeding(device, share):
    activex = blob("activex", 64 * 1024)
    (share / "late.img").write_bytes(activex)
    # The image appears on the server only after the second attempt began.
    r = device.run(["sh", "-c", "(sleep 1.6; cp /mnt/share/late.img /srv/tftp/activex.img) & "
                                f"exec sh /mnt/share/servers.sh {UPDATE} -d -tftp 127.0.0.1 activex -w"],
                   share=share, collect=("/var/log/update.log",), timeout=240)
    assert r.status == 0, r.text
    assert device.read_mtd("mtd6", length=len(activex)) == activex
    assert "load image file failed" not in r.text


def test_download_failing_three_times(device, share):
    r = run_direct(device, share, "-d -tftp 127.0.0.1 uImage -w")
    assert r.reboot  # the failure ends in the shell's reboot line
    assert "load image file failed! please try again!\n" in r.text
    assert "load or update failed!\n" in r.text


def test_config_alone_is_refused(device, share):
    r = run_direct(device, share, "-d -tftp 127.0.0.1 config -w")
    assert r.reboot
    assert "not support this type, please check you param!\n" in r.text
    assert "loadinging" not in log_text(r)


def test_failing_write(device, share):
    (share / "tftp" / "uImage").write_bytes(blob("kernel", 128 * 1024))
    r = run_direct(device, share, "-d -tftp 127.0.0.1 uImage -w", fail={"nandwrite": "always"})
    assert r.reboot
    assert "update uImage failed.\n" in r.text
    assert "load or update failed!\n" in r.text


def test_local_directory_image_is_the_file_itself(device, share):
    program = blob("local-program", 256 * 1024)
    (share / "program.img").write_bytes(program)
    r = device.run([str(UPDATE), "-d", "-local", "/mnt/share", "program", "-w"], share=share, timeout=240)
    assert r.status == 0, r.text
    assert device.read_mtd("mtd5", length=len(program)) == program


def test_local_image_missing_is_not_written(device, share):
    r = device.run([str(UPDATE), "-d", "-local", "/mnt/share", "program", "-w"], share=share,
                   files={"/tmp/keep": b""}, timeout=240)
    assert r.reboot
    assert "update uImage failed.\n" in r.text
    # Nothing was erased: the partition still holds what the flash had.
    assert "flash_eraseall" not in r.text


ENTRIES = [b"baudrate=115200", b"bootdelay=1"]
# The real nandwrite: the scenario's own one may be made to fail.
SEED_ENV = ("/usr/lib/testdevice/bin/nandwrite -p -q /dev/mtd2 /tmp/env.bin && "
            "/usr/lib/testdevice/bin/nandwrite -p -q /dev/mtd7 /tmp/env.bin && ")


@pytest.mark.parametrize("fail,flag", [({}, None), ({"nandwrite": "always"}, b"failed")],
                         ids=["written", "write_fails"])
def test_direct_write_keeps_the_recovery_flag_like_a_pass(device, share, fail, flag):
    # Set before the erase, removed after the verified write, "failed" when
    # the write fails: the boot loader never starts a half-written kernel.
    kernel = blob("kernel", 128 * 1024)
    (share / "tftp" / "uImage").write_bytes(kernel)
    r = device.run(["sh", "-c", SEED_ENV + f"exec sh /mnt/share/servers.sh {UPDATE} -d -tftp 127.0.0.1 uImage -w"],
                   share=share, files={"/tmp/env.bin": env_area(ENTRIES)}, fail=fail, timeout=240)
    assert not r.timeout, r.text
    assert boot_loader_view(device) == ENTRIES + ([FLAG + b"=" + flag] if flag else []), r.text
    if flag:
        assert r.reboot and "update uImage failed.\n" in r.text, r.text
    else:
        assert r.status == 0, r.text
        assert device.read_mtd("mtd4", length=len(kernel)) == kernel


def test_direct_download_stops_at_the_size_of_the_partition(device, share):
    with open(share / "tftp" / "uImage", "wb") as f:
        f.truncate(64 << 20)  # sparse; more than the kernel partition
    r = run_direct(device, share, "-d -tftp 127.0.0.1 uImage -w")
    kernel_part = device.mtd_info()["mtd4"]["size"]
    assert kernel_part < 64 << 20
    assert r.reboot, r.text
    stopped = f"download stopped: more than /dev/mtd4 holds ({kernel_part} bytes) received\n"
    assert log_text(r).count(stopped) == 1, log_text(r)[-2000:]
    assert "load or update failed!\n" in r.text
    assert r.calls_of("nandwrite") == [] and "flash_eraseall" not in r.text
