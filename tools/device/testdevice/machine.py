"""Host side of the test device: boots the QEMU machine and runs scenarios in it.

    with Machine() as m:
        r = m.scenario(["sh", "-c", "cat /proc/board_type"], board_type="B0")
        assert r.status == 0 and r.stdout == b"B0\\n"

A Machine boots once and serves any number of scenarios, one after the
other; each scenario starts from reloaded flash, fresh board state and a fresh
root file system (see guest/agent.py).
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from . import prepare

# Board id 0: a 128 MiB NAND chip, 2 KiB pages, 128 KiB erase blocks.
NAND_ID = [0x20, 0xA1, 0x00, 0x15]
NAND_ERASE = 0x20000
BOARD0_PARTS = [1, 6, 4, 64, 64, 836, 40]  # mtd0..mtd6; mtd7 takes the rest (9 blocks)
NAND_BLOCKS = 1024
# A NOR board: mtdram as the whole-chip /dev/mtd0, nandsim partitions as the
# partition devices mtd1..mtd11 that the writer compares against.
NOR_SIZE_KIB = 16384
NOR_ERASE_KIB = 64
NOR_PARTS = [8] * 10

# The ARM device's NOR flash that outlives the machine: the second CFI bank
# of QEMU's virt machine (the first would be taken for firmware), backed by
# a host file of exactly its size, 256 KiB erase sectors (QEMU's, fixed).
# Linux sees both banks as one device ("0.flash", bank 1 from 64 MiB on);
# the partitions (cmdlinepart's mtdparts=) lie in bank 1, at their offsets
# in the file.
PFLASH_SIZE = 64 << 20
PFLASH_SECTOR = 256 << 10
PFLASH_MTD_ID = "0.flash"
PFLASH_BANK_OFFSET = PFLASH_SIZE
# Board 3 (NOR) on that flash: mtdN = (name, offset in the chip, size).  Its
# flash map has 64 KiB blocks; on 256 KiB sectors every partition the tool
# writes keeps its offset, and the two boot environment copies are 512 KiB
# (the larger area) at the environment's and the backup's offsets.  The
# layout names the backup mtd8; the boot environment refresh names mtd7:
# both are that copy.
BOARD3_PFLASH = [
    ("chip", 0x0, 0x2000000),
    ("uboot", 0x0, 0x40000),
    ("env", 0x40000, 0x80000),
    ("config", 0xC0000, 0x140000),
    ("kernel", 0x200000, 0x300000),
    ("program", 0x500000, 0x1000000),
    ("ActiveX", 0x1500000, 0x180000),
    ("backenv", 0x1680000, 0x80000),
    ("backenv", 0x1680000, 0x80000),
]

DEFAULT_BOARD_TYPE = "NVR-TESTBOARD-0"
DEFAULT_UBOOT_REV = "U-Boot 2010.06 (test device)"
DEFAULT_NVRAM = ("DEVICE_SERIAL_NUMBER=TD0000000001\n"
                 "MAC_ADDRESS=00:11:22:33:44:55\n"
                 "BOARD_SERIAL_NUMBER=TB0000000001\n")
ROOTFS_CMDLINES = {
    "yaffs2": "console=ttyS0,115200 mem=256M root=/dev/mtdblock5 rootfstype=yaffs2 rw",
    "jffs2": "console=ttyS0,115200 mem=256M root=/dev/mtdblock5 rootfstype=jffs2 rw",
    "squashfs": "console=ttyS0,115200 mem=256M root=/dev/mtdblock5 rootfstype=squashfs ro",
    "none": "console=ttyS0,115200 mem=256M ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs rw",
}
DEFAULT_CMDLINE = ROOTFS_CMDLINES["yaffs2"]

# Where a foreign-architecture guest sees the host's root.
HOSTFS = "/run/testdevice/hostfs"

NVRAM_NAME_LEN = 64
NVRAM_RECORD_LEN = 1088


class DeviceError(RuntimeError):
    pass


def _die_with_parent():
    """QEMU ends when the process that started it ends, however it ends."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


