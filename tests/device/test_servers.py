"""Servers on the device's loopback: TFTP, FTP, HTTP and HTTPS (nginx), and
the scripted HTTP server."""

import hashlib

import pytest

from support import image

PACKAGE = image("package", 300000)
MD5 = hashlib.md5(PACKAGE).hexdigest()


def md5(data):
    return hashlib.md5(data).hexdigest()


def test_tftp_serves_with_large_blocks(device):
    r = device.run("tftp -g -r Program.bin -l /tmp/Program.bin -b 8192 127.0.0.1 && md5sum /tmp/Program.bin; "
                   "tftp -g -r missing.bin -l /tmp/m -b 8192 127.0.0.1; echo missing=$?",
                   files={"/srv/tftp/Program.bin": PACKAGE}, servers={"tftp": {"root": "/srv/tftp"}})
    assert r.text.split()[0] == MD5, r.stderr
    assert r.text.splitlines()[-1] != "missing=0"


@pytest.mark.parametrize("user, password, ok", [
    ("admin", "s3cret", True),
    ("admin", "wrong", False),
])
def test_ftp_needs_user_and_password(device, user, password, ok):
    r = device.run(f"ftpget -u {user} -p {password} 127.0.0.1 /tmp/Program.bin Program.bin; echo rc=$?; "
                   "md5sum /tmp/Program.bin 2>/dev/null",
                   files={"/srv/ftp/Program.bin": PACKAGE},
                   servers={"ftp": {"root": "/srv/ftp", "user": "admin", "password": "s3cret"}})
    assert (r.text.splitlines()[0] == "rc=0") == ok
    if ok:
        assert r.text.split()[1] == MD5


@pytest.mark.parametrize("url", ["http://127.0.0.1/Program.bin", "https://127.0.0.1/Program.bin",
                                 "https://localhost/Program.bin"])
def test_nginx_byte_ranges_and_trusted_tls(device, url):
    # curl (libcurl) verifies the server against the device's CA bundle.
    r = device.run(f"curl -sS -o /tmp/all {url} && md5sum /tmp/all; "
                   f"curl -sS -r 100000- -o /tmp/tail -w '%{{http_code}}\\n' {url} && md5sum /tmp/tail",
                   files={"/srv/http/Program.bin": PACKAGE}, servers={"http": {"root": "/srv/http"}})
    assert r.status == 0, r.stderr
    lines = r.text.split()
    assert lines == [MD5, "/tmp/all", "206", md5(PACKAGE[100000:]), "/tmp/tail"]


def test_https_refuses_a_host_name_the_certificate_does_not_name(device):
    r = device.run("curl -sS -o /dev/null --resolve other.test:443:127.0.0.1 https://other.test/Program.bin; "
                   "echo rc=$?", files={"/srv/http/Program.bin": PACKAGE}, servers={"http": {"root": "/srv/http"}})
    assert r.text.strip() != "rc=0"


def script_routes(body="/srv/http/Program.bin"):
    return {
        "/Program.bin": {"file": body},
        "/cut.bin": {"file": body, "cut_after": 50000},
        "/flaky.bin": {"attempts": [{"file": body, "cut_after": 120000}, {"file": body}]},
        "/stall.bin": {"file": body, "stall_after": 65536, "stall_seconds": 120},
        "/old.bin": {"redirect": "/Program.bin", "status": 302},
        "/norange.bin": {"file": body, "ranges": False},
    }


def test_scripted_http_server_behaviours(device):
    script = """
        u=http://127.0.0.1:8080
        curl -s -o /tmp/a $u/Program.bin; md5sum /tmp/a | cut -d' ' -f1
        curl -s -o /tmp/b $u/cut.bin; echo cut=$? size=$(stat -c %s /tmp/b)
        curl -s -o /tmp/c $u/flaky.bin; echo flaky1=$? size=$(stat -c %s /tmp/c)
        curl -s -C - -o /tmp/c $u/flaky.bin; echo flaky2=$?; md5sum /tmp/c | cut -d' ' -f1
        curl -s -m 3 -o /tmp/d $u/stall.bin; echo stall=$? size=$(stat -c %s /tmp/d)
        curl -s -L -o /tmp/e $u/old.bin; md5sum /tmp/e | cut -d' ' -f1
        curl -s -o /dev/null -w '%{http_code}\\n' $u/nothing.bin
        curl -s -r 10- -o /dev/null -w '%{http_code}\\n' $u/norange.bin
    """
    r = device.run(script, files={"/srv/http/Program.bin": PACKAGE},
                   servers={"script": {"port": 8080, "routes": script_routes()}})
    assert r.text.split() == [
        MD5,
        "cut=18", "size=50000",          # curl: partial file
        "flaky1=18", "size=120000",
        "flaky2=0", MD5,                 # resumed from byte 120000
        "stall=28", "size=65536",        # curl: operation timed out
        MD5,
        "404",
        "200",
    ], r.stderr
    log = [(e["path"], e["status"], e.get("range"), e["sent"]) for e in r.http_log]
    assert log == [
        ("/Program.bin", 200, None, len(PACKAGE)),
        ("/cut.bin", 200, None, 50000),
        ("/flaky.bin", 200, None, 120000),
        ("/flaky.bin", 206, "bytes=120000-", len(PACKAGE) - 120000),
        ("/stall.bin", 200, None, 65536),
        ("/old.bin", 302, None, 0),
        ("/Program.bin", 200, None, len(PACKAGE)),
        ("/nothing.bin", 404, None, 0),
        ("/norange.bin", 200, "bytes=10-", len(PACKAGE)),
    ]
