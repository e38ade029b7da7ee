"""What reaches the device from a cloud location, on the test device: an
HTTPS location whose server redirects to plain HTTP is refused, and a
package copy that an interrupted download left in /tmp is never installed
in place of the whole package. The scripted server answers HTTP on 8080 and
HTTPS on 8443 (the test CA, trusted by the device).

Downloads stay in bounds: an HTTP, TFTP or FTP download stops at the largest
package of the board and at the room in /tmp, and a local package that
cannot be copied to /tmp is refused before anything is stopped."""

import pytest

from support import (BOARD, INSTALLED, MAIN, PARTITION as DEVS, ROAD_SIZES as SIZES, UPDATE, assert_untouched,
                     fwpack_package, image, images, log_text, no_erase, plan_package, road_state, run_on_prefilled)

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


# ------------------------------------------------------ downloads in bounds

LARGEST_PACKAGE = 134221824  # the header and every partition of board 0's flash map


@pytest.mark.parametrize("route,prefix,message", [
    ({"endless": True}, "",
     f"download stopped: more than the largest package of this board ({LARGEST_PACKAGE} bytes) received\n"),
    ({"file": "/mnt/share/Program.bin", "announce": 1 << 30}, "",
     f"download stopped: the server announces {1 << 30} bytes, more than the largest package of this board "
     f"({LARGEST_PACKAGE} bytes)\n"),
    ({"file": "/mnt/share/Program.bin", "announce": 64 << 20}, "mount -o remount,size=24m /tmp && ",
     f"download stopped: the package of {64 << 20} bytes does not fit /tmp ("),
], ids=["endless_body", "announced_beyond_the_board", "announced_beyond_tmp"])
def test_download_stops_at_the_bounds_of_the_board_and_of_tmp(device, share, route, prefix, message):
    plan_package(share, MAIN)
    r = device.run(prefix + f"{UPDATE} -mycloud http://127.0.0.1:8080/pkg all -w", share=share,
                   version=INSTALLED, board_type=BOARD, timeout=300,
                   files={"/var/runtime/log/.keep": b""},
                   servers={"script": {"port": 8080, "routes": {"/pkg": route}}},
                   collect=["/var/log/update.log", "/tmp/Program.bin", "/tmp/update_rate.log"])
    assert not r.timeout, r.text
    assert message in log_text(r), log_text(r)[-3000:]
    assert r.reboot and r.file("/tmp/update_rate.log") == b"101"
    assert r.file("/tmp/Program.bin") is None
    assert no_erase(r)
    if route.get("endless"):
        [request] = r.http_log
        assert request["sent"] < LARGEST_PACKAGE + (8 << 20), request


@pytest.mark.parametrize("road", ["tftp", "ftp"])
def test_tftp_and_ftp_downloads_stop_at_the_largest_package_of_the_board(device, share, road):
    # The server holds more than any package of this board can be (a sparse
    # file): the download stops at the bound, and is not tried again.
    with open(share / "Program.bin", "wb") as f:
        f.truncate(LARGEST_PACKAGE + (16 << 20))
    if road == "tftp":
        command, servers = f"{UPDATE} -tftp 127.0.0.1 all -w", {"tftp": {"root": "/mnt/share"}}
    else:
        command = f"{UPDATE} -ftp 127.0.0.1 all -w -u fw -p pw"
        servers = {"ftp": {"root": "/mnt/share", "user": "fw", "password": "pw"}}
    r = device.run(command, share=share, version=INSTALLED, board_type=BOARD,
                   timeout=300, files={"/var/runtime/log/.keep": b""}, servers=servers,
                   collect=["/var/log/update.log", "/tmp/update_rate.log"])
    assert not r.timeout, r.text
    log = log_text(r)
    stopped = f"download stopped: more than the largest package of this board ({LARGEST_PACKAGE} bytes) received\n"
    assert log.count(stopped) == 1, log[-3000:]
    assert "done!" not in r.text and "load bin file failed! please try again!\n" in r.text, r.text
    assert r.reboot and r.file("/tmp/update_rate.log") == b"101"
    assert no_erase(r)


def test_package_that_cannot_be_copied_to_tmp_is_refused_before_anything_is_stopped(device, share):
    # The package lies on a disk: the run copies it to /tmp first.
    plan_package(share, MAIN, tool=UPDATE, sizes={"program": 6 << 20})
    size = (share / "Program.bin").stat().st_size
    # Room for the tool's own copy, not for the package, which holds the tool too.
    room_mib = (UPDATE.stat().st_size >> 20) + 2
    assert size > room_mib << 20
    r = run_on_prefilled(device, share, "-local /mnt/share all -w",
                         prefix=f"mount -o remount,size={room_mib}m /tmp && ")
    assert f"the package of {size} bytes does not fit /tmp (" in r.text and " bytes free), refused\n" in r.text, \
        r.text
    # Refused before anything was stopped: no reboot, the placement's code.
    assert r.status == 245 and not r.reboot, r.text
    assert "load or update failed!err:-11\n" in r.text and "System reboot soon" not in r.text, r.text
    assert r.file("/tmp/update_rate.log") == b"101"
    assert r.file("/var/runtime/log/update_record.log") is None
    assert "Launch update cmd" not in r.text
    assert no_erase(r)
    assert_untouched(device, *MAIN)
