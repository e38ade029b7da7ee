"""Package fetch in the test device: busybox tftp and ftpget against
tftpd-hpa and an FTP server with user and password, and the HTTP/HTTPS
download against nginx, the device's own servers on its loopback. The
fetch functions run in-process through the test driver fetch_driver
(tests/device/drivers); nothing of the update road runs.

The driver is looked for at $FETCH_DRIVER, else tests/device/drivers/
fetch_driver in the build directory.
"""

import os
import re
from pathlib import Path

import pytest

from support import DRIVERS, image

FTP_USER = "fw user"
FTP_PASS = "Pa ss;$(touch /tmp/pwned)'`id`"  # outside texts: one shell word each
VERSION = b"9.9.9$test$V9.9.9$0"
COMPAT = b"NVR-TEST$NVR-OTHER"


def package(size=256 * 1024):
    head = VERSION.ljust(256, b"\0") + COMPAT.ljust(1792, b"\0")
    body = image("package body", size - len(head))
    return head + body


def driver_path():
    p = Path(os.environ.get("FETCH_DRIVER", DRIVERS / "fetch_driver"))
    if not p.exists():
        pytest.fail(f"no fetch driver at {p}: build the tree (tests/device/drivers)")
    return p


# Where the servers serve from (in the scenario's own root), and what: the
# package at each name a scenario asks for.
SERVED = ("/srv/tftp/Program.bin", "/srv/tftp/fw dir/Program.bin", "/srv/ftp/Program.bin", "/srv/www/Program.bin")
SERVERS = {"tftp": {"root": "/srv/tftp"},
           "ftp": {"root": "/srv/ftp", "user": FTP_USER, "password": FTP_PASS},
           "http": {"root": "/srv/www"}}
# The device trusts the test CA that signed its HTTPS server's certificate;
# a scenario that does not trust it has the host's bundle only.
HOST_CA_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")


class Fetch:
    """What a scenario left: the driver's report, the log, the package."""

    def __init__(self, result):
        self.stdout = result.stdout.decode(errors="replace")
        files = result.out / "files"
        log = files / "var/log/update.log"
        self.log = log.read_text(errors="replace") if log.exists() else ""
        pkg = files / "tmp/Program.bin"
        self.package = pkg.read_bytes() if pkg.exists() else None
        self.code = self.value("result")
        self.code = int(self.code) if self.code is not None else None

    def value(self, name):
        m = re.search(rf"^{name} (.*)$", self.stdout, re.M)
        return m.group(1) if m else None


def run(device, share, argv, trust_ca=False, timeout=300, files=None):
    """Runs argv in a scenario with the servers up."""
    files = {**{path: package() for path in SERVED}, "/var/log/update.log": b"", **(files or {})}
    if not trust_ca:
        files["/etc/ssl/certs/ca-certificates.crt"] = HOST_CA_BUNDLE.read_bytes()
    r = device.run(argv, share=share, apps=False, timeout=timeout, merge=True, servers=SERVERS, files=files,
                   collect=["/var/log/update.log", "/tmp/Program.bin", "/tmp/pwned"])
    f = Fetch(r)
    assert f.code is not None, f.stdout
    assert not (r.out / "files/tmp/pwned").exists(), "an outside text ran as a command"
    return f


def fetch(device, share, *args, trust_ca=False):
    """Runs the driver with args."""
    return run(device, share, [str(driver_path()), *args], trust_ca=trust_ca)


@pytest.mark.parametrize("source", ["Program.bin", "fw dir/Program.bin"])
def test_tftp_fetches_the_package_and_reads_its_header(device, share, source):
    f = fetch(device, share, "get", "0", "127.0.0.1", "", "", source, "")
    assert f.code == 0, f.log
    assert f.package == package()
    assert f.value("version") == VERSION.decode()
    assert f.value("compat") == COMPAT.decode()
    assert f"loading cmd: mkdir -p /tmp;tftp -g -r '{source}' -l /tmp/Program.bin '127.0.0.1' -b 8192" in f.log


def test_ftp_with_user_and_password(device, share):
    f = fetch(device, share, "get", "1", "127.0.0.1", FTP_USER, FTP_PASS, "Program.bin", "")
    assert f.code == 0, f.log
    assert f.package == package()
    assert "ftpget -u 'fw user' '127.0.0.1' /tmp/Program.bin 'Program.bin'" in f.log
    assert "Pa ss" not in f.log and "Pa ss" not in f.stdout


def test_ftp_wrong_password_fails_after_three_attempts(device, share):
    wrong = "wrong-Secr3t"
    f = fetch(device, share, "get", "1", "127.0.0.1", FTP_USER, wrong, "Program.bin", "")
    assert f.code == -1
    assert f.log.count("ftpget: ") == 3, f.log  # the tool's error output, once per attempt
    assert "load bin file failed! please try again!" in f.log
    assert wrong not in f.log and wrong not in f.stdout


def test_https_refuses_an_unknown_ca(device, share):
    f = fetch(device, share, "http", "https://127.0.0.1/Program.bin")
    assert f.code == 4
    assert "err is 60/0" in f.log  # the peer's certificate failed verification
    assert f.package is None


def test_https_accepts_the_test_ca_once_trusted(device, share):
    f = fetch(device, share, "http", "https://127.0.0.1/Program.bin", trust_ca=True)
    assert f.code == 0, f.log
    assert f.package == package()


def test_http_missing_file_is_too_small(device, share):
    f = fetch(device, share, "http", "http://127.0.0.1/none/Program.bin")
    assert f.code == 2
    assert "err is 0/404" in f.log
    assert "File too small, maybe no file on website." in f.log


def test_download_time_against_curl(device, share):
    """64 MiB from nginx on the loopback: the download against curl -o in
    the same scenario. Reports the ratio only; the tool pauses 1 ms per block
    and rewrites two status files per progress call, slower by design."""
    (share / "big.bin").write_bytes(os.urandom(64 << 20))
    script = ("url=http://127.0.0.1/big.bin; "
              "curl -s -o /tmp/curl.bin -w 'curl_seconds %{time_total}\\n' $url; rm -f /tmp/curl.bin; "
              f"{driver_path()} http $url; cmp /tmp/Program.bin /srv/www/big.bin && echo same")
    f = run(device, share, ["sh", "-c", script], timeout=900, files={"/srv/www/big.bin": share / "big.bin"})
    assert f.value("curl_seconds"), f.stdout
    ours = float(f.value("seconds"))
    theirs = float(f.value("curl_seconds"))
    print(f"\n64 MiB from nginx: update {ours:.2f} s, curl -o {theirs:.2f} s, ratio {ours / theirs:.1f}")
    assert f.code == 0
    assert "\nsame" in f.stdout
