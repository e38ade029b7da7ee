"""What reaches the device from a cloud location, on the test device: an
HTTPS location whose server redirects to plain HTTP is refused, and a
package copy that an interrupted download left in /tmp is never installed
in place of the whole package. The scripted server answers HTTP on 8080 and
HTTPS on 8443 (the test CA, trusted by the device)."""

from support import PARTITION as DEVS, ROAD_SIZES as SIZES, UPDATE, fwpack_package, image, images, road_state

PKG = "/mnt/share/Program.bin"


def package(dest):
    return fwpack_package(dest, images(SIZES)).read_bytes()


def written(device):
    return {kind: device.read_mtd(DEVS[kind], length=size) == image(kind, size) for kind, size in SIZES.items()}


def scenario(device, command, routes, share):
    return device.run(command, share=share,
                      servers={"script": {"port": 8080, "tls_port": 8443, "routes": routes}},
                      collect=["/var/log/update.log", "/tmp/Program.bin"], **road_state())


def test_https_location_never_continues_over_http(device):
    share = device.share()
    package(share)
    routes = {"/tohttp": {"redirect": "http://127.0.0.1:8080/Program.bin", "status": 302},
              "/tohttps": {"redirect": "https://127.0.0.1:8443/Program.bin", "status": 302},
              "/Program.bin": {"file": PKG}}

    r = scenario(device, f"{UPDATE} -mycloud https://127.0.0.1:8443/tohttp all -w", routes, share)
    assert r.status != 0, r.text
    log = (r.file("/var/log/update.log") or b"").decode(errors="replace")
    # 1: the protocol of the redirect's target is not allowed.
    assert "Http breakpoint transmission fails. err is 1/302\n" in log, log
    assert "Http transfer error: " in log, log
    assert [(e["scheme"], e["path"]) for e in r.http_log] == [("https", "/tohttp")], r.http_log
    assert r.file("/tmp/Program.bin") is None
    assert not any(written(device).values())

    # A redirect that stays on HTTPS is followed as before.
    r = scenario(device, f"{UPDATE} -mycloud https://127.0.0.1:8443/tohttps all -w", routes, share)
    assert r.status == 0, r.text
    assert [(e["scheme"], e["path"]) for e in r.http_log] == [("https", "/tohttps"), ("https", "/Program.bin")]
    assert all(written(device).values())


def test_copy_of_a_cut_download_is_not_installed(device):
    share = device.share()
    pkg = package(share)
    cut = len(pkg) // 3
    routes = {"/stall": {"file": PKG, "stall_after": cut, "stall_seconds": 600},
              "/Program.bin": {"file": PKG}}
    # A first update whose download is cut off (the tool killed while the
    # transfer hangs: power lost, or an operator's kill), then a new update
    # from the cloud.
    command = (f"{UPDATE} -mycloud http://127.0.0.1:8080/stall all -w >/tmp/first.out 2>&1 & "
               f"i=0; while [ $(cat /tmp/update.*/Program.bin 2>/dev/null | wc -c) -lt {cut} ]; do "
               "i=$((i+1)); [ $i -gt 600 ] && exit 90; sleep 0.1; done; "
               "killall -9 memupdate update 2>/dev/null; sleep 1; "
               f"[ $(cat /tmp/update.*/Program.bin | wc -c) -eq {cut} ] || exit 91; "
               f"{UPDATE} -mycloud http://127.0.0.1:8080/Program.bin all -w")
    r = scenario(device, command, routes, share)
    assert r.status == 0, r.text
    paths = [(e["path"], e.get("range")) for e in r.http_log]
    assert paths[0] == ("/stall", None), paths
    # The new update transferred the whole package, from its first byte.
    assert ("/Program.bin", None) in paths, paths
    assert all(written(device).values())
