"""The test device's initramfs: busybox-static, the kernel's modules and the
first-stage init, as an uncompressed newc archive."""

import os
import shutil
from pathlib import Path

from .common import BUILD, CACHE, TOOLS, PrepareError, arch_of, download, newer, run
from .rootfs import rootfs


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
    deb = download("busybox-static", None, bdir)
    unpack = bdir / "pkg"
    run(["dpkg-deb", "-x", str(deb), str(unpack)])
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
    if not newer(out, init, busybox, kdir / "ready") and stamp.exists() and stamp.read_text() == str(busybox):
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
