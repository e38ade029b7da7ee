#!/usr/bin/python3
"""The update road of a 64 MiB package on board 0 as whole processes, on the
test device (a benchmark, not a test), against mtd-utils.

In one device run, each once:
  - the writing roads with their package on tmpfs: `update -local DIR all -w`
    of a package that carries the tool (the relaunched road), of one that
    does not (the writing road), of a signed one on a device that trusts its
    key, and `-mycloud http://127.0.0.1/...` (the HTTP download, nginx on the
    loopback); each road starts on erased partitions and must leave the
    images in them;
  - `-check` of the package without a key, and of the unsigned and the
    signed package on a device that trusts a key;
  - mtd-utils: flash_erase DEV 0 0 and nandwrite -p of the three images
    (with --input-skip/--input-size from the package), then nanddump of each
    compared with the package.
A sampler follows every update process every 10 ms and records its peak
RssAnon, RssFile and RssShmem (/proc/PID/status), and counts the shell
commands that stop the device application: each is followed by the one
second the tool prescribes for it, which is counted apart. The tool's own
share is its wall time less the flash work (mtd-utils with read-back) less
the prescribed waits.

    python3 tests/device/bench_update.py [--tool PATH] [--arch armhf] [--trace]

--trace runs the relaunched road once more under strace and prints the time
of every phase.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from support import BUILD, FWPACK, REPO, fwpack_package
from testdevice import machine as td

MIB = 1024 * 1024
SIZES = {"uImage": 6 * MIB, "program": 56 * MIB, "activex": 2 * MIB}
DEVS = {"uImage": "/dev/mtd4", "program": "/dev/mtd5", "activex": "/dev/mtd6"}

GUEST = r"""
import hashlib, json, os, shutil, subprocess, sys, threading, time
tool, layout, source, key = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], sys.argv[4]
mtd = "/usr/lib/testdevice/bin"
for d, name in (("/tmp/pk", "Program.bin"), ("/tmp/pkd", "direct.bin"), ("/tmp/pks", "signed.bin")):
    os.makedirs(d, exist_ok=True)
    shutil.copyfile("/mnt/share/" + name, d + "/Program.bin")
os.makedirs("/var/runtime/log", exist_ok=True)
KEY = "/etc/update/keys/maker.pem"

def rss(status):
    out = {}
    for line in status.splitlines():
        k = line.split(":")[0]
        if k in ("RssAnon", "RssFile", "RssShmem"):
            out[k] = int(line.split()[1])
    return out

# nanosleep and clock_nanosleep (and its 64-bit time form on 32-bit ARM).
SLEEPS = {"x86_64": {35, 230}, "armv7l": {162, 265, 407}}.get(os.uname().machine, set())

def anon_mappings(pid):
    # The mappings of a process that hold anonymous pages (kB), largest first.
    out, head = [], None
    try:
        for line in open(f"/proc/{pid}/smaps"):
            parts = line.split()
            if parts and "-" in parts[0] and len(parts) >= 5:
                head = (parts[0], parts[5] if len(parts) > 5 else "[anon]")
            elif parts and parts[0] == "Anonymous:" and int(parts[1]) > 0 and head:
                out.append((int(parts[1]), head[1], head[0]))
    except OSError:
        pass
    return sorted(out, reverse=True)[:12]

