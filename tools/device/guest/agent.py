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

import ctypes
import json
import os
import shlex
import struct
import shutil
import signal
import subprocess
import sys
import time
import traceback
from pathlib import Path

# The helpers beside this file (under python3 -I its directory is not on
# the module path).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mtd_requests import MEMERASE, MEMGETBADBLOCK, MEMGETINFO  # noqa: E402

TD = Path("/run/testdevice")
CTL = TD / "ctl"
HOST = TD / "host"
HOSTFS = TD / "hostfs"  # the host's root when HOST is not (foreign architecture)
MODULES = TD / "modules"
SCN = TD / "scn"
ROOT = SCN / "root"

LAYER = TD / "layer"

CONFIG = {}
LOADED = set()
FLASH = {"key": None, "bad": None}

_libc = ctypes.CDLL(None, use_errno=True)
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 1 << 18
MNT_DETACH = 2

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


def mount(source, target, fstype=None, flags=0, data=None):
    """mount(2) without starting a process (each exec costs a lot under TCG)."""
    enc = lambda v: None if v is None else str(v).encode()
    if _libc.mount(enc(source), enc(target), enc(fstype), ctypes.c_ulong(flags), enc(data)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {source} on {target} ({fstype or 'bind'}): {os.strerror(err)}")


def umount_tree(path):
    """Detaches path and every mount below it."""
    path = os.path.realpath(path)
    with open("/proc/self/mounts") as f:
        points = [line.split()[1] for line in f]
    for p in sorted((p for p in points if p == path or p.startswith(path + "/")),
                    key=len, reverse=True):
        _libc.umount2(p.encode(), MNT_DETACH)


# ---------------------------------------------------------------- board state

def insmod(name, *params):
    path = CONFIG["board_module"] if name == "boardemu" else str(MODULES / f"{name}.ko")
    busybox("insmod", path, *params)
    LOADED.add(name)


def rmmod(name):
    if name in LOADED:
        busybox("rmmod", name)
        LOADED.discard(name)


def _mtd_devices():
    return sorted((d for d in os.listdir("/sys/class/mtd") if d[3:].isdigit()), key=lambda d: int(d[3:]))


def _bad_counts():
    counts = {}
    for d in _mtd_devices():
        try:
            counts[d] = Path(f"/sys/class/mtd/{d}/bad_blocks").read_text().strip()
        except OSError:
            counts[d] = None
    return counts


def _ioctl(fd, req, arg):
    """ioctl(2) with a buffer argument; returns (result, buffer)."""
    buf = ctypes.create_string_buffer(arg, len(arg))
    r = _libc.ioctl(fd, ctypes.c_ulong(req), buf)
    if r < 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))
    return r, buf.raw


def erase_mtd(dev):
    """Erases every good block of an MTD device (ioctls, no process)."""
    fd = os.open(f"/dev/{dev}", os.O_RDWR)
    try:
        _, info = _ioctl(fd, MEMGETINFO, bytes(32))
        mtype, _flags, size, erasesize = struct.unpack_from("<BxxxIII", info)
        nand = mtype in (4, 8)  # MTD_NANDFLASH, MTD_MLCNANDFLASH
        for off in range(0, size, erasesize):
            if nand and _ioctl(fd, MEMGETBADBLOCK, struct.pack("<q", off))[0] > 0:
                continue
            _ioctl(fd, MEMERASE, struct.pack("<II", off, erasesize))
    finally:
        os.close(fd)


def load_pflash(pflash, expect):
    """QEMU's NOR flash (the ARM device's pflash file): the CFI drivers
    once per boot, its partitions from the mtdparts= of the first scenario.
    Never erased: it holds what the file held when the machine started,
    and what the scenarios of this boot wrote since."""
    key = json.dumps(pflash, sort_keys=True)
    if FLASH["key"] == key:
        return
    if FLASH["key"] is not None:
        raise RuntimeError("the NOR flash and its partitions stay as the first scenario of the boot set them")
    mods = Path(CONFIG["pflash_modules"])
    for name in (mods / "pflash.order").read_text().split():
        params = [f"mtdparts={pflash['mtdparts']}"] if name == "cmdlinepart" else []
        busybox("insmod", str(mods / f"{name}.ko"), *params)
        LOADED.add(name)
    for _ in range(500):
        if all(os.path.exists(f"/dev/mtd{i}") for i in range(expect)):
            break
        time.sleep(0.01)
    else:
        raise RuntimeError("the NOR flash partitions did not appear:\n" + Path("/proc/mtd").read_text())
    FLASH["key"] = key


