"""Everything the test device needs before it can boot.

Two architectures: "amd64" (the host's own, its root file system shared
into the guest) and "armhf" (the recorder's CPU on `qemu-system-arm -M virt`,
with a root file system of Debian's armhf packages).  Each thing is made by
a module of its own:

- kernel.py: Debian's stock kernel, in the same version as the installed
  linux-headers package, and the modules the device needs;
- initramfs.py: an initramfs of busybox-static, those modules and the
  first-stage init;
- modules.py: the board emulation module, built against the matching
  headers, and the armhf NOR board's CFI flash modules;
- guest.py: the two small guest programs, the scenario init and the
  application dummy;
- rootfs.py: armhf only, the root file system of Debian's armhf packages;
- pki.py: the test CA and the certificate of the device's HTTPS servers.

common.py holds the paths, the caches and the architectures they share.
"""

import sys

from .common import ARCHES, BUILD, CACHE, DEFAULT_ARCH, REPO, Arch, PrepareError, apt_install_newest, arch_of, log
from .guest import guest_programs
from .initramfs import busybox_static, initramfs
from .kernel import kernel, kernel_image, kernel_release
from .modules import board_module, pflash_modules
from .pki import test_pki
from .rootfs import rootfs

# What the test device's other modules (machine, cli) take from here.
__all__ = ["ARCHES", "DEFAULT_ARCH", "REPO", "Arch", "PrepareError", "arch_of", "prepare"]


def prepare(arch=None):
    """Makes sure everything exists; returns a dict of paths.  Several
    processes may call it at once (parallel test workers): one prepares while
    the others wait."""
    import fcntl
    arch = arch_of(arch) if not isinstance(arch, Arch) else arch
    BUILD.mkdir(parents=True, exist_ok=True)
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(BUILD / ".prepare.lock", "w") as lock_build, open(CACHE / ".prepare.lock", "w") as lock_cache:
        fcntl.flock(lock_cache, fcntl.LOCK_EX)
        fcntl.flock(lock_build, fcntl.LOCK_EX)
        return _prepare(arch)


def _prepare(arch):
    rel = kernel_release(arch)
    try:
        kdir = kernel(rel, arch)
    except PrepareError as first:
        # The archive keeps only the newest kernel of a release: when the
        # installed headers are older than it, move them on and try again.
        log(f"{first}; updating linux-headers-amd64")
        apt_install_newest("linux-headers-amd64")
        newer = kernel_release(arch)
        if newer == rel:
            raise
        rel = newer
        kdir = kernel(rel, arch)
    progs = guest_programs(arch)
    paths = {
        "arch": arch.name,
        "release": rel,
        "kernel": kernel_image(kdir, arch),
        "initramfs": initramfs(rel, kdir, arch),
        "board_module": board_module(rel, arch, kdir),
        "devinit": progs["devinit"],
        "appdummy": progs["appdummy"],
        "busybox": busybox_static(arch),
        "pki": test_pki(),
    }
    if not arch.native:
        paths["rootfs"] = rootfs(arch)
        paths["pflash_modules"] = pflash_modules(rel, kdir, arch)
    return paths


if __name__ == "__main__":
    for k, v in prepare(sys.argv[1] if len(sys.argv) > 1 else None).items():
        print(f"{k}: {v}")
