"""Debian's stock kernel for the test device, in the same version as the
installed linux-headers package: downloaded once with `apt-get download`,
unpacked into the cache directory (never installed as the host's kernel),
with the modules the device needs, with their dependencies, in load order.
On amd64 its compressed image is unpacked to an uncompressed vmlinux that
QEMU boots directly (PVH entry); on armhf QEMU boots the zImage as it is.
A foreign flavour's headers are unpacked beside it, for the modules built
against them."""

import lzma
import os
import re
import shutil
import subprocess
from pathlib import Path

from .common import CACHE, PrepareError, arch_of, download, log, pkg_version, run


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
        ver = pkg_version(d.name)
        if ver and (d / "Makefile").exists():
            found.append((ver, rel))
    if not found:
        raise PrepareError("no linux-headers-*-amd64 package installed "
                           "(apt-get install linux-headers-amd64)")

    def key(item):
        return [int(x) if x.isdigit() else x for x in re.split(r"[.\-+~]", item[0])]

    found.sort(key=key)
    return found[-1][1]


def common_headers_version(rel):
    """The package version of the kernel release's headers as installed
    (those of the amd64 flavour for a foreign one)."""
    base = re.sub(r"-[a-z0-9]+$", "", rel)
    return pkg_version(f"linux-headers-{rel}") or pkg_version(f"linux-headers-{base}-common")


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


def kernel(rel, arch=None):
    """Downloads and unpacks linux-image-REL into the cache; returns its dir."""
    arch = arch or arch_of()
    kdir = CACHE / rel
    stamp = kdir / "ready"
    if stamp.exists():
        return kdir
    kdir.mkdir(parents=True, exist_ok=True)
    ver = common_headers_version(rel)
    deb = download(f"linux-image-{rel}{arch.pkg_suffix}", ver, kdir)
    unpack = kdir / "pkg"
    if unpack.exists():
        shutil.rmtree(unpack)
    run(["dpkg-deb", "-x", str(deb), str(unpack)])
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
    deb = download(f"linux-headers-{rel}{arch.pkg_suffix}", common_headers_version(rel), kdir)
    if hdir.exists():
        shutil.rmtree(hdir)
    run(["dpkg-deb", "-x", str(deb), str(hdir)])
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
