"""Everything the test device needs before it can boot.

- Debian's stock kernel, in the same version as the installed linux-headers
  package: downloaded once with `apt-get download`, unpacked into the cache
  directory (never installed as the host's kernel), its compressed image
  unpacked to an uncompressed vmlinux that QEMU boots directly (PVH entry).
- The kernel modules the device needs, with their dependencies, in load order.
- An initramfs of busybox-static, those modules and the first-stage init.
- The board emulation module, built against the matching headers.
- The two small guest programs: the scenario init and the application dummy.
"""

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

# Loaded by the first stage, before the switch to the shared root.
BOOT_MODULES = ["virtio_pci", "9pnet_virtio", "9p", "overlay", "mtd", "nand", "mtd_blkdevs"]
# Loaded by the agent for each scenario, with that scenario's parameters.
FLASH_MODULES = ["nandsim", "mtdram", "ubi", "mtdblock"]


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


def kernel_release():
    """The kernel release to boot: the installed linux-headers-*-amd64 with the
    newest package version (UPDATE_TESTDEVICE_KERNEL overrides)."""
    forced = os.environ.get("UPDATE_TESTDEVICE_KERNEL")
    if forced:
        return forced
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


def _resolve(index, names):
    order, seen = [], set()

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


def kernel(rel):
    """Downloads and unpacks linux-image-REL into the cache; returns its dir."""
    kdir = CACHE / rel
    stamp = kdir / "ready"
    if stamp.exists():
        return kdir
    kdir.mkdir(parents=True, exist_ok=True)
    ver = _pkg_version(f"linux-headers-{rel}")
    pkg = f"linux-image-{rel}"
    debs = sorted(kdir.glob(f"{pkg}_*.deb"))
    if not debs:
        log(f"downloading {pkg} {ver or ''}".rstrip())
        wanted = f"{pkg}={ver}" if ver else pkg
        _run(["apt-get", "download", "-q", wanted], cwd=kdir)
        debs = sorted(kdir.glob(f"{pkg}_*.deb"))
        if not debs:
            raise PrepareError(f"apt-get download {wanted} left no package")
    unpack = kdir / "pkg"
    if unpack.exists():
        shutil.rmtree(unpack)
    _run(["dpkg-deb", "-x", str(debs[-1]), str(unpack)])
    log(f"unpacking the kernel image of {rel}")
    _extract_vmlinux(unpack / "boot" / f"vmlinuz-{rel}", kdir / "vmlinux")
    index = {}
    for ko in (unpack / "lib" / "modules" / rel / "kernel").rglob("*.ko"):
        index[ko.name[:-3].replace("-", "_")] = ko
    mods = kdir / "modules"
    if mods.exists():
        shutil.rmtree(mods)
    mods.mkdir()
    boot = _resolve(index, BOOT_MODULES)
    flash = [m for m in _resolve(index, FLASH_MODULES) if m not in boot]
    for name in boot + flash:
        shutil.copyfile(index[name], mods / f"{name}.ko")
    (mods / "boot.order").write_text("\n".join(boot) + "\n")
    (mods / "flash.order").write_text("\n".join(flash) + "\n")
    shutil.copyfile(unpack / "boot" / f"config-{rel}", kdir / "config")
    shutil.rmtree(unpack)
    stamp.write_text(f"{rel}\n")
    return kdir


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
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return True
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    return any(struct.unpack_from("<I", data, phoff + i * phentsize)[0] == 3 for i in range(phnum))


