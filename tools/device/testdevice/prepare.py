"""Everything the test device needs before it can boot.

Two architectures: "amd64" (the host's own, its root file system shared
into the guest) and "armhf" (the recorder's CPU on `qemu-system-arm -M virt`,
with a root file system of Debian's armhf packages).

- Debian's stock kernel, in the same version as the installed linux-headers
  package: downloaded once with `apt-get download`, unpacked into the cache
  directory (never installed as the host's kernel).  On amd64 its compressed
  image is unpacked to an uncompressed vmlinux that QEMU boots directly (PVH
  entry); on armhf QEMU boots the zImage as it is.
- The kernel modules the device needs, with their dependencies, in load order.
- An initramfs of busybox-static, those modules and the first-stage init.
- The board emulation module, built against the matching headers (on armhf
  cross-built against the armmp headers with the host's kbuild programs).
- The two small guest programs: the scenario init and the application dummy.
- armhf only: the root file system (mmdebstrap, packages extracted), from a
  Debian release whose 32-bit programs have a 64-bit time_t, so that the
  device can run with its clock past 2038.
"""

import json
import lzma
import os
import re
import shutil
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


def _run(cmd, **kw):
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if res.returncode != 0:
        raise PrepareError(f"{' '.join(map(str, cmd))} failed ({res.returncode}):\n{res.stdout[-4000:]}")
    return res.stdout


def _pkg_version(pkg):
    res = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", pkg],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if res.returncode != 0 or not res.stdout.startswith("install ok installed"):
        return None
    return res.stdout.split()[-1]


def kernel_release(arch=None):
    """The kernel release to boot: the installed linux-headers-*-amd64 with the
    newest package version (UPDATE_TESTDEVICE_KERNEL overrides), on armhf the
    armmp flavour of the same version, whose headers build against the same
    common headers and kbuild programs."""
    arch = arch or arch_of()
    forced = os.environ.get("UPDATE_TESTDEVICE_KERNEL")
    rel = forced or _newest_amd64_headers()
    if arch.flavour != "amd64" and rel.endswith("-amd64"):
        rel = rel[:-len("amd64")] + arch.flavour
    return rel


def _newest_amd64_headers():
    found = []
    for d in Path("/usr/src").glob("linux-headers-*-amd64"):
        rel = d.name[len("linux-headers-"):]
        if rel.endswith(("-cloud-amd64", "-rt-amd64")):
            continue
        ver = _pkg_version(d.name)
        if ver and (d / "Makefile").exists():
            found.append((ver, rel))
    if not found:
        raise PrepareError("no linux-headers-*-amd64 package installed "
                           "(apt-get install linux-headers-amd64)")

    def key(item):
        return [int(x) if x.isdigit() else x for x in re.split(r"[.\-+~]", item[0])]

    found.sort(key=key)
    return found[-1][1]


def _common_headers_version(rel):
    """The package version of the kernel release's headers as installed
    (those of the amd64 flavour for a foreign one)."""
    base = re.sub(r"-[a-z0-9]+$", "", rel)
    return _pkg_version(f"linux-headers-{rel}") or _pkg_version(f"linux-headers-{base}-common")


def _extract_vmlinux(vmlinuz, out):
    data = vmlinuz.read_bytes()
    starts = [(m.start(), "xz") for m in re.finditer(re.escape(b"\xfd7zXZ\x00"), data)]
    starts += [(m.start(), "zstd") for m in re.finditer(re.escape(b"\x28\xb5\x2f\xfd"), data)]
    for off, kind in sorted(starts):
        try:
            if kind == "xz":
                img = lzma.LZMADecompressor().decompress(data[off:])
            else:
                img = subprocess.run(["zstd", "-dc"], input=data[off:], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL).stdout
        except lzma.LZMAError:
            continue
        if img[:4] == b"\x7fELF":
            tmp = out.with_suffix(".tmp")
            tmp.write_bytes(img)
            tmp.rename(out)
            return
    raise PrepareError(f"no uncompressed kernel found inside {vmlinuz}")


def _modinfo_depends(ko):
    m = re.search(rb"(?:^|\0)depends=([^\0]*)\0", ko.read_bytes())
    if not m:
        return []
    return [d.decode().replace("-", "_") for d in m.group(1).split(b",") if d]


def _resolve(index, names, builtin=()):
    order, seen = [], set(builtin)

    def visit(name):
        if name in seen:
            return
        seen.add(name)
        if name not in index:
            raise PrepareError(f"kernel module {name} not found in the kernel package")
        for dep in _modinfo_depends(index[name]):
            visit(dep)
        order.append(name)

    for n in names:
        visit(n)
    return order


