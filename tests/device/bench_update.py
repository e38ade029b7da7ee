#!/usr/bin/python3
"""Update of a 64 MiB package on board 0, measured on the test device (a
benchmark, not a test).

In one device run:
  - `update -local /tmp/pk all -w` of a package that carries the tool (the
    relaunched road), with the package on tmpfs (or, with --from /mnt/share,
    on the 9p share, as on a disk); a sampler follows every update process
    and records its peak resident memory (VmHWM), and the peak use of the
    memory file systems (Shmem: the package copies in /tmp);
  - the same erases and writes done directly with mtd-utils (flash_erase
    DEV 0 0 and nandwrite with --input-skip/--input-size from the package),
    and once more through the device's own nandwrite script, which the tool
    runs and which records every call;
  - the update once more under strace (only process, open, mmap and sleep
    calls stop the tracee), from which the time of every phase is printed:
    start-up, each shell command and helper process, each CRC pass, the
    pauses, the relaunched tool's phases, each erase and each write (with
    mtd-utils' share of it), and the tool's own work in between.
The tool's wall time is taken less the pauses the tool prescribes: the one
second the device application is given to stop (once per update process),
and the watch loops' one-second polls (measured: from the last flash program
of the relaunched tool to its end, and from its end to the first tool's end).
The partitions are read back and must hold the images in both runs.

    python3 tests/device/bench_update.py [--tool PATH]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from support import BUILD
from testdevice import machine as td

MIB = 1024 * 1024
SIZES = {"uImage": 6 * MIB, "program": 56 * MIB, "activex": 2 * MIB}
DEVS = {"uImage": "/dev/mtd4", "program": "/dev/mtd5", "activex": "/dev/mtd6"}

GUEST = r"""
import hashlib, json, os, subprocess, sys, threading, time
tool, layout, source = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
mtd = "/usr/lib/testdevice/bin"
os.makedirs("/tmp/pk", exist_ok=True)
subprocess.run(["cp", "/mnt/share/Program.bin", "/tmp/pk/Program.bin"], check=True)
os.makedirs("/var/runtime/log", exist_ok=True)

def shmem_kib():
    for line in open("/proc/meminfo"):
        if line.startswith("Shmem:"):
            return int(line.split()[1])
    return 0

peaks, seen, done = {}, {}, threading.Event()
shmem = {"base": shmem_kib(), "peak": 0}
def sample():
    while not done.is_set():
        now = time.perf_counter()
        shmem["peak"] = max(shmem["peak"], shmem_kib())
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                argv = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
                status = open(f"/proc/{pid}/status").read()
            except OSError:
                continue
            name = os.path.basename(argv[0].decode(errors="replace")) if argv and argv[0] else ""
            role = None
            if name in ("memupdate", "update") and b"-local" in argv:
                role = "first"
            elif name == "busybox" and len(argv) > 1 and argv[1] == b"update":
                role = "relaunched"
            elif name in ("nandwrite", "flash_eraseall") or (name == "busybox" and b"flash_eraseall" in argv):
                role = "flash"
            if role is None:
                continue
            hwm = [int(l.split()[1]) for l in status.splitlines() if l.startswith("VmHWM:")]
            key = (role, pid)
            peaks[key] = max(peaks.get(key, 0), hwm[0] if hwm else 0)
            first, _ = seen.get(key, (now, now))
            seen[key] = (first, now)
        time.sleep(0.05)

def digests():
    out = {}
    for kind, (dev, off, size) in layout.items():
        with open(dev, "rb") as f:
            out[kind] = hashlib.md5(f.read(size)).hexdigest()
    return out

subprocess.run(["rm", "-rf", "/var/testdevice/calls"], check=True)
t = threading.Thread(target=sample); t.start()
t0 = time.perf_counter()
rc = subprocess.run([tool, "-local", source, "all", "-w"], stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL).returncode
t1 = time.perf_counter()
done.set(); t.join()
ours = digests()

def last(role):
    ends = [v[1] for (r, _), v in seen.items() if r == role]
    return max(ends) if ends else None

flash_end, relaunched_end = last("flash"), last("relaunched")
polls = max(0.0, (relaunched_end or t1) - (flash_end or t1)) + max(0.0, t1 - (relaunched_end or t1))

for dev in set(v[0] for v in layout.values()):
    subprocess.run([mtd + "/flash_erase", "-q", dev, "0", "0"], check=True)
t2 = time.perf_counter()
for kind, (dev, off, size) in layout.items():
    subprocess.run([mtd + "/flash_erase", "-q", dev, "0", "0"], check=True)
    subprocess.run([mtd + "/nandwrite", "-q", "-p", f"--input-skip={off}", f"--input-size={size}", dev,
                    "/tmp/pk/Program.bin"], check=True)
t3 = time.perf_counter()
theirs = digests()

