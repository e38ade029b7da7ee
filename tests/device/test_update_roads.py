"""The update run over the network and with customization data, on the test
device: `update -tftp`, `-ftp` and `-mycloud` against servers on the device's
loopback, the progress file other programs watch, and an OEM archive in the
package reaching the device's loader programs."""

import subprocess

import pytest

from support import (ROAD_SIZES as SIZES, UPDATE, assert_written as assert_images, fwpack_package,
                     images, road_state as common, shipped_tool, work, zip_archive)

FTP_USER, FTP_PASS = "fw", "Pa55;$(touch /tmp/pwned)"

# Follows the progress file while the command runs, as the device's other
# programs do, and writes the values it saw to /tmp/rates.
WATCH = ("( last=; while :; do v=$(cat /tmp/update_rate.log 2>/dev/null); "
         "if [ -n \"$v\" ] && [ \"$v\" != \"$last\" ]; then echo \"$v\" >>/tmp/rates; last=$v; fi; "
         "sleep 0.01; done ) & ")


def package(dest, *, tool=True, oem=None, update=UPDATE):
    members = images(SIZES)
    if oem is not None:
        (dest / "custom.zip").write_bytes(oem)
        members["oem"] = dest / "custom.zip"
    fwpack_package(dest, members, tool=update if tool else None)


def assert_written(device):
    assert_images(device, images(SIZES))


def test_typical_road_over_tftp(device):
    share = device.share()
    package(share)
    r = device.run(WATCH + f"{UPDATE} -tftp 127.0.0.1 all -w", share=share,
                   servers={"tftp": {"root": "/mnt/share"}}, collect=["/tmp/rates", "/var/log/update.log"],
                   **common())
    assert r.status == 0, r.text
    assert_written(device)
    out = work(r.text)
    # The first tool's own lines, in the order of the road.
    expected = [
        "Start update process: %s -tftp 127.0.0.1 all -w \n" % UPDATE,
        "Begin to start watch!\n",
        "loading Program.bin....\n",
        "done!\n",
        "sub image count 11\n",
        "Launch update cmd (chmod +x WORK/busybox; WORK/busybox update -local 'WORK/' 'all' '-w' -loop)\n",
        "update all success!\n",   # the relaunched tool's report
        "done!\n",
    ]
    pos = 0
    for line in expected:
        found = out.find(line, pos)
        assert found >= 0, f"{line!r} missing after position {pos}:\n{out}"
        pos = found + len(line)
    log = work((r.file("/var/log/update.log") or b"").decode())
    assert "loading cmd: mkdir -p WORK;tftp -g -r 'Program.bin' -l WORK/Program.bin '127.0.0.1' -b 8192 " \
           "2>>/var/log/update.log\n" in log
    # 20 while the relaunched tool writes, its own values, then 100.
    rates = [int(v) for v in (r.file("/tmp/rates") or b"").split()]
    allowed = [20, 60, 65, 70, 80, 85, 90, 95, 99, 100, 99, 100]
    it = iter(allowed)
    assert all(v in it for v in rates), rates
    assert rates[0] == 20 and rates[-1] == 100 and 60 in rates, rates


def test_ftp_road_keeps_the_password_out_of_log_and_console(device):
    share = device.share()
    package(share, tool=False)
    r = device.run(["sh", "-c", f'{UPDATE} -ftp 127.0.0.1 all -w -u "$U" -p "$P"'], share=share,
                   env={"U": FTP_USER, "P": FTP_PASS},
                   servers={"ftp": {"root": "/mnt/share", "user": FTP_USER, "password": FTP_PASS}},
                   collect=["/var/log/update.log", "/tmp/pwned"], **common())
    assert r.status == 0, r.text
    assert_written(device)
    log = (r.file("/var/log/update.log") or b"").decode()
    assert "Pa55" not in log and "Pa55" not in r.text
    assert r.file("/tmp/pwned") is None