@dataclass
class Call:
    """One run of a device program (nandwrite, loadtools, flash_eraseall...)."""
    prog: str
    argv: list
    time: float
    status: int
    files: dict = field(default_factory=dict)  # name -> bytes kept by the program


@dataclass
class NvramRecord:
    name: bytes
    value: bytes
    raw: bytes


@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes
    reboot: bool = False
    timeout: bool = False
    reboot_syscall: bool = False
    out: Path = None
    info: dict = field(default_factory=dict)

    @property
    def text(self):
        return self.stdout.decode(errors="replace")

    def file(self, path):
        """A file the scenario left behind (named in collect=), or None."""
        p = self.out / "files" / path.lstrip("/")
        return p.read_bytes() if p.is_file() else None

    @property
    def calls(self):
        base = self.out / "records" / "calls"
        out = []
        if not base.is_dir():
            return out
        for d in sorted((d for d in base.iterdir() if d.name.isdigit()), key=lambda d: int(d.name)):
            argv = (d / "argv").read_text().split("\n")[:-1] if (d / "argv").exists() else []
            status = int((d / "status").read_text()) if (d / "status").exists() else None
            files = {}
            if (d / "files").is_dir():
                files = {f.name: f.read_bytes() for f in (d / "files").iterdir()}
            out.append(Call((d / "prog").read_text().strip(), argv,
                            float((d / "time").read_text() or 0), status, files))
        return out

    def calls_of(self, prog):
        return [c for c in self.calls if c.prog == prog]

    @property
    def nvram_records(self):
        raw = (self.out / "records" / "hal_nvram.bin").read_bytes()
        recs = []
        for i in range(0, len(raw), NVRAM_RECORD_LEN):
            r = raw[i:i + NVRAM_RECORD_LEN]
            recs.append(NvramRecord(r[:NVRAM_NAME_LEN].split(b"\0")[0],
                                    r[NVRAM_NAME_LEN:].split(b"\0")[0], r))
        return recs

    @property
    def rmc_test(self):
        return (self.out / "records" / "rmc_test").read_bytes()

    @property
    def http_log(self):
        """Requests the scripted HTTP server answered (dicts: method, path,
        range, attempt, status, sent, and cut / stalled / client_gone)."""
        p = self.out / "records" / "http-script.log"
        return [json.loads(l) for l in p.read_text().splitlines()] if p.exists() else []

    def record(self, name):
        """A file of the device records (/var/testdevice/NAME), or None."""
        p = self.out / "records" / name
        return p.read_bytes() if p.is_file() else None

    @property
    def apps_started(self):
        p = self.out / "records" / "apps.log"
        return p.read_text().splitlines() if p.exists() else []


def nand_flash(parts=None, bad_blocks=None, ubi=None, nor=False, weak_blocks=None):
    """The flash of a scenario.

    parts: nandsim partition sizes in erase blocks (board 0's by default).
    bad_blocks: {"mtdN": [block index inside that partition, ...]} or a list
        of chip block numbers; marked bad when the chip is loaded.
    ubi: {"mtd": N, "name": ..., "size": bytes or None (all)}: attach UBI on
        /dev/mtdN and make one volume, /dev/ubi0_0.
    nor: True or (size KiB, erase KiB): mtdram as /dev/mtd0 before the
        nandsim partitions.
    weak_blocks: {"mtdN": {block inside that partition: erases it still
        takes, ...}}: nandsim fails every erase of the block after that many
        (0: the first), as a worn-out block does.
    """
    if nor and parts is None:
        parts = NOR_PARTS
    if parts is None:
        parts = BOARD0_PARTS
    first = 1 if nor else 0
    starts, b = {}, 0
    for i, p in enumerate(list(parts) + [NAND_BLOCKS - sum(parts)]):
        starts[f"mtd{first + i}"] = (b, p)
        b += p
    absolute = []
    if isinstance(bad_blocks, dict):
        for dev, blocks in bad_blocks.items():
            start, size = starts[dev]
            for blk in blocks:
                if not 0 <= blk < size:
                    raise ValueError(f"{dev} has {size} blocks, not block {blk}")
                absolute.append(start + blk)
    elif bad_blocks:
        absolute = list(bad_blocks)
    weak = []
    for dev, blocks in (weak_blocks or {}).items():
        start, size = starts[dev]
        for blk, erases in blocks.items():
            if not 0 <= blk < size:
                raise ValueError(f"{dev} has {size} blocks, not block {blk}")
            weak.append((start + blk, int(erases)))
    flash = {"nand": {"id": NAND_ID, "parts": list(parts), "badblocks": sorted(absolute)},
             "expect_mtd": first + len(parts) + 1}
    if weak:
        flash["nand"]["weakblocks"] = sorted(weak)
    if nor:
        size, erase = (NOR_SIZE_KIB, NOR_ERASE_KIB) if nor is True else nor
        flash["nor"] = {"size_kib": size, "erase_kib": erase}
    if ubi:
        flash["ubi"] = dict(ubi)
    return flash