# The same once more through the device's own nandwrite, the recording
# script the tool runs (/usr/sbin/nandwrite -p DEV -g OFF -l LEN -m FILE),
# its call records cleared as before the tool's run.
subprocess.run(["rm", "-rf", "/var/testdevice/calls"], check=True)
t5 = time.perf_counter()
for kind, (dev, off, size) in layout.items():
    subprocess.run([mtd + "/flash_erase", "-q", dev, "0", "0"], check=True)
    subprocess.run(["/usr/sbin/nandwrite", "-p", dev, "-g", str(off), "-l", str(size), "-m", "/tmp/pk/Program.bin"],
                   check=True, stdout=subprocess.DEVNULL)
device_s = time.perf_counter() - t5

# The same update once more under strace, for the time of each phase; only
# the process, file-open and sleep calls stop the tracee (seccomp filter), so
# the tool's own reading and CRC run at full speed.
t4 = time.perf_counter()
subprocess.run(["strace", "-f", "--seccomp-bpf", "-q", "-ttt", "-T", "-s", "256", "-o", "/mnt/share/trace.txt",
                "-e", "trace=process,openat,close,mmap,clock_nanosleep,nanosleep",
                tool, "-local", source, "all", "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
traced_s = time.perf_counter() - t4
print(json.dumps({"traced_s": traced_s, "device_s": device_s, "status": rc, "ours_s": t1 - t0, "polls_s": polls, "theirs_s": t3 - t2,
                  "ours": ours, "theirs": theirs,
                  "peaks_kib": {f"{r} {p}": v for (r, p), v in peaks.items() if r != "flash"},
                  "shmem_extra_kib": shmem["peak"] - shmem["base"]}))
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", type=Path, default=BUILD / "update")
    ap.add_argument("--from", dest="source", default="/tmp/pk",
                    help="directory the update reads Program.bin from: /tmp/pk (tmpfs) or /mnt/share (9p, a disk)")
    a = ap.parse_args()
    tool, fwpack = a.tool.resolve(), BUILD / "fwpack"
    with tempfile.TemporaryDirectory() as tmp, td.Machine() as m:
        share = m.new_share()
        args = [str(fwpack), "create", "-o", str(share / "Program.bin"), "--board", "0", "--inner", "BENCH",
                "--pub", "R0116P02", "--compat", td.DEFAULT_BOARD_TYPE, "--image", f"update={tool}"]
        want = {}
        for kind, size in SIZES.items():
            f = Path(tmp) / f"{kind}.img"
            f.write_bytes(os.urandom(size))
            want[kind] = __import__("hashlib").md5(f.read_bytes()).hexdigest()
            args += ["--image", f"{kind}={f}"]
        # The test device runs the host's build: the packaged tool is packed
        # whatever its CPU.
        subprocess.run(args, check=True, capture_output=True, env={**os.environ, "FWPACK_ANY_TOOL": "1"})
        info = subprocess.run([str(fwpack), "info", str(share / "Program.bin")], check=True,
                              capture_output=True, text=True).stdout
        layout = {}
        for kind in SIZES:
            # "  slot  length  offset  flashoffset  reserved  name [kind]"
            line = next(l for l in info.splitlines() if l.rstrip().endswith(f"[{kind}]"))
            length, offset = (int(x) for x in line.split()[1:3])
            layout[kind] = (DEVS[kind], offset, length)
        if any(v is None for v in layout.values()):
            print(info)
            return 2
        r = m.scenario(["/usr/bin/python3", "/tmp/bench.py", str(tool), json.dumps(layout), a.source], share=share,
                       version="PUB:R0116P00\nINN:OLD\n", files={"/tmp/bench.py": GUEST}, apps=True,
                       timeout=1800)
        trace = share / "trace.txt"
        trace_text = trace.read_text(errors="replace") if trace.exists() else ""
    if r.status != 0:
        print(r.text, r.stderr.decode(errors="replace"), file=sys.stderr)
        return 1
    res = json.loads(r.stdout)
    ok = res["status"] == 0 and res["ours"] == want and res["theirs"] == want
    prescribed = 2.0 + res["polls_s"]
    net = res["ours_s"] - prescribed
    print(f"{tool}: 64 MiB package, board 0 (TCG guest); images in place: {'yes' if ok else 'NO'}")
    print(f"  update wall {res['ours_s']:.2f} s, of it prescribed pauses {prescribed:.2f} s "
          f"(2 x 1 s application stop, {res['polls_s']:.2f} s watch polls) -> {net:.2f} s")
    print(f"  mtd-utils flash_erase + nandwrite {res['theirs_s']:.2f} s")
    print(f"  ratio {net / res['theirs_s']:.3f} (target <= 1.5)")
    print(f"  the same through the device's nandwrite script, as the tool runs it: {res['device_s']:.2f} s, "
          f"ratio {net / res['device_s']:.3f}")
    if trace_text:
        (BUILD / "bench_update_trace.txt").write_text(trace_text)
        print_phases(*phases(trace_text), res["traced_s"])
    print(f"  peak memory file system use above the start (package copies in /tmp): "
          f"{res['shmem_extra_kib'] / 1024:.1f} MiB")
    for k, v in sorted(res["peaks_kib"].items()):
        print(f"  peak resident memory, {k.split()[0]} update process: {v / 1024:.2f} MiB (target <= 8 MiB)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