def busybox_static():
    """A statically linked busybox: the installed one when /bin/busybox is
    the busybox-static build, else busybox-static's binary unpacked into the
    cache (the dynamic busybox package may own /bin/busybox)."""
    installed = Path("/bin/busybox")
    if installed.exists() and not _elf_has_interp(installed):
        return installed
    bdir = CACHE / "busybox-static"
    out = bdir / "busybox"
    if out.exists():
        return out
    bdir.mkdir(parents=True, exist_ok=True)
    debs = sorted(bdir.glob("busybox-static_*.deb"))
    if not debs:
        log("downloading busybox-static")
        _run(["apt-get", "download", "-q", "busybox-static"], cwd=bdir)
        debs = sorted(bdir.glob("busybox-static_*.deb"))
    unpack = bdir / "pkg"
    _run(["dpkg-deb", "-x", str(debs[-1]), str(unpack)])
    found = [p for p in (unpack / "bin" / "busybox", unpack / "usr" / "bin" / "busybox") if p.exists()]
    if not found or _elf_has_interp(found[0]):
        raise PrepareError("busybox-static package holds no static busybox")
    shutil.copyfile(found[0], out.with_suffix(".tmp"))
    os.chmod(out.with_suffix(".tmp"), 0o755)
    out.with_suffix(".tmp").rename(out)
    shutil.rmtree(unpack)
    return out


def initramfs(rel, kdir):
    out = BUILD / f"initramfs-{rel}.cpio"
    init = TOOLS / "initramfs" / "init"
    busybox = busybox_static()
    mods = kdir / "modules"
    if not _newer(out, init, busybox, kdir / "ready"):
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
    return out


def board_module(rel):
    src = TOOLS / "board"
    bdir = BUILD / f"board-{rel}"
    ko = bdir / "boardemu.ko"
    sources = [src / "boardemu.c", src / "Kbuild"]
    if not _newer(ko, *sources):
        return ko
    headers = Path(f"/usr/src/linux-headers-{rel}")
    if not (headers / "Makefile").exists():
        raise PrepareError(f"{headers} missing (apt-get install linux-headers-{rel})")
    bdir.mkdir(parents=True, exist_ok=True)
    for s in sources:
        shutil.copyfile(s, bdir / s.name)
    log("building the board emulation module")
    _run(["make", "-C", str(headers), f"M={bdir}", "modules"])
    return ko


def guest_programs():
    gdir = BUILD / "guest"
    gdir.mkdir(parents=True, exist_ok=True)
    outs = {}
    for name in ("devinit", "appdummy"):
        src = TOOLS / "guest" / f"{name}.c"
        out = gdir / name
        if _newer(out, src):
            _run(["gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", str(out) + ".tmp", str(src)])
            os.rename(str(out) + ".tmp", out)
        outs[name] = out
    return outs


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


def prepare():
    """Makes sure everything exists; returns a dict of paths.  Several
    processes may call it at once (parallel test workers): one prepares while
    the others wait."""
    import fcntl
    BUILD.mkdir(parents=True, exist_ok=True)
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(BUILD / ".prepare.lock", "w") as lock_build, open(CACHE / ".prepare.lock", "w") as lock_cache:
        fcntl.flock(lock_cache, fcntl.LOCK_EX)
        fcntl.flock(lock_build, fcntl.LOCK_EX)
        return _prepare()


def _prepare():
    rel = kernel_release()
    try:
        kdir = kernel(rel)
    except PrepareError as first:
        # The archive keeps only the newest kernel of a release: when the
        # installed headers are older than it, move them on and try again.
        log(f"{first}; updating linux-headers-amd64")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        _run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "update", "-q"], env=env)
        _run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y", "-q", "linux-headers-amd64"], env=env)
        newer = kernel_release()
        if newer == rel:
            raise
        rel = newer
        kdir = kernel(rel)
    progs = guest_programs()
    return {
        "release": rel,
        "vmlinux": kdir / "vmlinux",
        "initramfs": initramfs(rel, kdir),
        "board_module": board_module(rel),
        "devinit": progs["devinit"],
        "appdummy": progs["appdummy"],
        "busybox": busybox_static(),
        "pki": test_pki(),
    }


if __name__ == "__main__":
    for k, v in prepare().items():
        print(f"{k}: {v}")
