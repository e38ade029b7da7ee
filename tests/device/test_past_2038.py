"""The shipped executable on a device whose clock is past January 2038 (a
32-bit time_t ends there): an HTTPS download checks the server's
certificate against the real date.  The device starts at DATE through its
RTC; on armhf the tool is the static build, libcurl and mbed TLS built with
a 64-bit time_t."""

import subprocess

import pytest

from conftest import Device
from support import ROAD_SIZES as SIZES, assert_written, fwpack_package, images, road_state, shipped_tool
from testdevice import machine

DATE = "2039-06-01T12:00:00"

CA_CONFIG = """[ca]
default_ca = test_ca
[test_ca]
database = {d}/index.txt
unique_subject = no
new_certs_dir = {d}
serial = {d}/serial
default_md = sha256
policy = any_name
copy_extensions = none
[any_name]
commonName = supplied
[server]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
"""


def _openssl(*args):
    r = subprocess.run(["openssl", *args], capture_output=True, text=True)
    assert r.returncode == 0, f"openssl {args[0]}: {r.stderr}"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A CA valid from now until 2051 and two server certificates for
    localhost it signed: "current" valid from 2039 to 2041, "expired" valid
    from 2036 until June 2038."""
    d = tmp_path_factory.mktemp("pki")
    (d / "index.txt").write_text("")
    (d / "serial").write_text("1000\n")
    (d / "ca.cnf").write_text(CA_CONFIG.format(d=d))
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "9000", "-subj", "/CN=update test CA past 2038",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem"))
    for name, start, end in (("current", "20390101000000Z", "20411231235959Z"),
                             ("expired", "20360101000000Z", "20380601000000Z")):
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-subj", "/CN=localhost", "-keyout", str(d / f"{name}.key"), "-out", str(d / f"{name}.csr"))
        _openssl("ca", "-batch", "-notext", "-config", str(d / "ca.cnf"), "-extensions", "server",
                 "-cert", str(d / "ca.pem"), "-keyfile", str(d / "ca.key"),
                 "-startdate", start, "-enddate", end,
                 "-in", str(d / f"{name}.csr"), "-out", str(d / f"{name}.pem"))
    return d


@pytest.fixture(scope="module")
def device_2039():
    m = machine.Machine(date=DATE)
    m.start()
    yield Device(m)
    m.stop()


def served_with(pki, cert):
    """Scenario state: the device trusts the test CA only, and its HTTPS
    server presents the certificate cert."""
    state = road_state()
    state["files"].update({
        "/etc/ssl/certs/ca-certificates.crt": (pki / "ca.pem").read_bytes(),
        "/usr/lib/testdevice/servers/server.pem": (pki / f"{cert}.pem").read_bytes(),
        "/usr/lib/testdevice/servers/server.key": (pki / f"{cert}.key").read_bytes(),
    })
    return state


def cloud_update(device, pki, cert):
    tool = shipped_tool()
    share = device.share()
    fwpack_package(share, images(SIZES), tool=tool)
    # The first line shows the device's own clock.
    return device.run(f"date -u +%Y-%m-%d; {tool} -mycloud https://localhost/Program.bin all -w", share=share,
                      servers={"http": {"root": "/mnt/share"}}, keep=[tool.parent], **served_with(pki, cert))


@pytest.mark.armhf
def test_a_certificate_valid_from_2039_is_accepted_in_2039(device_2039, pki):
    r = cloud_update(device_2039, pki, "current")
    assert r.text.startswith(DATE[:10] + "\n"), r.text
    assert r.status == 0, r.text
    assert_written(device_2039, images(SIZES))
    assert b"GET /Program.bin" in (r.record("nginx-access.log") or b"")


@pytest.mark.armhf
def test_a_certificate_that_expired_in_2038_is_refused_in_2039(device_2039, pki):
    r = cloud_update(device_2039, pki, "expired")
    assert r.text.startswith(DATE[:10] + "\n"), r.text
    # 60: libcurl's "peer certificate cannot be authenticated", for the
    # right reason, in mbed TLS's or OpenSSL's words (with a 32-bit time_t
    # mbed TLS finds every certificate "future").
    assert "Fail to call curl_easy_perform, err:60" in r.text, r.text
    assert "BADCERT_EXPIRED" in r.text or "certificate has expired" in r.text, r.text
    assert "BADCERT_FUTURE" not in r.text, r.text
    assert r.reboot and not r.timeout, r.text
    assert b"GET /Program.bin" not in (r.record("nginx-access.log") or b"")
    assert device_2039.read_mtd("mtd5", length=SIZES["program"]) == b"\xff" * SIZES["program"]