class Sampler:
    # Every update process seen every 10 ms: peak RssAnon, RssFile,
    # RssShmem, its anonymous mappings at the RssAnon peak, and the spans
    # its threads spend in a sleep of half a second or more (the waits the
    # tool prescribes: the second after the application is stopped, the
    # pause between two attempts). A process forked by the tool that has not
    # run its program yet is no update process of its own.
    def __init__(self):
        self.peaks, self.maps, self.done = {}, {}, threading.Event()
        self.asleep, self.slept = {}, []
        self.t = threading.Thread(target=self.run); self.t.start()
    def look(self, now, seen):
        me = str(os.getpid())
        cmdlines = {}
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or pid == me:
                continue
            try:
                argv = open(f"/proc/{pid}/cmdline", "rb").read()
                status = open(f"/proc/{pid}/status").read()
            except OSError:
                continue
            cmdlines[pid] = (argv, status)
        for pid, (argv, status) in cmdlines.items():
            words = argv.split(b"\0")
            name = os.path.basename(words[0].decode(errors="replace")) if words and words[0] else ""
            if name in ("memupdate", "update"):
                role = "first"
            elif name == "busybox" and len(words) > 1 and words[1] == b"update":
                role = "relaunched"
            else:
                continue
            ppid = next((l.split()[1] for l in status.splitlines() if l.startswith("PPid:")), "")
            if ppid in cmdlines and cmdlines[ppid][0] == argv:
                continue
            key = f"{role} {pid}"
            p = self.peaks.setdefault(key, {})
            for k, v in rss(status).items():
                if k == "RssAnon" and v > p.get(k, 0):
                    self.maps[key] = anon_mappings(pid)
                p[k] = max(p.get(k, 0), v)
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except OSError:
                tids = []
            for tid in tids:
                try:
                    nr = open(f"/proc/{pid}/task/{tid}/syscall").read().split()[0]
                except (OSError, IndexError):
                    continue
                if nr.isdigit() and int(nr) in SLEEPS:
                    seen.add(tid)
                    self.asleep.setdefault(tid, now)
    def run(self):
        while not self.done.is_set():
            now, seen = time.perf_counter(), set()
            self.look(now, seen)
            for tid in [t for t in self.asleep if t not in seen]:
                self.end(tid, now)
            time.sleep(0.01)
    def end(self, tid, now):
        span = now - self.asleep.pop(tid)
        if span >= 0.5:
            self.slept.append(span)
    def stop(self):
        self.done.set(); self.t.join()
        now = time.perf_counter()
        for tid in list(self.asleep):
            self.end(tid, now)
        return self.peaks, self.slept, self.maps

def digests():
    out = {}
    for kind, (dev, off, size) in layout.items():
        with open(dev, "rb") as f:
            out[kind] = hashlib.md5(f.read(size)).hexdigest()
    return out

def erase_all():
    for dev in sorted(set(v[0] for v in layout.values())):
        subprocess.run([mtd + "/flash_erase", "-q", dev, "0", "0"], check=True)

def road(name, argv, written=True):
    if written:
        erase_all()
    sampler = Sampler()
    t0 = time.perf_counter()
    rc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    wall = time.perf_counter() - t0
    peaks, slept, maps = sampler.stop()
    res = {"status": rc, "wall_s": wall, "prescribed_s": sum(slept), "waits": len(slept), "peaks_kib": peaks,
           "anon_maps": maps}
    if written:
        res["images"] = digests()
    return name, res

roads = dict([
    road("relaunch", [tool, "-local", "/tmp/pk", "all", "-w"]),
    road("writing", [tool, "-local", "/tmp/pkd", "all", "-w"]),
    road("check", [tool, "-local", "/tmp/pk", "all", "-check"], written=False),
])
# The HTTP download road: the package served by nginx from the share.
roads.update([road("http download", [tool, "-mycloud", "http://127.0.0.1/direct.bin", "all", "-w"])])
# A device that trusts the maker's key: the signed package.
os.makedirs(os.path.dirname(KEY), exist_ok=True)
shutil.copyfile(key, KEY)
roads.update([road("unsigned check, key trusted", [tool, "-local", "/tmp/pkd", "all", "-check"], written=False),
              road("signed check", [tool, "-local", "/tmp/pks", "all", "-check"], written=False),
              road("signed", [tool, "-local", "/tmp/pks", "all", "-w"])])
os.unlink(KEY)
# -check of the unsigned direct package on a device without keys, for the
# signed check's peer.
roads.update([road("unsigned check", [tool, "-local", "/tmp/pkd", "all", "-check"], written=False)])

# mtd-utils: erase and write the three images, then read each back with
# nanddump and compare.
erase_all()
t0 = time.perf_counter()
for kind, (dev, off, size) in layout.items():
    subprocess.run([mtd + "/flash_erase", "-q", dev, "0", "0"], check=True)
    subprocess.run([mtd + "/nandwrite", "-q", "-p", f"--input-skip={off}", f"--input-size={size}", dev,
                    "/tmp/pk/Program.bin"], check=True)
