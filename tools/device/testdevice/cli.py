"""scripts/device: command line of the test device.

    scripts/device run [--arch amd64|armhf] [options] -- COMMAND...
    scripts/device prepare [--arch amd64|armhf]
"""

import argparse
import sys
import time
from pathlib import Path

from . import machine, prepare


def _bad_blocks(text):
    """"mtd4:1,mtd5:0" -> {"mtd4": [1], "mtd5": [0]}; "3,17" -> [3, 17]."""
    if ":" not in text:
        return [int(x, 0) for x in text.split(",") if x]
    out = {}
    for item in text.split(","):
        dev, blk = item.split(":")
        out.setdefault(dev, []).append(int(blk, 0))
    return out


def _weak_blocks(text):
    """"mtd5:3,mtd5:7:2" -> {"mtd5": {3: 0, 7: 2}} (block, erases it still takes)."""
    out = {}
    for item in text.split(","):
        dev, blk, *erases = item.split(":")
        out.setdefault(dev, {})[int(blk, 0)] = int(erases[0], 0) if erases else 0
    return out


def _nor(text):
    if text in (None, ""):
        return True
    size, _, erase = text.partition(":")
    return (int(size, 0), int(erase or machine.NOR_ERASE_KIB, 0))


def _fail(items):
    out = {}
    for item in items or []:
        prog, _, what = item.partition("=")
        out[prog] = what or "always"
    return out


SERVER_KINDS = ("tftp", "ftp", "http")


def _servers(items, ftp_user, ftp_password):
    """["tftp", "http=/srv"] -> {"tftp": {"root": "/mnt/share"}, "http": {"root": "/srv"}}."""
    out = {}
    for item in items or []:
        kind, _, root = item.partition("=")
        if kind not in SERVER_KINDS:
            raise ValueError(f"--server {item}: KIND is one of {', '.join(SERVER_KINDS)}")
        cfg = {"root": root or "/mnt/share"}
        if kind == "ftp":
            cfg.update(user=ftp_user, password=ftp_password)
        out[kind] = cfg
    return out


def build_parser():
    p = argparse.ArgumentParser(prog="scripts/device", description="The update tool's test device.")
    sub = p.add_subparsers(dest="cmd", required=True)
    run = sub.add_parser("run", help="boot the device and run COMMAND in a fresh scenario",
                         usage="scripts/device run [options] -- COMMAND...")
    arch = dict(choices=sorted(prepare.ARCHES), default=prepare.DEFAULT_ARCH,
                help="the device's CPU: amd64, or armhf on qemu-system-arm (a NAND board; "
                     "default %(default)s)")
    run.add_argument("--arch", **arch)
    run.add_argument("--date", metavar="YYYY-MM-DD[THH:MM:SS]",
                     help="the clock the device starts with (UTC; QEMU's -rtc base=)")
    run.add_argument("--share", metavar="DIR", help="host directory mounted read-write at /mnt/share")
    run.add_argument("--cmdline", metavar="TEXT", help="the device's /proc/cmdline")
    run.add_argument("--rootfs", choices=sorted(machine.ROOTFS_CMDLINES),
                     help="a typical /proc/cmdline for that root file system")
    run.add_argument("--board-type", metavar="TEXT", default=machine.DEFAULT_BOARD_TYPE,
                     help="first line of /proc/board_type (default %(default)s)")
    run.add_argument("--uboot-rev", metavar="TEXT", default=machine.DEFAULT_UBOOT_REV,
                     help="first line of /proc/uboot_rev (default %(default)s)")
    run.add_argument("--nvram", metavar="FILE", help="contents of /proc/nvram")
    run.add_argument("--nvram-fail", metavar="ERRNO", type=int, default=0,
                     help="make /dev/hal_nvram refuse request 0x40615 with this errno")
    run.add_argument("--version-file", metavar="FILE", help="contents of /.version")
    run.add_argument("--badblocks", metavar="LIST",
                     help="bad blocks: mtdN:BLOCK,... (block inside the partition) or chip blocks")
    run.add_argument("--weakblocks", metavar="LIST",
                     help="worn blocks: mtdN:BLOCK[:ERASES],... (nandsim fails their erases after ERASES, default 0)")
    run.add_argument("--parts", metavar="LIST", help="nandsim partition sizes in erase blocks")
    run.add_argument("--nor", nargs="?", const="", metavar="KIB[:ERASE_KIB]",
                     help="NOR board: mtdram as /dev/mtd0 (default %d:%d), NAND partitions from mtd1"
                          % (machine.NOR_SIZE_KIB, machine.NOR_ERASE_KIB))
    run.add_argument("--pflash", metavar="FILE",
                     help="armhf: NOR board 3 on QEMU's CFI flash backed by FILE (%d MiB, made erased "
                          "when missing; kept as written, also when QEMU is killed) instead of nandsim"
                          % (machine.PFLASH_SIZE >> 20))
    run.add_argument("--ubi", metavar="MTD", type=int, help="attach UBI on /dev/mtdMTD with volume /dev/ubi0_0")
    run.add_argument("--fail", metavar="PROG[=N [STATUS]]", action="append",
                     help="make a device program fail (N times, or always)")
    run.add_argument("--delay", metavar="PROG=SECONDS", action="append",
                     help="make a device program wait before it runs")
    run.add_argument("--no-apps", action="store_true", help="do not start daemon and core")
    run.add_argument("--server", metavar="KIND[=ROOT]", action="append",
                     help="start a server on the device's loopback before COMMAND: tftp (udp 69), "
                          "ftp (tcp 21), http (nginx, tcp 80 and HTTPS on 443), serving ROOT "
                          "(default /mnt/share)")
    run.add_argument("--ftp-user", metavar="USER", default="admin", help="the FTP server's user (default admin)")
    run.add_argument("--ftp-password", metavar="PASSWORD", default="admin",
                     help="the FTP server's password (default admin)")
    run.add_argument("--file", metavar="DEVPATH=HOSTFILE", action="append",
                     help="put a host file into the device")
    run.add_argument("--stdin", metavar="FILE", help="standard input of COMMAND (default: empty)")
    run.add_argument("--timeout", type=int, default=600, help="seconds before the scenario is killed")
    run.add_argument("--console", metavar="FILE", help="keep the guest's serial console in FILE")
    run.add_argument("--records", metavar="DIR",
                     help="copy the scenario's records (device program calls, hal_nvram) to DIR")
    run.add_argument("--times", action="store_true", help="print boot and scenario times")
    run.add_argument("argv", nargs=argparse.REMAINDER)
    prep = sub.add_parser("prepare", help="fetch the kernel, build the initramfs, module and helpers")
    prep.add_argument("--arch", **arch)
    return p