def _download(pkg, version, into):
    """The .deb of pkg (=version when given), downloaded into a directory."""
    name = pkg.split(":")[0]
    debs = sorted(into.glob(f"{name}_*.deb"))
    if not debs:
        wanted = f"{pkg}={version}" if version else pkg
        log(f"downloading {wanted}")
        _run(["apt-get", "download", "-q", wanted], cwd=into)
        debs = sorted(into.glob(f"{name}_*.deb"))
        if not debs:
            raise PrepareError(f"apt-get download {wanted} left no package")
    return debs[-1]


def kernel(rel, arch=None):
    """Downloads and unpacks linux-image-REL into the cache; returns its dir."""
    arch = arch or arch_of()
    kdir = CACHE / rel
    stamp = kdir / "ready"
    if stamp.exists():
        return kdir
    kdir.mkdir(parents=True, exist_ok=True)
    ver = _common_headers_version(rel)
    deb = _download(f"linux-image-{rel}{arch.pkg_suffix}", ver, kdir)
    unpack = kdir / "pkg"
    if unpack.exists():
        shutil.rmtree(unpack)
    _run(["dpkg-deb", "-x", str(deb), str(unpack)])
    if arch.native:
        log(f"unpacking the kernel image of {rel}")
        _extract_vmlinux(unpack / "boot" / f"vmlinuz-{rel}", kdir / "vmlinux")
    else:
        shutil.copyfile(unpack / "boot" / f"vmlinuz-{rel}", kdir / "vmlinuz")
    moddir = unpack / "lib" / "modules" / rel
    index = {}
    for ko in (moddir / "kernel").rglob("*.ko"):
        index[ko.name[:-3].replace("-", "_")] = ko
    builtin = set()
    if (moddir / "modules.builtin").exists():
        builtin = {Path(line).name[:-3].replace("-", "_")
                   for line in (moddir / "modules.builtin").read_text().split()}
    mods = kdir / "modules"
    if mods.exists():
        shutil.rmtree(mods)
    mods.mkdir()
    boot = _resolve(index, arch.boot_modules, builtin)
    flash = [m for m in _resolve(index, arch.flash_modules, builtin) if m not in boot]
    for name in boot + flash:
        shutil.copyfile(index[name], mods / f"{name}.ko")
    (mods / "boot.order").write_text("".join(m + "\n" for m in boot))
    (mods / "flash.order").write_text("".join(m + "\n" for m in flash))
    shutil.copyfile(unpack / "boot" / f"config-{rel}", kdir / "config")
    shutil.rmtree(unpack)
    stamp.write_text(f"{rel}\n")
    return kdir


def kernel_image(kdir, arch):
    return kdir / ("vmlinux" if arch.native else "vmlinuz")


def foreign_headers(rel, kdir, arch):
    """linux-headers-REL of a foreign flavour, unpacked into the cache.  The
    package itself names the common headers and the kbuild programs of the
    host's own linux-headers packages (same kernel version); its links to
    the kbuild directory are made absolute so that they resolve there."""
    hdir = kdir / "headers"
    tree = hdir / "usr" / "src" / f"linux-headers-{rel}"
    if (hdir / "ready").exists():
        return tree
    deb = _download(f"linux-headers-{rel}{arch.pkg_suffix}", _common_headers_version(rel), kdir)
    if hdir.exists():
        shutil.rmtree(hdir)
    _run(["dpkg-deb", "-x", str(deb), str(hdir)])
    for link in ("scripts", "tools"):
        p = tree / link
        if p.is_symlink():
            target = (Path("/usr/src") / os.readlink(p)).resolve()
            if not target.is_dir():
                raise PrepareError(f"{target} missing: the kernel's kbuild programs "
                                   "(apt-get install linux-headers-amd64)")
            p.unlink()
            p.symlink_to(target)
    (hdir / "ready").write_text(f"{rel}\n")
    return tree


def _newer(target, *sources):
    if not target.exists():
        return True
    t = target.stat().st_mtime
    return any(Path(s).stat().st_mtime > t for s in sources)


def _cpio_newc(entries, out):
    """Writes an uncompressed newc archive: entries are (name, mode, data or
    symlink target)."""
    with open(out, "wb") as f:
        ino = 1
        for name, mode, data in entries + [("TRAILER!!!", 0, b"")]:
            if isinstance(data, str):
                data = data.encode()
            nb = name.encode() + b"\0"
            hdr = "070701" + "".join(f"{v:08x}" for v in (
                ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(nb), 0))
            f.write(hdr.encode() + nb)
            f.write(b"\0" * ((4 - (110 + len(nb)) % 4) % 4))
            f.write(data)
            f.write(b"\0" * ((4 - len(data) % 4) % 4))
            ino += 1