def reset_flash(flash):
    """Gives the scenario fresh flash.  When the chip configuration is the
    one already loaded and no block went bad since, every device is erased
    (the same as a newly loaded chip, and much faster); otherwise the flash
    modules are loaded anew."""
    if flash.get("pflash"):
        load_pflash(flash["pflash"], flash.get("expect_mtd", 0))
        return
    key = json.dumps({k: flash.get(k) for k in ("nand", "nor", "ubi")}, sort_keys=True)
    # Weak blocks count their erases: such a chip is always loaded anew.
    weak = (flash.get("nand") or {}).get("weakblocks")
    if FLASH["key"] == key and not flash.get("ubi") and not weak and _bad_counts() == FLASH["bad"]:
        for dev in _mtd_devices():
            erase_mtd(dev)
        return
    FLASH["key"] = None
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
        if nand.get("weakblocks"):
            params.append("weakblocks=" + ",".join(f"{int(b)}:{int(n)}" for b, n in nand["weakblocks"]))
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
    FLASH["key"] = key
    FLASH["bad"] = _bad_counts()


def reset_board(board):
    Path("/proc/testdevice/reset").write_text("1")
    for key, proc in (("board_type", "/proc/board_type"), ("uboot_rev", "/proc/uboot_rev"),
                      ("nvram", "/proc/nvram")):
        with open(proc, "wb") as f:
            data = board.get(key, "")
            f.write(data.encode("latin-1") if isinstance(data, str) else bytes(data))
    Path("/proc/testdevice/hal_nvram_fail").write_text(str(int(board.get("nvram_fail", 0))))


# ------------------------------------------------------------ scenario root

def build_layer():
    """The device's own programs, made once per boot into a directory that
    every scenario root stacks above the host's root."""
    L = LAYER
    L.mkdir(parents=True, exist_ok=True)
    mount("layer", L, "tmpfs", 0, "mode=0755")
    lib = L / "usr/lib/testdevice"
    (lib / "bin").mkdir(parents=True)
    (L / "usr/sbin").mkdir(parents=True)
    (L / "usr/bin").mkdir(parents=True)
    shutil.copyfile(CONFIG["busybox"], lib / "bin/busybox")
    os.chmod(lib / "bin/busybox", 0o755)
    for prog in MTD_UTILS:
        src = HOST / "usr/sbin" / prog
        if src.exists():
            shutil.copy2(src, lib / "bin" / prog)
    for name in APPLETS:
        d = "usr/sbin" if name in ("reboot", "poweroff", "halt") else "usr/bin"
        os.symlink("/usr/lib/testdevice/bin/busybox", L / d / name)
        # The same name in the other directory would come first on PATH.
        other = L / ("usr/bin" if d == "usr/sbin" else "usr/sbin") / name
        if (HOST / other.relative_to(L)).exists() or (HOST / other.relative_to(L)).is_symlink():
            os.symlink("/usr/lib/testdevice/bin/busybox", other)
    progs = Path(CONFIG["repo"]) / "tools/device/progs"
    placed = {
        "nandwrite": "usr/sbin/nandwrite",
        "nandwrite_mboot": "usr/sbin/nandwrite_mboot",
        "ubiupdatevol": "usr/sbin/ubiupdatevol",
        "busybox": "usr/bin/busybox",
        "loadtools": "usr/bin/loadtools",
        "flash_tool": "usr/bin/flash_tool",
        "reboot": "usr/lib/testdevice/reboot",
        "devprog.sh": "usr/lib/testdevice/devprog.sh",
        "scenario-start": "usr/lib/testdevice/scenario-start",
    }
    for src, dest in placed.items():
        d = L / dest
        if d.is_symlink() or d.exists():
            d.unlink()
        shutil.copyfile(progs / src, d)
        os.chmod(d, 0o755)
    for app in ("daemon", "core"):
        shutil.copyfile(CONFIG["appdummy"], lib / app)
        os.chmod(lib / app, 0o755)
    (lib / "servers").mkdir()
    shutil.copyfile(Path(CONFIG["repo"]) / "tools/device/servers/serve.py", lib / "servers/serve.py")
    pki = Path(CONFIG["pki"])
    for name in ("ca.pem", "server.pem", "server.key"):
        shutil.copyfile(pki / name, lib / "servers" / name)
    # The test CA is trusted like any other in the device's CA bundle.
    bundle = HOST / "etc/ssl/certs/ca-certificates.crt"
    (L / "etc/ssl/certs").mkdir(parents=True)
    (L / "etc/ssl/certs/ca-certificates.crt").write_bytes(
        (bundle.read_bytes() if bundle.exists() else b"") + (pki / "ca.pem").read_bytes())


