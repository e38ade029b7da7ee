"""Fixtures of the end-to-end suite: every scenario runs in the test device.

One machine boots per pytest worker and serves all of that worker's tests;
each `device.run(...)` starts from fresh flash, board state and root file
system.  See tests/device/README.md.
"""

import os
import subprocess

import pytest

from support import ARCH, BUILD, DRIVERS, UPDATE
from testdevice import machine

# Scenario packages carry the tool of the device being emulated (x86 on the
# amd64 device) or a script; fwpack packs them as test packages.
os.environ.setdefault("FWPACK_ANY_TOOL", "1")


def pytest_configure(config):
    config.addinivalue_line("markers", "armhf: the scenario runs on the armhf test device too")


def pytest_collection_modifyitems(config, items):
    if ARCH == "amd64":
        return
    chosen = [i for i in items if i.get_closest_marker(ARCH)]
    config.hook.pytest_deselected(items=[i for i in items if not i.get_closest_marker(ARCH)])
    items[:] = chosen


class Device:
    """What a test sees of the test device.

    run(command, **state) runs a command (a list, or a string for sh -c) in a
    fresh scenario; state is any keyword of Machine.scenario: board_type,
    uboot_rev, nvram, nvram_fail, cmdline / rootfs, version, flash, files,
    share, fail, delay, apps, env, stdin, cwd, collect, merge, timeout.
    """

    def __init__(self, m):
        self.machine = m

    def run(self, command, **state):
        argv = ["sh", "-c", command] if isinstance(command, str) else list(command)
        return self.machine.scenario(argv, **state)

    def share(self):
        """A fresh host directory; pass share=it to run() to see it at
        /mnt/share in the device."""
        return self.machine.new_share()

    def read_mtd(self, dev, offset=0, length=None, bad="skipbad"):
        return self.machine.read_mtd(dev, offset, length, bad)

    def mtd_info(self):
        return self.machine.mtd_info()

    def exec(self, command):
        return self.machine.exec(command)


@pytest.fixture(scope="session")
def device_machine():
    m = machine.Machine()
    m.start()
    yield m
    m.stop()


@pytest.fixture
def device(device_machine):
    # A test that brought the machine down does not take the others with it.
    if not device_machine.alive:
        device_machine.stop()
        device_machine.start()
    return Device(device_machine)


@pytest.fixture
def share(device):
    """A fresh share of the device (host side), seen at /mnt/share."""
    return device.share()


@pytest.fixture(scope="session")
def update_tool():
    """Path of the built update tool (the same path inside the device)."""
    tool = UPDATE
    if not tool.exists():
        pytest.skip(f"{tool} is not built")
    return tool


CUSTOM_DRIVER = DRIVERS / "custom_device_driver"


@pytest.fixture(scope="module")
def dev():
    """A test device of the module's own for the scenarios that run the
    in-process driver custom_device_driver (built here when missing)."""
    if not CUSTOM_DRIVER.exists():
        r = subprocess.run(["cmake", "--build", str(BUILD), "--target", "custom_device_driver"],
                           capture_output=True, text=True)
        if r.returncode != 0 or not CUSTOM_DRIVER.exists():
            pytest.fail(f"{CUSTOM_DRIVER} is not built (tests/device/drivers):\n{r.stdout}{r.stderr}")
    m = machine.Machine()
    m.start()
    yield m
    m.stop()


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """A directory with two key pairs, maker.key/.pem and other.key/.pem."""
    d = tmp_path_factory.mktemp("keys")
    for name in ("maker", "other"):
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout",
                        "-out", str(d / f"{name}.key")], check=True, capture_output=True)
        subprocess.run(["openssl", "ec", "-in", str(d / f"{name}.key"), "-pubout",
                        "-out", str(d / f"{name}.pem")], check=True, capture_output=True)
    return d
