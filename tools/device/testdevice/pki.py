"""The test PKI of the device's HTTPS servers."""

import os

from .common import BUILD, run


def test_pki():
    """A test certificate authority and a server certificate for localhost
    and 127.0.0.1 signed by it (for the device's HTTPS server); the CA goes
    into the scenarios' CA bundle."""
    d = BUILD / "pki"
    if (d / "server.pem").exists():
        return d
    d.mkdir(parents=True, exist_ok=True)
    ext = d / "server.ext"
    ext.write_text("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
         "-subj", "/CN=update test device CA", "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem"),
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
         "-keyout", str(d / "server.key"), "-out", str(d / "server.csr")])
    run(["openssl", "x509", "-req", "-in", str(d / "server.csr"), "-CA", str(d / "ca.pem"),
         "-CAkey", str(d / "ca.key"), "-CAcreateserial", "-days", "3650", "-extfile", str(ext),
         "-out", str(d / "server.pem.tmp")])
    os.rename(d / "server.pem.tmp", d / "server.pem")
    return d