@pytest.mark.armhf
def test_cloud_road_over_https(device):
    # The executable that ships (on armhf: static, libcurl on mbed TLS 3.6)
    # verifies the server's certificate against the device's CA bundle.  The
    # server is named by a host name its certificate carries (mbed TLS 2.28
    # matched names only, not IP addresses).
    tool = shipped_tool()
    share = device.share()
    package(share, update=tool)
    r = device.run(WATCH + f"{tool} -mycloud https://localhost/Program.bin all -w", share=share,
                   servers={"http": {"root": "/mnt/share"}}, collect=["/tmp/rates"],
                   keep=[tool.parent], **common())
    assert r.status == 0, r.text
    assert_written(device)
    rates = [int(v) for v in (r.file("/tmp/rates") or b"").split()]
    assert rates and rates[-1] == 100, rates
    # While downloading, the progress is half the download's own percentage.
    assert all(v <= 50 for v in rates[:rates.index(max(v for v in rates if v <= 50)) + 1]), rates


@pytest.mark.armhf
def test_cloud_road_refuses_a_server_the_device_does_not_trust(device, tmp_path):
    # The same server and package, but the device's CA bundle holds another
    # CA than the one that signed the server's certificate.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=another CA", "-keyout", str(tmp_path / "ca.key"),
                    "-out", str(tmp_path / "ca.pem")], check=True, capture_output=True)
    tool = shipped_tool()
    share = device.share()
    package(share, update=tool)
    state = common()
    state["files"]["/etc/ssl/certs/ca-certificates.crt"] = (tmp_path / "ca.pem").read_bytes()
    r = device.run(f"{tool} -mycloud https://localhost/Program.bin all -w", share=share,
                   servers={"http": {"root": "/mnt/share"}}, keep=[tool.parent], **state)
    # 60: libcurl's "peer certificate cannot be authenticated".
    assert "Fail to call curl_easy_perform, err:60" in r.text, r.text
    assert r.reboot and not r.timeout, r.text
    assert b"GET /Program.bin" not in (r.record("nginx-access.log") or b"")
    assert device.read_mtd("mtd5", length=SIZES["program"]) == b"\xff" * SIZES["program"]


def test_failed_fetch_marks_the_progress_file(device):
    share = device.share()
    r = device.run(f"{UPDATE} -tftp 127.0.0.1 all -c", share=share,
                   servers={"tftp": {"root": "/mnt/share"}}, collect=["/tmp/update_rate.log"], **common())
    assert r.status == 255, r.text
    assert "load bin file failed! please try again!\n" in r.text
    assert r.file("/tmp/update_rate.log") in (None, b"101")  # -check clears the temporary files


def test_oem_archive_reaches_the_loader_programs(device):
    archive = zip_archive({"oem/manuinfo.txt": "VENDOR:Acme\r\nMODEL:N4\r\n", "oem/bootlogo_non.gz": b"\x1f\x8blogo",
                           "oem/res.zip": b"PK bundle"})
    share = device.share()
    package(share, tool=False, oem=archive)
    r = device.run(f"{UPDATE} -local /mnt/share all -w", share=share, **common())
    assert r.status == 0, r.text
    assert_written(device)
    got = [(c.prog, [work(a) for a in c.argv]) for c in r.calls if c.prog in ("loadtools", "flash_tool")]
    assert got == [("loadtools", ["WORK/oem/manuinfoTmp.txt", "ManuInfo"]),
                   ("flash_tool", ["w", "WORK/bootlogo_non.gz"]),
                   ("flash_tool", ["w", "WORK/res_compress.tar.gz"])], got
    manu = next(c for c in r.calls if c.prog == "loadtools")
    assert manu.files["manuinfoTmp.txt"] == b"VENDOR:Acme\r\nMODEL:N4\r\n"
    logo = next(c for c in r.calls if [work(a) for a in c.argv] == ["w", "WORK/bootlogo_non.gz"])
    assert logo.files["bootlogo_non.gz"] == b"\x1f\x8blogo"