t1 = time.perf_counter()
same = True
with open("/tmp/pk/Program.bin", "rb") as pkg:
    for kind, (dev, off, size) in layout.items():
        subprocess.run([mtd + "/nanddump", "-q", "-l", str(size), "-f", "/tmp/dump", dev], check=True)
        with open("/tmp/dump", "rb") as f:
            dump = f.read(size)
        pkg.seek(off)
        same = same and dump == pkg.read(size)
        os.unlink("/tmp/dump")
t2 = time.perf_counter()
theirs = digests()
result = {"roads": roads, "mtd_write_s": t1 - t0, "mtd_readback_s": t2 - t1, "mtd_readback_same": same,
          "theirs": theirs}

if "--trace" in sys.argv:
    # The relaunched road once more under strace, for the time of each
    # phase; only the process, file-open and sleep calls stop the tracee.
    erase_all()
    t4 = time.perf_counter()
    subprocess.run(["strace", "-f", "--seccomp-bpf", "-q", "-ttt", "-T", "-s", "256", "-o", "/mnt/share/trace.txt",
                    "-e", "trace=process,openat,close,mmap,clock_nanosleep,nanosleep",
                    tool, "-local", source, "all", "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result["traced_s"] = time.perf_counter() - t4
print(json.dumps(result))
"""

LINE = re.compile(r"^(\d+)\s+(\d+\.\d+) (.*)$")
CALL = re.compile(r"^(\w+)\((.*)\) += (-?\w+)(?: [A-Z]+ \([^)]*\))?(?: <(\d+\.\d+)>)?$")


class Proc:
    def __init__(self, pid, parent, start):
        self.pid, self.parent, self.start, self.end = pid, parent, start, None
        self.argv, self.thread_of = [], None


def read_trace(text):
    """Processes (with parent, argv, start, end) and the calls of interest
    from an strace -f -ttt -T log."""
    procs, calls, pending = {}, [], {}
    for raw in text.splitlines():
        m = LINE.match(raw)
        if not m:
            continue
        pid, t, rest = int(m.group(1)), float(m.group(2)), m.group(3)
        if pid not in procs:
            procs[pid] = Proc(pid, None, t)
        if rest.startswith("+++"):
            procs[pid].end = t
            continue
        if rest.endswith("<unfinished ...>"):
            pending[pid] = (t, rest[: -len("<unfinished ...>")].rstrip())
            continue
        if rest.startswith("<..."):
            t0, head = pending.pop(pid, (t, ""))
            rest = head + rest.split("resumed>", 1)[1]
            t = t0
        c = CALL.match(rest)
        if not c:
            continue
        name, args, ret, dur = c.group(1), c.group(2), c.group(3), float(c.group(4) or 0)
        if name in ("clone", "clone3", "vfork", "fork") and ret.isdigit():
            child = procs.setdefault(int(ret), Proc(int(ret), pid, t))
            child.parent, child.start = pid, min(child.start, t)
            if "CLONE_THREAD" in args:
                child.thread_of = procs[pid].thread_of or pid
        elif name == "execve" and ret == "0":
            procs[pid].argv = re.findall(r'"((?:[^"\\]|\\.)*)"', args.split("], ", 1)[0])[1:]
            procs[pid].exec_at = t
        calls.append((pid, t, dur, name, args, ret))
    return procs, calls


def role(p):
    a = p.argv
    name = os.path.basename(a[0]) if a else ""
    if name in ("update", "memupdate") or (name == "busybox" and a[1:2] == ["update"]):
        return "tool"
    return "child"


def label(p):
    a = p.argv
    if not a:
        return "(unknown)"
    if a[0] in ("sh", "/bin/sh") and a[1:2] == ["-c"]:
        return "shell: " + " ".join(a[2:])[:60]
    if "flash_eraseall" in a:
        return "erase " + a[-1]
    if a[0] == "/usr/sbin/nandwrite":
        return "write " + a[a.index("-o" if "-o" in a else "-p") + 1]
    return " ".join(a)[:60]


def category(text):
    if text.startswith("erase"):
        return "erase"
    if text.startswith("write"):
        return "write"
    if text.startswith("shell"):
        return "shell"
    if text.startswith("read-back"):
        return "read-back verification"
    return text.split(":")[0]


def phases(text):
    """The traced run as consecutive phases: (start, seconds, process,
    phase), the phases of a relaunched tool nested in its run."""
    procs, calls = read_trace(text)
    t0 = min(p.start for p in procs.values())
    tgid = {pid: (p.thread_of or pid) for pid, p in procs.items()}
    # The first process whose image is the tool; earlier ones are strace's.
    tools = [pid for pid, p in procs.items() if p.thread_of is None and role(p) == "tool"]
    names = {}
    for pid in tools:
        names[pid] = "first" if not names else "relaunched" if len(names) == 1 else f"tool {pid}"

    def tool_of(pid):
        while pid is not None and tgid.get(pid) not in tools:
            pid = procs[pid].parent if pid in procs else None
        return tgid.get(pid)

    leaves = []  # (start, end, tool, phase)
    for pid, p in procs.items():
        if p.thread_of is not None or pid in tools or p.end is None:
            continue
        parent = p.parent
        if parent is not None and tgid.get(parent) in tools:
            leaves.append((p.start, p.end, tgid[parent], label(p)))
    # Inside the device's nandwrite script: mtd-utils' nandwrite, the rest
    # being the script's own call recording.
    for pid, p in procs.items():
        if p.argv and p.argv[0].endswith("/testdevice/bin/nandwrite") and p.end is not None:
            leaves.append((p.start, p.end, "mtd", "mtd-utils nandwrite (inside the write)"))
    open_fds = {}
    for pid, t, dur, name, args, ret in calls:
        g = tgid.get(pid)
        if g not in tools:
            continue
        if name == "openat" and ("Program.bin" in args or '"/dev/mtd' in args) and ret.isdigit():
            open_fds[(g, ret)] = [t, False, args.split('"')[1]]
        elif name == "mmap" and "MAP_POPULATE" in args:
            fd = args.split(", ")[4]
            if (g, fd) in open_fds:
                open_fds[(g, fd)][1] = True
        elif name == "close" and (g, args) in open_fds:
            start, mapped, path = open_fds.pop((g, args))
            if path.startswith("/dev/mtd"):
                what = "read-back verification of " + path
            else:
                what = "CRC pass" if mapped else "package read (table, member)"
            leaves.append((start, t + dur, g, what))
        elif name in ("clock_nanosleep", "nanosleep") and dur >= 0.5 and pid != g:
            leaves.append((t, t + dur, g, "sleep in the worker (application stop)"))
    # The package read that a read-back compares with belongs to it.
    backs = [list(l) for l in leaves if l[3].startswith("read-back")]
    kept = []
    for l in leaves:
        if l[3].startswith("read-back"):
            continue
        b = next((b for b in backs if l[3].startswith("package read") and b[2] == l[2] and
                  l[0] <= b[1] and b[0] <= l[1]), None)
        if b is None:
            kept.append(l)
        else:
            b[0], b[1] = min(b[0], l[0]), max(b[1], l[1])
    leaves = kept + [tuple(b) for b in backs]
    leaves.sort()

    rows = []

    def walk(pid, start, end):
        inner = [l for l in leaves if l[2] == pid and l[0] >= start and l[1] <= end]
        kids = [k for k in tools if procs[k].parent is not None and tool_of(procs[k].parent) == pid]
        # a relaunched tool runs inside the shell that started it
        spans = [(l[0], l[1], l[3]) for l in inner if not any(procs[k].start >= l[0] and procs[k].start <= l[1]
                                                               for k in kids)]
        spans += [(procs[k].start, procs[k].end or end, k) for k in kids]
        spans.sort(key=lambda x: x[0])
        at = start
        for s0, s1, what in spans:
            if s0 > at:
                rows.append((at - t0, s0 - at, names[pid], "the tool's own work and waits"))
            if isinstance(what, int):
                walk(what, s0, s1)
            else:
                rows.append((s0 - t0, s1 - s0, names[pid], what))
            at = max(at, s1)
        if end > at:
            rows.append((at - t0, end - at, names[pid], "the tool's own work and waits"))

    first = tools[0]
    walk(first, procs[first].start, procs[first].end or max(c[1] for c in calls))
    return rows, [l for l in leaves if l[2] == "mtd"]


def print_phases(rows, inner, traced_s):
    print(f"  phases of the traced run ({traced_s:.2f} s under strace):")
    print("    start  seconds  process     phase")
    for start, sec, proc, what in rows:
        print(f"  {start:7.3f}  {sec:7.3f}  {proc:10s}  {what}")
    totals = {}
    for _, sec, _, what in rows:
        key = "CRC pass" if what == "CRC pass" else category(what)
        n, t = totals.get(key, (0, 0.0))
        totals[key] = (n + 1, t + sec)
    inner_s = sum(l[1] - l[0] for l in inner)
    write_s = totals.get("write", (0, 0.0))[1]
    print(f"  of the writes, mtd-utils' nandwrite {inner_s:.3f} s, the device script's call recording "
          f"{write_s - inner_s:.3f} s")
    print("  by kind:")
    for key, (n, t) in sorted(totals.items(), key=lambda kv: -kv[1][1]):
        print(f"    {t:7.3f} s  {n:3d} x  {key}")


def make_packages(share, tmp, tool, fwpack, key):
    """Program.bin (with the tool: the relaunched road), direct.bin (without
    it: the writing road) and signed.bin (with the tool, signed) of the same
    three images; their layout and the images' digests."""
    want, images = {}, {}
    for kind, size in SIZES.items():
        f = Path(tmp) / f"{kind}.img"
        f.write_bytes(os.urandom(size))
        want[kind] = hashlib.md5(f.read_bytes()).hexdigest()
        images[kind] = f
    # The test device runs the host's build: the packaged tool is packed
    # whatever its CPU.
    env = {**os.environ, "FWPACK_ANY_TOOL": "1"}
    common = dict(pub="R0116P02", compat=td.DEFAULT_BOARD_TYPE, inner="BENCH", env=env)
    fwpack_package(share, images, tool=tool, name="Program.bin", **common)
    fwpack_package(share, images, name="direct.bin", **common)
    fwpack_package(share, images, tool=tool, sign=key, name="signed.bin", **common)
    info = subprocess.run([str(fwpack), "info", str(share / "Program.bin")], check=True,
                          capture_output=True, text=True).stdout
    layout = {}
    for kind in SIZES:
        # "  slot  length  offset  flashoffset  reserved  name [kind]"
        line = next(l for l in info.splitlines() if l.rstrip().endswith(f"[{kind}]"))
        length, offset = (int(x) for x in line.split()[1:3])
        layout[kind] = (DEVS[kind], offset, length)
    return want, layout


def make_key(tmp):
    key, pub = Path(tmp) / "maker.key", Path(tmp) / "maker.pem"
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", str(key)],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "ec", "-in", str(key), "-pubout", "-out", str(pub)], check=True, capture_output=True)
    return key, pub


def kib(v):
    return f"{v:6d} kB"


def report(res, want, arch, show_maps):
    """The figures of one run, each target with its ratio."""
    ok = True
    roads = res["roads"]
    mtd_s = res["mtd_write_s"] + res["mtd_readback_s"]
    print(f"  mtd-utils flash_erase + nandwrite -p of the three images: {res['mtd_write_s']:.2f} s; "
          f"nanddump read-back compared: {res['mtd_readback_s']:.2f} s "
          f"({'same' if res['mtd_readback_same'] else 'DIFFERENT'}); together {mtd_s:.2f} s")
    ok = ok and res["mtd_readback_same"] and res["theirs"] == want
    print("  road                          status   wall s  prescribed s  tool's own s  ratio")
    for name in ("relaunch", "writing", "signed"):
        r = roads[name]
        ok = ok and r["status"] == 0 and r.get("images") == want
        prescribed = r["prescribed_s"]
        own = r["wall_s"] - mtd_s - prescribed
        ratio = r["wall_s"] / (mtd_s + prescribed)
        print(f"  {name + ' (-w)':28s}  {r['status']:6d}  {r['wall_s']:7.2f}  {prescribed:12.2f}  {own:12.2f}  "
              f"{ratio:5.2f} of mtd-utils with read-back + prescribed waits (target <= 1.15: "
              f"{'met' if ratio <= 1.15 else 'NOT MET'})")
    r = roads["http download"]
    ok = ok and r["status"] == 0 and r.get("images") == want
    print(f"  {'http download (-w)':28s}  {r['status']:6d}  {r['wall_s']:7.2f}  "
          f"{r['prescribed_s']:12.2f}  (the 1 ms pause per received block is prescribed too; not counted here)")
    for name in ("check", "unsigned check", "unsigned check, key trusted", "signed check"):
        r = roads[name]
        # An unsigned package on a device that trusts a key is refused (250).
        ok = ok and r["status"] == (250 if name == "unsigned check, key trusted" else 0)
        print(f"  {name:28s}  {r['status']:6d}  {r['wall_s']:7.2f}")
    sc, uc = roads["signed check"]["wall_s"], roads["unsigned check"]["wall_s"]
    print(f"  signed -check / unsigned -check {sc / uc:.2f} (target <= 1.3 on the ARM device: "
          f"{'met' if sc / uc <= 1.3 else 'NOT MET'}{'' if arch == 'armhf' else '; this is not the ARM device'})")
    print("  peak memory per update process (sampled every 10 ms, /proc/PID/status):")
    print("    road                          process      RssAnon    RssFile   RssShmem")
    worst = 0
    for name, r in roads.items():
        for proc, p in sorted(r["peaks_kib"].items()):
            worst = max(worst, p.get("RssAnon", 0))
            print(f"    {name:28s}  {proc.split()[0]:10s}  {kib(p.get('RssAnon', 0))}  {kib(p.get('RssFile', 0))}"
                  f"  {kib(p.get('RssShmem', 0))}")
    if show_maps:
        print("  anonymous mappings at each process's RssAnon peak (kB, mapping, range):")
        for name, r in roads.items():
            for proc, maps in sorted(r["anon_maps"].items()):
                print(f"    {name} / {proc.split()[0]}: " + ", ".join(f"{k} {n}" for k, n, _ in maps))
    print(f"  largest RssAnon {worst} kB (target <= 1024 kB: {'met' if worst <= 1024 else 'NOT MET'})")
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", type=Path, default=None, help="the tool (default: build/update, build-device/update "
                    "on --arch armhf)")
    ap.add_argument("--arch", default=None, help="armhf: the ARM test device")
    ap.add_argument("--trace", action="store_true", help="run the relaunched road once more under strace and "
                    "print the time of every phase")
    ap.add_argument("--maps", action="store_true", help="print the anonymous mappings of every update process "
                    "at its peak")
    ap.add_argument("--from", dest="source", default="/tmp/pk",
                    help="directory the traced update reads Program.bin from: /tmp/pk (tmpfs) or /mnt/share (9p)")
    a = ap.parse_args()
    default = REPO / "build-device" / "update" if a.arch == "armhf" else BUILD / "update"
    tool, fwpack = (a.tool or default).resolve(), FWPACK
    with tempfile.TemporaryDirectory() as tmp, td.Machine(arch=a.arch) as m:
        share = m.new_share()
        key, pub = make_key(tmp)
        want, layout = make_packages(share, tmp, tool, fwpack, key)
        (share / "maker.pem").write_bytes(pub.read_bytes())
        argv = ["/usr/bin/python3", "/tmp/bench.py", str(tool), json.dumps(layout), a.source, "/mnt/share/maker.pem"]
        if a.trace:
            argv.append("--trace")
        r = m.scenario(argv, share=share, version="PUB:R0116P00\nINN:OLD\n", files={"/tmp/bench.py": GUEST},
                       apps=True, timeout=3600, servers={"http": {"root": "/mnt/share"}})
        trace = share / "trace.txt"
        trace_text = trace.read_text(errors="replace") if trace.exists() else ""
    if r.status != 0:
        print(r.text, r.stderr.decode(errors="replace"), file=sys.stderr)
        return 1
    res = json.loads(r.stdout)
    when = time.strftime("%Y-%m-%d", time.gmtime())
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"{tool}: 64 MiB package, board 0, {a.arch or 'x86'} test device (TCG) on {cpu}, {when}")
    ok = report(res, want, a.arch, a.maps)
    if trace_text:
        (BUILD / "bench_update_trace.txt").write_text(trace_text)
        print_phases(*phases(trace_text), res["traced_s"])
    print("  images in place after every writing road:", "yes" if ok else "NO")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