def own_root_applets():
    """A root of its own has no shell or tools of the host's: the agent's
    requests (exec, reading the flash back) use the busybox applets."""
    for name in APPLETS:
        d = "usr/sbin" if name in ("reboot", "poweroff", "halt") else "usr/bin"
        if not any(os.path.lexists(f"/{b}/{name}") for b in ("usr/bin", "usr/sbin")):
            os.symlink(str(LAYER / "usr/lib/testdevice/bin/busybox"), f"/{d}/{name}")


NGINX_CONF = """user root;
worker_processes 1;
daemon off;
pid /run/testdevice-nginx.pid;
error_log /var/testdevice/nginx-error.log;
events {{ worker_connections 64; }}
http {{
    access_log /var/testdevice/nginx-access.log;
    default_type application/octet-stream;
    client_body_temp_path /tmp/.nginx/body;
    proxy_temp_path /tmp/.nginx/proxy;
    fastcgi_temp_path /tmp/.nginx/fastcgi;
    uwsgi_temp_path /tmp/.nginx/uwsgi;
    scgi_temp_path /tmp/.nginx/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
    server {{
        listen 127.0.0.1:{https_port} ssl;
        ssl_certificate /usr/lib/testdevice/servers/server.pem;
        ssl_certificate_key /usr/lib/testdevice/servers/server.key;
        root {root};
    }}
}}
"""


def server_lines(servers):
    """Shell lines for scenario-start: each starts one server and waits for
    its port."""
    # Servers log through syslog: keep it with the records.
    lines = ["(/usr/lib/testdevice/bin/busybox syslogd -n -O /var/testdevice/syslog &)",
             "wait_unix /dev/log"]
    serve = "/usr/bin/python3 -I /usr/lib/testdevice/servers/serve.py"
    for kind, cfg in servers.items():
        root = cfg.get("root", f"/srv/{kind}")
        (ROOT / root.lstrip("/")).mkdir(parents=True, exist_ok=True)
        if kind == "tftp":
            port = int(cfg.get("port", 69))
            # The guest has no address but the loopback's, so getaddrinfo's
            # AI_ADDRCONFIG refuses "127.0.0.1": bind the wildcard instead.
            lines.append(f"start_server udp {port} /usr/sbin/in.tftpd -4 --foreground "
                         f"--address :{port} --user root --secure {root}")
        elif kind == "ftp":
            port = int(cfg.get("port", 21))
            # The account is the scenario's text: one shell word each, whatever it holds.
            lines.append(f"start_server tcp {port} {serve} ftp --port {port} --root {root} "
                         f"--user {shlex.quote(cfg.get('user', 'admin'))} "
                         f"--password {shlex.quote(cfg.get('password', 'admin'))}")
        elif kind == "http":
            port, https = int(cfg.get("port", 80)), int(cfg.get("https_port", 443))
            write(ROOT / "etc/testdevice/nginx.conf", NGINX_CONF.format(port=port, https_port=https, root=root))
            for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
                (ROOT / "tmp/.nginx" / d).mkdir(parents=True, exist_ok=True)
            lines.append(f"start_server tcp {port} /usr/sbin/nginx -c /etc/testdevice/nginx.conf")
            lines.append(f"wait_port tcp {https}")
        elif kind == "script":
            port = int(cfg.get("port", 8080))
            write(ROOT / "etc/testdevice/http-routes.json", json.dumps(cfg.get("routes", {})))
            tls = int(cfg.get("tls_port", 0))
            lines.append(f"start_server tcp {port} {serve} script --port {port} --tls-port {tls} "
                         "--routes /etc/testdevice/http-routes.json")
            if tls:
                lines.append(f"wait_port tcp {tls}")
        else:
            raise ValueError(f"unknown server {kind!r}")
    return "".join(line + "\n" for line in lines)


