"""The root file system of the armhf test device: Debian's armhf packages
extracted by mmdebstrap, from a Debian release whose 32-bit programs have
a 64-bit time_t, so that the device can run with its clock past 2038."""

import json
import shutil
from pathlib import Path

from .common import CACHE, PrepareError, apt_install_newest, log, run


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


def _need_release_keys(suite):
    """apt's keys of the Debian release suite (a Debian 12 installed before
    Debian 13 came out lacks them): debian-archive-keyring is moved on to the
    newest when they are missing."""
    keys = Path(f"/etc/apt/trusted.gpg.d/debian-archive-{suite}-stable.asc")
    if keys.exists():
        return
    log(f"no archive keys of Debian {suite}; updating debian-archive-keyring")
    apt_install_newest("debian-archive-keyring")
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
        suite = run(["sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"]).strip()
    log(f"making the {arch.name} root file system (Debian {suite}: {', '.join(arch.packages)})")
    run(["mmdebstrap", "--quiet", "--variant=extract", f"--architectures={arch.name}",
         "--setup-hook=/usr/share/mmdebstrap/hooks/merged-usr/setup00.sh",
         f"--include={','.join(arch.packages)}", suite, str(tmp), *mirror])
    for name, text in ROOTFS_FILES.items():
        (tmp / name).write_text(text)
    for d in ROOTFS_DIRS:
        (tmp / d).mkdir(parents=True, exist_ok=True)
    (tmp / ".ready").write_text(" ".join(arch.packages) + "\n")
    tmp.rename(root)
    return root
