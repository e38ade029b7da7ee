"""The kernel modules built here for the test device: the board emulation
module against the matching headers (on armhf cross-built against the
armmp headers with the host's kbuild programs), and on armhf the CFI flash
modules of the NOR board."""

import re
import shutil
from pathlib import Path

from .common import BUILD, TOOLS, PrepareError, arch_of, download, log, newer, run
from .kernel import common_headers_version, foreign_headers


def board_module(rel, arch=None, kdir=None):
    arch = arch or arch_of()
    src = TOOLS / "board"
    bdir = BUILD / f"board-{rel}"
    ko = bdir / "boardemu.ko"
    sources = [src / "boardemu.c", src / "Kbuild"]
    if not newer(ko, *sources):
        return ko
    if arch.native:
        headers = Path(f"/usr/src/linux-headers-{rel}")
        if not (headers / "Makefile").exists():
            raise PrepareError(f"{headers} missing (apt-get install linux-headers-{rel})")
        make = []
    else:
        headers = foreign_headers(rel, kdir, arch)
        make = ["ARCH=arm", f"CROSS_COMPILE={arch.cross}-"]
    bdir.mkdir(parents=True, exist_ok=True)
    for s in sources:
        shutil.copyfile(s, bdir / s.name)
    log(f"building the board emulation module for {rel}")
    run(["make", "-C", str(headers), f"M={bdir}", *make, "modules"])
    return ko


# The files of Debian's kernel source that the NOR flash modules are built
# from (tools/device/pflash/Kbuild), and the modules in load order.
PFLASH_SOURCES = (
    "drivers/mtd/chips/cfi_util.c", "drivers/mtd/chips/gen_probe.c", "drivers/mtd/chips/cfi_probe.c",
    "drivers/mtd/chips/cfi_cmdset_0001.c", "drivers/mtd/chips/fwh_lock.h",
    "drivers/mtd/parsers/cmdlinepart.c", "drivers/mtd/maps/physmap-core.c",
    "drivers/mtd/maps/physmap-bt1-rom.h", "drivers/mtd/maps/physmap-gemini.h",
    "drivers/mtd/maps/physmap-ixp4xx.h", "drivers/mtd/maps/physmap-versatile.h",
)
PFLASH_MODULES = ("cfi_util", "gen_probe", "cfi_probe", "cfi_cmdset_0001", "cmdlinepart", "physmap")


def pflash_modules(rel, kdir, arch):
    """The modules that make the virt machine's CFI flash an MTD device with
    partitions from a module parameter (cmdlinepart mtdparts=), which the
    armmp kernel does not carry (CONFIG_MTD_CFI, CONFIG_MTD_PHYSMAP_OF,
    CONFIG_MTD_CMDLINE_PARTS unset).  Built from linux-source-X.Y of the
    kernel's own package version (Debian's patches applied; only
    PFLASH_SOURCES extracted, the package is not kept) against the armmp
    headers, and cached with the kernel; a changed Kbuild builds again.
    Returns the directory of the .ko files and their load order."""
    import hashlib
    kbuild = TOOLS / "pflash" / "Kbuild"
    pdir = kdir / "pflash"
    out = pdir / "modules"
    key = hashlib.sha256(kbuild.read_bytes() + "\n".join(PFLASH_SOURCES).encode()).hexdigest()[:12]
    stamp = pdir / "ready"
    if stamp.exists() and stamp.read_text() == key:
        return out
    pdir.mkdir(parents=True, exist_ok=True)
    headers = foreign_headers(rel, kdir, arch)
    ver = common_headers_version(rel)
    src = pdir / f"src-{ver}"
    if not (src / ".ready").exists():
        series = re.match(r"\d+\.\d+", rel).group(0)
        deb = download(f"linux-source-{series}", ver, pdir)
        if src.exists():
            shutil.rmtree(src)
        src.mkdir()
        log(f"extracting the CFI flash drivers from {deb.name}")
        top = f"linux-source-{series}"
        # The files lie four levels down (linux-source-X.Y/drivers/mtd/DIR/).
        run(["sh", "-c", 'deb=$1 top=$2 dir=$3; shift 3; dpkg-deb --fsys-tarfile "$deb" | '
             'tar -xO "./usr/src/$top.tar.xz" | tar -xJ -C "$dir" --strip-components=4 "$@"',
             "sh", str(deb), top, str(src),
             *(f"{top}/{f}" for f in PFLASH_SOURCES)])
        missing = [f for f in PFLASH_SOURCES if not (src / Path(f).name).exists()]
        if missing:
            raise PrepareError(f"{deb.name} lacks {', '.join(missing)}")
        (src / ".ready").write_text(f"{ver}\n")
        deb.unlink()
    bdir = pdir / "build"
    if bdir.exists():
        shutil.rmtree(bdir)
    shutil.copytree(src, bdir)
    shutil.copyfile(kbuild, bdir / "Kbuild")
    # The kbuild programs are the host's (amd64): modpost reads a device
    # table with the host's structure sizes and refuses the 32-bit one.  The
    # table serves module autoloading only, which the device does not use.
    core = bdir / "physmap-core.c"
    text = core.read_text()
    if "MODULE_DEVICE_TABLE(of, of_flash_match);" not in text:
        raise PrepareError(f"{core}: no device table where it was expected")
    core.write_text(text.replace("MODULE_DEVICE_TABLE(of, of_flash_match);", ""))
    log(f"building the CFI flash modules for {rel}")
    run(["make", "-C", str(headers), f"M={bdir}", "ARCH=arm", f"CROSS_COMPILE={arch.cross}-", "modules"])
    if out.exists():
        shutil.rmtree(out)
    out.mkdir()
    for name in PFLASH_MODULES:
        shutil.copyfile(bdir / f"{name}.ko", out / f"{name}.ko")
    (out / "pflash.order").write_text("".join(m + "\n" for m in PFLASH_MODULES))
    stamp.write_text(key)
    return out