def pflash_flash(parts=None):
    """The flash of a scenario on the ARM device started with pflash=FILE:
    its partitions (BOARD3_PFLASH by default).  The flash holds what the
    file holds: the agent neither erases nor reloads it between scenarios."""
    parts = BOARD3_PFLASH if parts is None else parts
    for name, off, size in parts:
        if off % PFLASH_SECTOR or size % PFLASH_SECTOR or off + size > PFLASH_SIZE:
            raise ValueError(f"partition {name} at {off:#x}+{size:#x} is not whole sectors of the flash")
    partitions = ",".join(f"{size}@{PFLASH_BANK_OFFSET + off}({name})" for name, off, size in parts)
    return {"pflash": {"mtdparts": f"{PFLASH_MTD_ID}:{partitions}"}, "expect_mtd": len(parts)}


def new_pflash_file(path, contents=()):
    """A flash file for pflash=: erased (0xFF) but for contents, (offset,
    bytes) pairs."""
    data = bytearray(b"\xff" * PFLASH_SIZE)
    for off, blob in contents:
        data[off:off + len(blob)] = blob
    Path(path).write_bytes(bytes(data))
    return Path(path)


class Machine:
    """One booted test device."""

    def __init__(self, share=None, memory_mib=None, boot_timeout=None, console=None, accel="tcg",
                 arch=None, date=None, pflash=None):
        """date: the clock the device starts with ("2039-06-01" or
        "2039-06-01T12:00:00", UTC; QEMU's -rtc base=), default the host's.
        pflash: on armhf, a host file of PFLASH_SIZE bytes that backs the
        NOR flash (scenarios take flash=pflash_flash()); it keeps what was
        written when QEMU is killed (kill())."""
        self.arch = prepare.arch_of(arch)
        self.date = date
        self.pflash = Path(pflash).resolve() if pflash else None
        if self.pflash and self.arch.native:
            raise DeviceError("the NOR flash file (pflash) is the ARM device's (virt machine)")
        self.share = Path(share).resolve() if share else None
        self.memory_mib = memory_mib or (2048 if self.arch.native else 1024)
        # The emulated ARM CPU boots the stock kernel several times slower.
        self.boot_timeout = boot_timeout or (240 if self.arch.native else 600)
        self.accel = accel
        self.console = Path(console) if console else None
        self.ctl = None
        self.proc = None
        self.seq = 0
        self.boot_seconds = None

    # ------------------------------------------------------------ lifecycle
    def _qemu(self, paths, console):
        """QEMU's command line: the machine, the kernel and the 9p shares
        ("host": the root file system below the guest's overlay, "ctl": the
        control directory, "share": --share; on a foreign architecture
        "hostfs": the host's own root, where the work tree is seen)."""
        append = ["quiet", "loglevel=3", "panic=-1", "oops=panic", "rcupdate.rcu_expedited=1",
                  "mitigations=off", f"testdevice.repo={prepare.REPO}"]
        smp = os.environ.get("UPDATE_TESTDEVICE_SMP", "1")
        if self.arch.native:
            cmd = ["qemu-system-x86_64", "-accel", self.accel, "-cpu", "max"]
            append = ["console=ttyS0", "tsc=reliable", "no_timer_check"] + append
            transport = "virtio-9p-pci"
            root = "/"
        else:
            cmd = ["qemu-system-arm", "-M", "virt,highmem=off", "-accel", self.accel, "-cpu", "cortex-a15"]
            append = ["console=ttyAMA0", "testdevice.hostfs=1"] + append
            transport = "virtio-9p-device"
            root = str(paths["rootfs"])
        if self.share:
            append.append("testdevice.share=1")
        if self.pflash:
            cmd += ["-drive", f"if=pflash,format=raw,unit=1,file={self.pflash}"]
        if self.date:
            cmd += ["-rtc", f"base={self.date}"]
            append.append("testdevice.rtc=1")
        cmd += ["-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
                "-smp", smp, "-m", str(self.memory_mib), "-nic", "none",
                "-kernel", str(paths["kernel"]), "-initrd", str(paths["initramfs"]),
                "-append", " ".join(append), "-serial", f"file:{console}"]
        shares = [("host", root, ",readonly=on,multidevs=remap"), ("ctl", self.ctl, "")]
        if not self.arch.native:
            shares.append(("hostfs", "/", ",readonly=on,multidevs=remap"))
        if self.share:
            shares.append(("share", self.share, ""))
        for tag, path, extra in shares:
            cmd += ["-fsdev", f"local,id={tag},path={path},security_model=passthrough{extra}",
                    "-device", f"{transport},fsdev={tag},mount_tag={tag}"]
        return cmd

    def start(self):
        paths = prepare.prepare(self.arch)
        self.ctl = Path(tempfile.mkdtemp(prefix="update-testdevice-"))
        os.chmod(self.ctl, 0o755)
        config = {k: str(v) for k, v in paths.items()}
        if not self.arch.native:
            # The guest sees the host's files below /run/testdevice/hostfs.
            for k in ("board_module", "devinit", "appdummy", "busybox", "pki", "pflash_modules"):
                config[k] = HOSTFS + config[k]
        config["repo"] = str(prepare.REPO)
        (self.ctl / "config.json").write_text(json.dumps(config))
        console = self.console or (self.ctl / "console.log")
        cmd = self._qemu(paths, console)
        t0 = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                     stdout=open(self.ctl / "qemu.log", "wb"),
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=_die_with_parent)
        ready = self.ctl / "ready.json"
        while not ready.exists():
            failed = None
            if self.proc.poll() is not None or (self.ctl / "boot-failed").exists():
                failed = "the test device did not boot:\n"
            elif time.monotonic() - t0 > self.boot_timeout:
                failed = f"the test device was not up after {self.boot_timeout} s:\n"
            if failed:
                failed += self._diagnostics()
                self.stop()
                raise DeviceError(failed)
            time.sleep(0.05)
        self.boot_seconds = time.monotonic() - t0
        self.ready = json.loads(ready.read_text())
        return self

    def _diagnostics(self):
        text = ""
        for name in ("boot-failed", "qemu.log", "console.log"):
            p = self.ctl / name if name != "console.log" or not self.console else self.console
            if p.exists():
                text += f"--- {name}\n" + p.read_text(errors="replace")[-3000:]
        return text

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                if not (self.ctl / "req").is_dir():
                    raise DeviceError("the agent never came up")
                self._request({"kind": "shutdown"}, timeout=15)
            except DeviceError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None
        if self.ctl and not os.environ.get("UPDATE_TESTDEVICE_KEEP"):
            shutil.rmtree(self.ctl, ignore_errors=True)

    def kill(self):
        """The power cut: SIGKILL to QEMU, whatever the guest is doing (an
        MTD erase or write half done stays so in the flash file)."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    @property
    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ------------------------------------------------------------- requests
    def _request(self, req, timeout, stream=None):
        self.seq += 1
        rid = f"{self.seq:06d}"
        out = self.ctl / "out" / rid
        tmp = self.ctl / "req" / f".{rid}.tmp"
        tmp.write_text(json.dumps(req))
        tmp.rename(self.ctl / "req" / f"{rid}.json")
        done = out / "result.json"
        t0 = time.monotonic()
        offsets = {"stdout": 0, "stderr": 0}
        while True:
            finished = done.exists()
            if stream:
                for name in offsets:
                    p = out / name
                    if p.exists():
                        with open(p, "rb") as f:
                            f.seek(offsets[name])
                            chunk = f.read()
                        if chunk:
                            offsets[name] += len(chunk)
                            stream(name, chunk)
            if finished:
                break
            if self.proc.poll() is not None:
                raise DeviceError("the test device stopped:\n" + self._diagnostics())
            if time.monotonic() - t0 > timeout:
                raise DeviceError(f"no answer from the test device after {timeout} s")
            time.sleep(0.02)
        result = json.loads(done.read_text())
        if "error" in result:
            raise DeviceError(f"the test device could not run the request:\n{result['error']}")
        return out, result

    def new_share(self):
        """A fresh directory that the next scenario can mount at /mnt/share
        (pass share=the returned path)."""
        self.seq += 1
        d = self.ctl / "shares" / f"{self.seq:06d}"
        d.mkdir(parents=True)
        return d

    def scenario(self, argv, *, board_type=DEFAULT_BOARD_TYPE, uboot_rev=DEFAULT_UBOOT_REV,
                 nvram=DEFAULT_NVRAM, nvram_fail=0, cmdline=DEFAULT_CMDLINE, rootfs=None,
                 version=None, flash=None, files=None, share=None, fail=None, delay=None,
                 apps=True, env=None, stdin=None, cwd="/", collect=(), merge=False,
                 timeout=600, stream=None, raw_texts=False, servers=None, keep=(), keep_flash=False):
        """Runs argv as root in a fresh scenario and returns its Result.

        board_type, uboot_rev: texts of /proc/board_type and /proc/uboot_rev
            (a newline is added unless raw_texts); nvram: /proc/nvram.
        nvram_fail: errno that /dev/hal_nvram answers request 0x40615 with.
        cmdline or rootfs ("yaffs2", "jffs2", "squashfs", "none"): /proc/cmdline.
        version: the text of /.version (None: no such file).
        flash: from nand_flash() (board 0 NAND by default).
        files: {path in the device: bytes or host Path}.
        share: a host directory from new_share(), or "@share" for the
            machine's own --share directory, mounted at /mnt/share.
        fail / delay: {device program: "N [STATUS]" or "always" / seconds}.
        apps: start the application processes daemon and core.
        collect: device paths (files or directories) to copy back.
        stream: callback(name, bytes) for output as it comes.
        servers: servers started on the loopback before the command, e.g.
            {"tftp": {"root": "/mnt/share"},                  # udp 69
             "ftp": {"root": ..., "user": ..., "password": ...},  # tcp 21
             "http": {"root": ...},               # nginx: tcp 80 and 443 (TLS)
             "script": {"port": 8080, "routes": {...}}}   # see servers/serve.py
            The scripted server also answers HTTPS with "tls_port": 8443.
            The HTTPS certificate is for localhost and 127.0.0.1, signed by a
            test CA that is in the device's /etc/ssl/certs/ca-certificates.crt.
        keep: further host paths below /tmp or /run to keep visible (the
            work tree always is).
        keep_flash: leave every partition as the last scenario left it (the
            device boots again after a power cut); flash is then ignored.
        """
        if rootfs is not None:
            cmdline = ROOTFS_CMDLINES[rootfs]
        nl = "" if raw_texts else "\n"
        req = {"kind": "scenario", "argv": [str(a) for a in argv],
               "board": {"board_type": None if board_type is None else board_type + nl,
                         "uboot_rev": None if uboot_rev is None else uboot_rev + nl,
                         "nvram": nvram or "", "nvram_fail": nvram_fail},
               "cmdline": cmdline, "version": version, "flash": flash or nand_flash(),
               "fail": {k: str(v) for k, v in (fail or {}).items()},
               "delay": {k: str(v) for k, v in (delay or {}).items()},
               "apps": apps, "env": env or {}, "cwd": cwd, "collect": list(collect),
               "merge": merge, "timeout": timeout, "files": [],
               "servers": servers or {}, "keep": [str(k) for k in keep], "keep_flash": keep_flash}
        for k in ("board_type", "uboot_rev"):
            if req["board"][k] is None:
                req["board"][k] = ""
        for path, data in (files or {}).items():
            if isinstance(data, Path):
                data = data.read_bytes()
            if isinstance(data, str):
                data = data.encode()
            if len(data) > 65536:
                # Large files go by the control directory, not inside the request.
                self.seq += 1
                blob = self.ctl / "shares" / f"file-{self.seq:06d}"
                blob.parent.mkdir(parents=True, exist_ok=True)
                blob.write_bytes(data)
                req["files"].append({"path": path, "src": str(blob.relative_to(self.ctl))})
            else:
                req["files"].append({"path": path, "hex": data.hex()})
        if share is not None:
            if share == "@share":
                if not self.share:
                    raise DeviceError("this machine was started without a share directory")
                req["share"] = "@share"
            else:
                req["share"] = str(Path(share).relative_to(self.ctl))
        if stdin is not None:
            self.seq += 1
            p = self.ctl / "shares" / f"stdin-{self.seq:06d}"
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(stdin if isinstance(stdin, bytes) else stdin.encode())
            req["stdin"] = str(p.relative_to(self.ctl))
        out, res = self._request(req, timeout=timeout + 120, stream=stream)
        stderr = out / "stderr"
        return Result(res["status"], (out / "stdout").read_bytes(),
                      stderr.read_bytes() if stderr.exists() else b"",
                      res.get("reboot", False), res.get("timeout", False),
                      res.get("reboot_syscall", False), out, res)

    def exec(self, command, timeout=300):
        """Runs a shell command in the device outside any scenario (the last
        scenario's root is at $SCN_ROOT, its flash still loaded)."""
        out, res = self._request({"kind": "exec", "command": command, "timeout": timeout},
                                 timeout=timeout + 60)
        return Result(res["status"], (out / "stdout").read_bytes(),
                      (out / "stderr").read_bytes(), out=out, info=res)

    def read_mtd(self, dev, offset=0, length=None, bad="skipbad"):
        """Reads a flash partition as the last scenario left it: NAND with
        nanddump (bad="skipbad" leaves bad blocks out, "padbad" fills them
        with 0xFF), NOR and RAM devices as plain bytes."""
        dev = dev if dev.startswith("/dev/") else f"/dev/{dev}"
        name = "mtd.bin"
        ln = f"-l {int(length)}" if length is not None else ""
        count = f"count={int(length)}" if length is not None else ""
        cmd = (f"if [ \"$(cat /sys/class/mtd/{os.path.basename(dev)}/type)\" = nand ]; then "
               f"nanddump -q --bb={bad} -s {int(offset)} {ln} -f {name} {dev}; "
               f"else dd if={dev} of={name} bs=64k skip={int(offset)} {count} "
               f"iflag=skip_bytes,count_bytes status=none; fi")
        r = self.exec(cmd)
        if r.status != 0:
            raise DeviceError(f"reading {dev} failed: {r.stderr.decode(errors='replace')}")
        data = (r.out / name).read_bytes()
        return data[:length] if length is not None else data

    def mtd_info(self):
        """{"mtdN": {"size": bytes, "erasesize": bytes, "type": str, "name": str}}."""
        r = self.exec("for d in /sys/class/mtd/mtd*[0-9]; do n=${d##*/}; "
                      "case $n in *ro) continue;; esac; "
                      "echo $n $(cat $d/size) $(cat $d/erasesize) $(cat $d/type) $(cat $d/name); done")
        info = {}
        for line in r.text.splitlines():
            n, size, erase, typ, name = line.split(None, 4)
            info[n] = {"size": int(size), "erasesize": int(erase), "type": typ, "name": name}
        return info

