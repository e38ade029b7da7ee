"""What the preparing steps of the test device share: the paths of the
repository, of the kernel cache and of the build products, the device's
architectures, running host programs and fetching Debian packages."""

import os
import subprocess
import sys
from pathlib import Path


REPO = Path(__file__).resolve().parents[3]
TOOLS = REPO / "tools" / "device"
CACHE = Path(os.environ.get("UPDATE_TESTDEVICE_CACHE", "/var/cache/update-testdevice"))
BUILD = Path(os.environ.get("UPDATE_TESTDEVICE_BUILD", str(REPO / "build-device")))


class Arch:
    """What differs between the device's architectures."""

    def __init__(self, name, flavour, boot_modules, flash_modules, cross=None, packages=(), suite=None):
        self.name = name
        self.flavour = flavour              # Debian kernel flavour
        # Loaded by the first stage, before the switch to the shared root
        # (names built into the kernel are left out).
        self.boot_modules = boot_modules
        # Loaded by the agent for each scenario, with that scenario's parameters.
        self.flash_modules = flash_modules
        self.cross = cross                  # GNU triplet of the cross compiler
        self.packages = packages            # root file system (None: the host's)
        self.suite = suite                  # its Debian release (None: the host's)

    @property
    def native(self):
        return self.cross is None

    @property
    def pkg_suffix(self):
        return "" if self.native else f":{self.name}"


ARCHES = {
    "amd64": Arch("amd64", "amd64",
                  ["virtio_pci", "9pnet_virtio", "9p", "overlay", "mtd", "nand", "mtd_blkdevs"],
                  ["nandsim", "mtdram", "ubi", "mtdblock"]),
    # The armmp kernel has no mtdram: the ARM device is a NAND board only.
    # The root file system holds what the guest runs: the agent (python3),
    # mtd-utils, busybox and the scenarios' servers, and the libraries of the
    # dynamically linked tool.  Debian 13: its armhf programs have a 64-bit
    # time_t (Debian 12's fail on every time stamp past January 2038).
    "armhf": Arch("armhf", "armmp",
                  ["virtio_mmio", "9pnet_virtio", "9p", "overlay", "mtd", "nand", "mtd_blkdevs"],
                  ["nandsim", "ubi", "mtdblock"], cross="arm-linux-gnueabihf",
                  packages=("python3", "mtd-utils", "busybox-static", "nginx", "tftpd-hpa",
                            "python3-pyftpdlib", "libmxml1", "libcurl4t64", "libstdc++6"),
                  suite="trixie"),
}
DEFAULT_ARCH = os.environ.get("UPDATE_TESTDEVICE_ARCH", "amd64")


def arch_of(name=None):
    try:
        return ARCHES[name or DEFAULT_ARCH]
    except KeyError:
        raise PrepareError(f"unknown device architecture {name!r} (one of {', '.join(ARCHES)})")


class PrepareError(RuntimeError):
    pass


def log(msg):
    print(f"device: {msg}", file=sys.stderr, flush=True)


def run(cmd, **kw):
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if res.returncode != 0:
        raise PrepareError(f"{' '.join(map(str, cmd))} failed ({res.returncode}):\n{res.stdout[-4000:]}")
    return res.stdout


def pkg_version(pkg):
    res = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", pkg],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if res.returncode != 0 or not res.stdout.startswith("install ok installed"):
        return None
    return res.stdout.split()[-1]


def download(pkg, version, into):
    """The .deb of pkg (=version when given), downloaded into a directory."""
    name = pkg.split(":")[0]
    debs = sorted(into.glob(f"{name}_*.deb"))
    if not debs:
        wanted = f"{pkg}={version}" if version else pkg
        log(f"downloading {wanted}")
        run(["apt-get", "download", "-q", wanted], cwd=into)
        debs = sorted(into.glob(f"{name}_*.deb"))
        if not debs:
            raise PrepareError(f"apt-get download {wanted} left no package")
    return debs[-1]


def newer(target, *sources):
    if not target.exists():
        return True
    t = target.stat().st_mtime
    return any(Path(s).stat().st_mtime > t for s in sources)


def apt_install_newest(*packages):
    """Installs the packages, or moves them on to the archive's newest."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "update", "-q"], env=env)
    run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y", "-q", *packages], env=env)