def build_root(req, out):
    umount_tree(SCN)
    SCN.mkdir(parents=True, exist_ok=True)
    mount("scenario", SCN, "tmpfs", 0, "mode=0755")
    for d in ("upper", "work", "root"):
        (SCN / d).mkdir()
    mount("scenario-root", ROOT, "overlay", 0,
          f"lowerdir={LAYER}:{HOST},upperdir={SCN}/upper,workdir={SCN}/work")
    # The scenario's /tmp and /run are fresh; the work tree (and any other
    # path a request names) stays visible even when it lies below them.  On
    # a root of its own (foreign architecture) they come from the host's.
    keep = []
    for i, path in enumerate([CONFIG["repo"], *req.get("keep", [])]):
        rel = Path(path).resolve().relative_to("/")
        if HOSTFS.is_mount():
            if (HOSTFS / rel).is_dir():
                keep.append((HOSTFS / rel, rel))
        elif rel.parts and rel.parts[0] in ("tmp", "run") and (ROOT / rel).is_dir():
            hold = SCN / "keep" / str(i)
            hold.mkdir(parents=True)
            mount(ROOT / rel, hold, None, MS_BIND | MS_REC)
            keep.append((hold, rel))
    mount("tmp", ROOT / "tmp", "tmpfs", 0, "mode=1777")
    mount("run", ROOT / "run", "tmpfs", 0, "mode=0755")
    for hold, rel in keep:
        (ROOT / rel).mkdir(parents=True, exist_ok=True)
        mount(hold, ROOT / rel, None, MS_BIND | MS_REC)
    mount("/dev", ROOT / "dev", None, MS_BIND | MS_REC)
    mount("/sys", ROOT / "sys", None, MS_BIND | MS_REC)
    share = req.get("share")
    if share:
        src = TD / "share" if share == "@share" else CTL / share
        (ROOT / "mnt" / "share").mkdir(parents=True, exist_ok=True)
        mount(src, ROOT / "mnt" / "share", None, MS_BIND)
    shutil.copyfile(LAYER / "usr/lib/testdevice/reboot", ROOT / "tmp/reboot")
    os.chmod(ROOT / "tmp/reboot", 0o755)
    (ROOT / "var/testdevice/calls").mkdir(parents=True)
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
    if req.get("servers"):
        write(ctl / "servers.sh", server_lines(req["servers"]))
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


def _skip_mounts(directory, names):
    # A work tree under the host's /tmp is mounted into the scenario's /tmp:
    # collecting a directory never copies what is mounted below it.
    return [n for n in names if os.path.ismount(os.path.join(directory, n))]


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
                shutil.copytree(s, d, symlinks=True, dirs_exist_ok=True, ignore=_skip_mounts)
            elif s.exists():
                d.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(s, d)
        except OSError as e:
            log(f"collect {p}: {e}")


def run_scenario(req, out):
    t0 = time.monotonic()
    # A device that boots again after a power cut finds its flash as the
    # cut left it.
    flash = req.get("flash", {})
    if flash.get("pflash") or not req.get("keep_flash"):
        reset_flash(flash)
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
    mount("devpts", "/dev/pts", "devpts", 0, "gid=5,mode=620,ptmxmode=666")
    mount("shm", "/dev/shm", "tmpfs", 0, "mode=1777")
    busybox("ip", "link", "set", "lo", "up")
    os.environ["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"
    with open("/proc/modules") as f:
        LOADED.update(line.split()[0] for line in f)
    insmod("boardemu")
    build_layer()
    if HOSTFS.is_mount():
        own_root_applets()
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
