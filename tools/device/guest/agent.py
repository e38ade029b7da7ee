#!/usr/bin/python3
"""Guest side of the test device.

Runs as the guest's init once the first stage has switched to the overlay
root.  The host and the agent talk through the control directory, a virtio-9p
share mounted at /run/testdevice/ctl:

    config.json          written by the host before boot (paths of the helpers)
    ready.json           written by the agent once the device is up
    req/ID.json          a request; the host writes it under another name and
                         renames it into place
    out/ID/...           the answer: stdout, stderr, records, files; result.json
                         is written last

Requests ("kind"):
    scenario  reload the flash and the board state, build a fresh root and
              run a command there in its own PID namespace (see devinit.c)
    exec      run a shell command in the agent's own context, e.g. to read
              the partitions or files the last scenario left behind
    shutdown  power the machine off
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import traceback
from pathlib import Path

TD = Path("/run/testdevice")
CTL = TD / "ctl"
HOST = TD / "host"
MODULES = TD / "modules"
SCN = TD / "scn"
ROOT = SCN / "root"

CONFIG = {}
LOADED = set()

# The commands the tool runs through the shell, and a few a shell needs,
# provided as applets of the static busybox (the device's own system).
APPLETS = [
    "sh", "ash", "cp", "rm", "mkdir", "ln", "chmod", "mv", "tar", "unzip", "tftp", "ftpget",
    "killall", "pidof", "cat", "grep", "mount", "umount", "date", "sleep", "reboot", "echo",
    "kill", "ps", "ls", "sync", "test", "[", "true", "false", "touch", "head", "tail", "dd",
    "cmp", "sed", "wc", "printf", "expr", "basename", "dirname", "env", "gzip", "gunzip", "zcat",
    "od", "hexdump", "md5sum", "sha256sum", "stat", "find", "xargs", "tr", "cut", "sort", "uniq",
    "seq", "readlink", "realpath", "rmdir", "mktemp", "uname", "id", "awk", "usleep",
    "poweroff", "halt",
]
# Real mtd-utils programs the device programs call (copied before they are
# shadowed by the device's own /usr/sbin/nandwrite and ubiupdatevol).
MTD_UTILS = ["nandwrite", "nanddump", "flash_erase", "flashcp", "mtd_debug", "ubiupdatevol",
             "ubiattach", "ubidetach", "ubimkvol", "ubinfo", "mtdinfo"]


def log(msg):
    try:
        with open("/dev/console", "w") as c:
            c.write(f"agent: {msg}\n")
    except OSError:
        pass


def sh(cmd, check=True, **kw):
    res = subprocess.run(cmd, shell=isinstance(cmd, str), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, **kw)
    if check and res.returncode != 0:
        raise RuntimeError(f"{cmd!r} failed ({res.returncode}): {res.stdout.strip()}")
    return res.stdout


def busybox(*args, check=True):
    return sh([CONFIG["busybox"], *args], check=check)


def write(path, data, mode=None):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    path.write_bytes(data)
    if mode is not None:
        os.chmod(path, mode)


def mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path for line in f)


def umount_tree(path):
    path = os.path.realpath(path)
    with open("/proc/self/mounts") as f:
        points = [line.split()[1] for line in f]
    for p in sorted((p for p in points if p == path or p.startswith(path + "/")),
                    key=len, reverse=True):
        subprocess.run(["umount", "-l", p], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---------------------------------------------------------------- board state

def insmod(name, *params):
    path = CONFIG["board_module"] if name == "boardemu" else str(MODULES / f"{name}.ko")
    busybox("insmod", path, *params)
    LOADED.add(name)


def rmmod(name):
    if name in LOADED:
        busybox("rmmod", name)
        LOADED.discard(name)


def reset_flash(flash):
    for name in ("ubi", "mtdblock", "nandsim", "mtdram"):
        rmmod(name)
    nor = flash.get("nor")
    if nor:
        insmod("mtdram", f"total_size={int(nor['size_kib'])}", f"erase_size={int(nor['erase_kib'])}")
    nand = flash.get("nand")
    if nand:
        params = ["id_bytes=" + ",".join(f"0x{b:02x}" for b in nand["id"])]
        if nand.get("parts"):
            params.append("parts=" + ",".join(str(int(p)) for p in nand["parts"]))
        if nand.get("badblocks"):
            params.append("badblocks=" + ",".join(str(int(b)) for b in nand["badblocks"]))
        insmod("nandsim", *params)
    insmod("mtdblock")
    ubi = flash.get("ubi")
    if ubi:
        insmod("ubi", f"mtd={int(ubi['mtd'])}")
        size = ["-s", str(int(ubi["size"]))] if ubi.get("size") else ["-m"]
        sh([str(HOST / "usr/sbin/ubimkvol"), "/dev/ubi0", "-N", ubi.get("name", "volume0"), *size])
    for _ in range(200):
        if all(os.path.exists(f"/dev/mtd{i}") for i in range(flash.get("expect_mtd", 0))):
            break
        time.sleep(0.01)


def reset_board(board):
    Path("/proc/testdevice/reset").write_text("1")
    for key, proc in (("board_type", "/proc/board_type"), ("uboot_rev", "/proc/uboot_rev"),
                      ("nvram", "/proc/nvram")):
        with open(proc, "wb") as f:
            data = board.get(key, "")
            f.write(data.encode("latin-1") if isinstance(data, str) else bytes(data))
    Path("/proc/testdevice/hal_nvram_fail").write_text(str(int(board.get("nvram_fail", 0))))


# ------------------------------------------------------------ scenario root

def build_root(req, out):
    umount_tree(SCN)
    SCN.mkdir(parents=True, exist_ok=True)
    sh(["mount", "-t", "tmpfs", "-o", "mode=0755", "scenario", str(SCN)])
    for d in ("upper", "work", "root"):
        (SCN / d).mkdir()
    sh(["mount", "-t", "overlay", "-o",
        f"lowerdir={HOST},upperdir={SCN}/upper,workdir={SCN}/work", "scenario-root", str(ROOT)])
    for d, opts in (("tmp", "mode=1777"), ("run", "mode=0755")):
        sh(["mount", "-t", "tmpfs", "-o", opts, d, str(ROOT / d)])
    sh(["mount", "--rbind", "/dev", str(ROOT / "dev")])
    sh(["mount", "--rbind", "/sys", str(ROOT / "sys")])
    share = req.get("share")
    if share:
        src = TD / "share" if share == "@share" else CTL / share
        (ROOT / "mnt" / "share").mkdir(parents=True, exist_ok=True)
        sh(["mount", "--bind", str(src), str(ROOT / "mnt" / "share")])
    install_device_layer(req)
    for f in req.get("files", []):
        dest = ROOT / f["path"].lstrip("/")
        if "src" in f:
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(CTL / f["src"], dest)
            if f.get("mode") is not None:
                os.chmod(dest, f["mode"])
        else:
            write(dest, bytes.fromhex(f["hex"]), f.get("mode"))
    write(SCN / "cmdline", req.get("cmdline", "") + "\n")


def install_device_layer(req):
    lib = ROOT / "usr/lib/testdevice"
    (lib / "bin").mkdir(parents=True, exist_ok=True)
    shutil.copyfile(CONFIG["busybox"], lib / "bin/busybox")
    os.chmod(lib / "bin/busybox", 0o755)
    for prog in MTD_UTILS:
        src = HOST / "usr/sbin" / prog
        if src.exists():
            shutil.copy2(src, lib / "bin" / prog)
    for name in APPLETS:
        for d in ("usr/bin", "usr/sbin"):
            p = ROOT / d / name
            if p.is_symlink() or p.exists():
                p.unlink()
        os.symlink("/usr/lib/testdevice/bin/busybox", ROOT / ("usr/sbin" if name in ("reboot", "poweroff", "halt") else "usr/bin") / name)
    progs = Path(CONFIG["repo"]) / "tools/device/progs"
    placed = {
        "nandwrite": "usr/sbin/nandwrite",
        "nandwrite_mboot": "usr/sbin/nandwrite_mboot",
        "ubiupdatevol": "usr/sbin/ubiupdatevol",
        "busybox": "usr/bin/busybox",
        "loadtools": "usr/bin/loadtools",
        "flash_tool": "usr/bin/flash_tool",
        "reboot": "tmp/reboot",
        "devprog.sh": "usr/lib/testdevice/devprog.sh",
        "scenario-start": "usr/lib/testdevice/scenario-start",
    }
    for src, dest in placed.items():
        d = ROOT / dest
        if d.is_symlink() or d.exists():
            d.unlink()
        d.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(progs / src, d)
        os.chmod(d, 0o755)
    for app in ("daemon", "core"):
        shutil.copyfile(CONFIG["appdummy"], lib / app)
        os.chmod(lib / app, 0o755)
    (ROOT / "var/testdevice/calls").mkdir(parents=True, exist_ok=True)
    ctl = ROOT / "etc/testdevice"
    ctl.mkdir(parents=True, exist_ok=True)
    for prog, n in req.get("fail", {}).items():
        write(ctl / f"fail.{prog}", f"{n}\n")
    for prog, secs in req.get("delay", {}).items():
        write(ctl / f"delay.{prog}", f"{secs}\n")
    if not req.get("apps", True):
        write(ctl / "no-apps", "")
    if req.get("version") is not None:
        write(ROOT / ".version", req["version"])


def collect(req, out):
    rec = out / "records"
    src = ROOT / "var/testdevice"
    if src.exists():
        shutil.copytree(src, rec, symlinks=True, dirs_exist_ok=True)
    rec.mkdir(parents=True, exist_ok=True)
    shutil.copyfile("/proc/testdevice/hal_nvram_log", rec / "hal_nvram.bin")
    shutil.copyfile("/proc/rmc/test", rec / "rmc_test")
    for p in req.get("collect", []):
        s = ROOT / p.lstrip("/")
        d = out / "files" / p.lstrip("/")
        try:
            if s.is_dir() and not s.is_symlink():
                shutil.copytree(s, d, symlinks=True, dirs_exist_ok=True)
            elif s.exists():
                d.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(s, d)
        except OSError as e:
            log(f"collect {p}: {e}")


def run_scenario(req, out):
    t0 = time.monotonic()
    reset_flash(req.get("flash", {}))
    reset_board(req.get("board", {}))
    build_root(req, out)
    t1 = time.monotonic()
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "TERM": "vt100",
           "LANG": "C", "USER": "root", "LOGNAME": "root"}
    env.update(req.get("env", {}))
    stdin = open(CTL / req["stdin"], "rb") if req.get("stdin") else open(os.devnull, "rb")
    stdout = open(out / "stdout", "wb")
    stderr = stdout if req.get("merge") else open(out / "stderr", "wb")
    cmd = [CONFIG["devinit"], "--root", str(ROOT), "--cmdline", str(SCN / "cmdline"),
           "--record", str(out / "init.log"), "--timeout", str(int(req.get("timeout", 600))),
           "--", "/usr/lib/testdevice/scenario-start", req.get("cwd", "/"), *req["argv"]]
    proc = subprocess.Popen(cmd, stdin=stdin, stdout=stdout, stderr=stderr, env=env)
    status = proc.wait()
    t2 = time.monotonic()
    for f in {stdin, stdout, stderr}:
        f.close()
    collect(req, out)
    ended = (out / "init.log").read_text().split("\n") if (out / "init.log").exists() else []
    return {"status": status, "reboot": "reboot-requested" in ended,
            "timeout": "timeout" in ended,
            "reboot_syscall": any(e.startswith("reboot-syscall") for e in ended),
            "setup_s": round(t1 - t0, 3), "run_s": round(t2 - t1, 3)}


def run_exec(req, out):
    env = dict(os.environ, SCN_ROOT=str(ROOT), PATH="/usr/sbin:/usr/bin:/sbin:/bin")
    with open(out / "stdout", "wb") as so, open(out / "stderr", "wb") as se:
        res = subprocess.run(["/bin/sh", "-c", req["command"]], stdout=so, stderr=se, env=env,
                             cwd=str(out), timeout=req.get("timeout", 300))
    return {"status": res.returncode}


# ---------------------------------------------------------------- main loop

def reap():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def boot():
    CONFIG.update(json.loads((CTL / "config.json").read_text()))
    for d in ("/dev/pts", "/dev/shm"):
        os.makedirs(d, exist_ok=True)
    sh(["mount", "-t", "devpts", "-o", "gid=5,mode=620,ptmxmode=666", "devpts", "/dev/pts"], check=False)
    sh(["mount", "-t", "tmpfs", "-o", "mode=1777", "shm", "/dev/shm"], check=False)
    busybox("ip", "link", "set", "lo", "up")
    os.environ["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"
    with open("/proc/modules") as f:
        LOADED.update(line.split()[0] for line in f)
    insmod("boardemu")
    (CTL / "req").mkdir(exist_ok=True)
    (CTL / "out").mkdir(exist_ok=True)
    uptime = float(Path("/proc/uptime").read_text().split()[0])
    tmp = CTL / "ready.json.tmp"
    tmp.write_text(json.dumps({"uptime": uptime, "kernel": os.uname().release}))
    tmp.rename(CTL / "ready.json")
    log(f"ready after {uptime:.2f} s")


def serve():
    req_dir = CTL / "req"
    while True:
        names = sorted(n for n in os.listdir(req_dir) if n.endswith(".json"))
        if not names:
            time.sleep(0.02)
            continue
        name = names[0]
        rid = name[:-5]
        req = json.loads((req_dir / name).read_text())
        out = CTL / "out" / rid
        out.mkdir(parents=True, exist_ok=True)
        kind = req.get("kind")
        try:
            if kind == "scenario":
                result = run_scenario(req, out)
            elif kind == "exec":
                result = run_exec(req, out)
            elif kind == "shutdown":
                result = {"status": 0}
            else:
                result = {"status": 125, "error": f"unknown request kind {kind!r}"}
        except Exception:
            result = {"status": 125, "error": traceback.format_exc()}
            log(result["error"])
        reap()
        (req_dir / name).unlink()
        tmp = out / "result.json.tmp"
        tmp.write_text(json.dumps(result))
        tmp.rename(out / "result.json")
        if kind == "shutdown":
            return


def main():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    try:
        boot()
        serve()
    except Exception:
        log(traceback.format_exc())
        try:
            (CTL / "boot-failed").write_text(traceback.format_exc())
        except OSError:
            pass
    os.sync()
    # -no-reboot makes QEMU leave on this.
    with open("/proc/sysrq-trigger", "w") as f:
        f.write("b")


if __name__ == "__main__":
    sys.exit(main())
