"""Images in a UBI volume on the test device: board 6 with a UBI root keeps
its TV configuration in a volume, which ubiupdatevol writes in place (the
UBI headers stay); an image larger than the volume is refused before
anything is written."""

import pytest

from support import ENGINE_DRIVER, TOOL_AS_BUSYBOX, fwpack_package, image
from testdevice import machine as td
# Board 6 with a UBI root keeps its TV configuration in the UBI volume on
# /dev/mtd9 (8 MiB); ubiupdatevol writes /dev/ubi0_0, which is smaller.
BOARD6_FLASH = dict(parts=[1, 6, 4, 64, 64, 200, 40, 8, 8, 64], ubi={"mtd": 9, "name": "tvconfig"})
VOLUME_BYTES = "/sys/class/ubi/ubi0_0/data_bytes"


def run_board6_tvconfig(device, share, size):
    data = image("tvconfig", size)
    fwpack_package(share, {"tvconfig": data}, board=6)
    # After the pass the UBI device is attached anew, as at the next boot,
    # and the volume read through it.
    cmd = (f"cat {VOLUME_BYTES}; {TOOL_AS_BUSYBOX} && "
           f"{ENGINE_DRIVER} 6 /mnt/share/Program.bin 0x800; "
           f"ubidetach -p /dev/mtd9 >/dev/null && ubiattach -p /dev/mtd9 >/dev/null 2>&1 && echo attached && "
           f"head -c {size} /dev/ubi0_0 > /tmp/volume")
    r = device.run(cmd, share=share, rootfs="none", flash=td.nand_flash(**BOARD6_FLASH), timeout=300,
                   collect=["/tmp/volume"])
    assert not r.timeout, r.text
    return r, data


@pytest.mark.parametrize("size,fits", [(6 << 20, False), (64 << 10, True)], ids=["6_MiB", "64_KiB"])
def test_tv_configuration_in_the_ubi_volume(device, share, size, fits):
    r, data = run_board6_tvconfig(device, share, size)
    volume = int(r.text.split("\n", 1)[0])
    assert volume < 8 << 20
    assert "flash_eraseall" not in r.text, r.text  # the UBI headers on mtd9 stay
    assert "attached\n" in r.text, r.text
    if fits:
        assert "result=0\n" in r.text, r.text
        assert [c.argv for c in r.calls_of("ubiupdatevol")] == [
            ["/dev/ubi0_0", "--skip", "4212", "-s", str(size), "/mnt/share/Program.bin"]]
        assert r.file("/tmp/volume") == data
    else:
        assert "result=-1\n" in r.text, r.text
        assert (f"write plan check failed, tvconfig: the image of {size} bytes does not fit the UBI volume "
                f"/dev/ubi0_0 ({volume} bytes)\n") in r.text
        assert r.calls_of("ubiupdatevol") == []