def cmd_run(a):
    argv = a.argv[1:] if a.argv[:1] == ["--"] else a.argv
    if not argv:
        print("scripts/device run: no COMMAND (scripts/device run [options] -- COMMAND...)",
              file=sys.stderr)
        return 2
    if a.nor is not None and not prepare.ARCHES[a.arch].native:
        print(f"scripts/device run: --nor needs mtdram, which the {a.arch} kernel does not have",
              file=sys.stderr)
        return 2
    if a.pflash is not None and prepare.ARCHES[a.arch].native:
        print("scripts/device run: --pflash is the ARM device's flash (--arch armhf)", file=sys.stderr)
        return 2
    if a.pflash is not None and (a.nor is not None or a.parts or a.badblocks or a.ubi is not None):
        print("scripts/device run: --pflash is the whole flash (no --nor, --parts, --badblocks, --ubi)",
              file=sys.stderr)
        return 2
    if a.pflash is not None and not Path(a.pflash).exists():
        machine.new_pflash_file(a.pflash)
    flash = machine.pflash_flash() if a.pflash is not None else machine.nand_flash(
        parts=[int(x, 0) for x in a.parts.split(",")] if a.parts else None,
        bad_blocks=_bad_blocks(a.badblocks) if a.badblocks else None,
        ubi={"mtd": a.ubi, "name": "volume0"} if a.ubi is not None else None,
        nor=_nor(a.nor) if a.nor is not None else False,
        weak_blocks=_weak_blocks(a.weakblocks) if a.weakblocks else None)
    try:
        servers = _servers(a.server, a.ftp_user, a.ftp_password)
    except ValueError as e:
        print(f"scripts/device run: {e}", file=sys.stderr)
        return 2
    files = {}
    for item in a.file or []:
        dev, _, host = item.partition("=")
        files[dev] = Path(host)
    delay = {}
    for item in a.delay or []:
        prog, _, secs = item.partition("=")
        delay[prog] = secs
    t0 = time.monotonic()
    m = machine.Machine(share=a.share, console=a.console, arch=a.arch, date=a.date, pflash=a.pflash)
    try:
        m.start()
        t1 = time.monotonic()

        def stream(name, chunk):
            f = sys.stdout if name == "stdout" else sys.stderr
            f.buffer.write(chunk)
            f.flush()

        r = m.scenario(argv, board_type=a.board_type, uboot_rev=a.uboot_rev,
                       nvram=Path(a.nvram).read_text() if a.nvram else machine.DEFAULT_NVRAM,
                       nvram_fail=a.nvram_fail,
                       cmdline=a.cmdline if a.cmdline is not None else machine.DEFAULT_CMDLINE,
                       rootfs=a.rootfs if a.cmdline is None else None,
                       version=Path(a.version_file).read_text() if a.version_file else None,
                       flash=flash, files=files, share="@share" if a.share else None,
                       fail=_fail(a.fail), delay=delay, apps=not a.no_apps,
                       stdin=Path(a.stdin).read_bytes() if a.stdin else None,
                       timeout=a.timeout, stream=stream, servers=servers or None)
        t2 = time.monotonic()
        if a.records:
            import shutil
            shutil.copytree(r.out / "records", a.records, dirs_exist_ok=True)
    except (machine.DeviceError, prepare.PrepareError) as e:
        print(f"device: {e}", file=sys.stderr)
        return 125
    finally:
        m.stop()
    if r.reboot:
        print("device: reboot requested")
    if r.reboot_syscall:
        print("device: the scenario's init was ended by the reboot system call")
    if r.timeout:
        print(f"device: scenario timed out after {a.timeout} s")
    if a.times:
        print(f"device: boot {t1 - t0:.1f} s, scenario {t2 - t1:.1f} s "
              f"(set-up {r.info.get('setup_s')} s, command {r.info.get('run_s')} s)",
              file=sys.stderr)
    sys.stdout.flush()
    return r.status


def main(argv=None):
    a = build_parser().parse_args(argv)
    if a.cmd == "prepare":
        try:
            for k, v in prepare.prepare(a.arch).items():
                print(f"{k}: {v}")
        except prepare.PrepareError as e:
            print(f"device: {e}", file=sys.stderr)
            return 125
        return 0
    return cmd_run(a)


if __name__ == "__main__":
    sys.exit(main())