def _elf_has_interp(path):
    """True when the ELF executable asks for a program interpreter
    (it is dynamically linked)."""
    import struct
    data = path.read_bytes()
    if data[:4] != b"\x7fELF":
        return True
    if data[4] == 2:
        phoff, = struct.unpack_from("<Q", data, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    else:
        phoff, = struct.unpack_from("<I", data, 0x1C)
        phentsize, phnum = struct.unpack_from("<HH", data, 0x2A)
    return any(struct.unpack_from("<I", data, phoff + i * phentsize)[0] == 3 for i in range(phnum))


def busybox_static(arch=None):
    """A statically linked busybox: on a foreign architecture the one of its
    root file system; the installed one when /bin/busybox is the
    busybox-static build, else busybox-static's binary unpacked into the
    cache (the dynamic busybox package may own /bin/busybox)."""
    arch = arch or arch_of()
    if not arch.native:
        own = rootfs(arch) / "usr/bin/busybox"
        if not own.exists() or _elf_has_interp(own):
            raise PrepareError(f"{own}: the root file system holds no static busybox")
        return own
    installed = Path("/bin/busybox")
    if installed.exists() and not _elf_has_interp(installed):
        return installed
    bdir = CACHE / "busybox-static"
    out = bdir / "busybox"
    if out.exists():
        return out
    bdir.mkdir(parents=True, exist_ok=True)
    deb = _download("busybox-static", None, bdir)
    unpack = bdir / "pkg"
    _run(["dpkg-deb", "-x", str(deb), str(unpack)])
    found = [p for p in (unpack / "bin" / "busybox", unpack / "usr" / "bin" / "busybox") if p.exists()]
    if not found or _elf_has_interp(found[0]):
        raise PrepareError("busybox-static package holds no static busybox")
    shutil.copyfile(found[0], out.with_suffix(".tmp"))
    os.chmod(out.with_suffix(".tmp"), 0o755)
    out.with_suffix(".tmp").rename(out)
    shutil.rmtree(unpack)
    return out


def initramfs(rel, kdir, arch=None):
    arch = arch or arch_of()
    out = BUILD / f"initramfs-{rel}.cpio"
    init = TOOLS / "initramfs" / "init"
    busybox = busybox_static(arch)
    mods = kdir / "modules"
    # Rebuilt when an input is newer, or another busybox is taken.
    stamp = out.with_name(out.name + ".busybox")
    if not _newer(out, init, busybox, kdir / "ready") and stamp.exists() and stamp.read_text() == str(busybox):
        return out
    BUILD.mkdir(parents=True, exist_ok=True)
    entries = [(d, 0o40755, b"") for d in ("bin", "dev", "proc", "sys", "modules", "newroot", "lower", "rw")]
    entries.append(("dev/console", 0o20600, b""))  # replaced by devtmpfs
    entries.append(("bin/busybox", 0o100755, busybox.read_bytes()))
    entries.append(("bin/sh", 0o120777, "busybox"))
    entries.append(("init", 0o100755, init.read_bytes()))
    for f in sorted(mods.iterdir()):
        entries.append((f"modules/{f.name}", 0o100644, f.read_bytes()))
    tmp = out.with_suffix(".tmp")
    _cpio_newc(entries, tmp)
    tmp.rename(out)
    stamp.write_text(str(busybox))
    return out


def board_module(rel, arch=None, kdir=None):
    arch = arch or arch_of()
    src = TOOLS / "board"
    bdir = BUILD / f"board-{rel}"
    ko = bdir / "boardemu.ko"
    sources = [src / "boardemu.c", src / "Kbuild"]
    if not _newer(ko, *sources):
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
    _run(["make", "-C", str(headers), f"M={bdir}", *make, "modules"])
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
    ver = _common_headers_version(rel)
    src = pdir / f"src-{ver}"
    if not (src / ".ready").exists():
        series = re.match(r"\d+\.\d+", rel).group(0)
        deb = _download(f"linux-source-{series}", ver, pdir)
        if src.exists():
            shutil.rmtree(src)
        src.mkdir()
        log(f"extracting the CFI flash drivers from {deb.name}")
        top = f"linux-source-{series}"
        # The files lie four levels down (linux-source-X.Y/drivers/mtd/DIR/).
        _run(["sh", "-c", 'deb=$1 top=$2 dir=$3; shift 3; dpkg-deb --fsys-tarfile "$deb" | '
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
    _run(["make", "-C", str(headers), f"M={bdir}", "ARCH=arm", f"CROSS_COMPILE={arch.cross}-", "modules"])
    if out.exists():
        shutil.rmtree(out)
    out.mkdir()
    for name in PFLASH_MODULES:
        shutil.copyfile(bdir / f"{name}.ko", out / f"{name}.ko")
    (out / "pflash.order").write_text("".join(m + "\n" for m in PFLASH_MODULES))
    stamp.write_text(key)
    return out


def guest_programs(arch=None):
    """devinit and appdummy; statically linked for a foreign architecture
    (they run before and beside anything of its root file system)."""
    arch = arch or arch_of()
    gdir = BUILD / ("guest" if arch.native else f"guest-{arch.name}")
    gdir.mkdir(parents=True, exist_ok=True)
    cc = ["gcc"] if arch.native else [f"{arch.cross}-gcc", "-static"]
    outs = {}
    for name in ("devinit", "appdummy"):
        src = TOOLS / "guest" / f"{name}.c"
        out = gdir / name
        if _newer(out, src):
            _run([*cc, "-O2", "-Wall", "-Wextra", "-Werror", "-o", str(out) + ".tmp", str(src)])
            os.rename(str(out) + ".tmp", out)
        outs[name] = out
    return outs


# Files no extracted package brings (no maintainer script runs): the
# accounts the servers run as (nginx's "user root", in.tftpd --user root)
# and the name localhost, which HTTPS scenarios use.
ROOTFS_FILES = {
    "etc/passwd": "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n",
    "etc/group": "root:x:0:\nnogroup:x:65534:\n",
    "etc/hosts": "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n",
    "etc/nsswitch.conf": "passwd: files\ngroup: files\nhosts: files\n",
}
# Mount points and directories no extracted package brings.
ROOTFS_DIRS = ("proc", "sys", "run", "mnt", "srv", "root", "home", "var/log", "var/tmp")


def _apt_install_newest(*packages):
    """Installs the packages, or moves them on to the archive's newest."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    _run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "update", "-q"], env=env)
    _run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y", "-q", *packages], env=env)


def _need_release_keys(suite):
    """apt's keys of the Debian release suite (a Debian 12 installed before
    Debian 13 came out lacks them): debian-archive-keyring is moved on to the
    newest when they are missing."""
    keys = Path(f"/etc/apt/trusted.gpg.d/debian-archive-{suite}-stable.asc")
    if keys.exists():
        return
    log(f"no archive keys of Debian {suite}; updating debian-archive-keyring")
    _apt_install_newest("debian-archive-keyring")
    if not keys.exists():
        raise PrepareError(f"{keys} missing after updating debian-archive-keyring")


def _debian_mirror(sources):
    """The Debian mirror the host's apt uses (its first non-security URIs:
    entry), else deb.debian.org."""
    if sources.exists():
        for line in sources.read_text().splitlines():
            if line.startswith("URIs:") and "security" not in line:
                return line.split()[1]
    return "http://deb.debian.org/debian"


def rootfs(arch):
    """The guest's root file system for a foreign architecture: Debian's
    packages of that architecture and their dependencies, extracted by
    mmdebstrap (no maintainer script runs, so no emulator is needed), with
    merged /usr as Debian has it.  Cached; a changed package list makes a
    new one."""
    import hashlib
    key = hashlib.sha256(json.dumps([arch.suite, arch.packages, ROOTFS_DIRS, ROOTFS_FILES]).encode()).hexdigest()[:12]
    root = CACHE / f"rootfs-{arch.name}-{key}"
    if (root / ".ready").exists():
        return root
    if root.exists():
        shutil.rmtree(root)
    tmp = root.with_name(root.name + ".tmp")
    if tmp.exists():
        shutil.rmtree(tmp)
    sources = Path("/etc/apt/sources.list.d/debian.sources")
    if arch.suite:
        _need_release_keys(arch.suite)
        suite, mirror = arch.suite, [f"deb {_debian_mirror(sources)} {arch.suite} main"]
    else:
        mirror = [str(sources)] if sources.exists() else []
        suite = _run(["sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"]).strip()
    log(f"making the {arch.name} root file system (Debian {suite}: {', '.join(arch.packages)})")
    _run(["mmdebstrap", "--quiet", "--variant=extract", f"--architectures={arch.name}",
          "--setup-hook=/usr/share/mmdebstrap/hooks/merged-usr/setup00.sh",
          f"--include={','.join(arch.packages)}", suite, str(tmp), *mirror])
    for name, text in ROOTFS_FILES.items():
        (tmp / name).write_text(text)
    for d in ROOTFS_DIRS:
        (tmp / d).mkdir(parents=True, exist_ok=True)
    (tmp / ".ready").write_text(" ".join(arch.packages) + "\n")
    tmp.rename(root)
    return root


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
    _run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
          "-subj", "/CN=update test device CA", "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem"),
          "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    _run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
          "-keyout", str(d / "server.key"), "-out", str(d / "server.csr")])
    _run(["openssl", "x509", "-req", "-in", str(d / "server.csr"), "-CA", str(d / "ca.pem"),
          "-CAkey", str(d / "ca.key"), "-CAcreateserial", "-days", "3650", "-extfile", str(ext),
          "-out", str(d / "server.pem.tmp")])
    os.rename(d / "server.pem.tmp", d / "server.pem")
    return d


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
        _apt_install_newest("linux-headers-amd64")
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
