#!/usr/bin/python3
"""Update of a 64 MiB package on board 0, measured on the test device (a
benchmark, not a test).

In one device run:
  - `update -local /tmp/pk all -w` of a package that carries the tool (the
    relaunched road), with the package on tmpfs; a sampler follows every
    update process and records its peak resident memory (VmHWM);
  - the same erases and writes done directly with mtd-utils (flash_erase
    DEV 0 0 and nandwrite with --input-skip/--input-size from the package).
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
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools" / "device"))

from testdevice import machine as td  # noqa: E402

BUILD = Path(os.environ.get("UPDATE_BUILD_DIR", REPO / "build"))
MIB = 1024 * 1024
SIZES = {"uImage": 6 * MIB, "program": 56 * MIB, "activex": 2 * MIB}
DEVS = {"uImage": "/dev/mtd4", "program": "/dev/mtd5", "activex": "/dev/mtd6"}

GUEST = r"""
import hashlib, json, os, subprocess, sys, threading, time
tool, layout = sys.argv[1], json.loads(sys.argv[2])
mtd = "/usr/lib/testdevice/bin"
os.makedirs("/tmp/pk", exist_ok=True)
subprocess.run(["cp", "/mnt/share/Program.bin", "/tmp/pk/Program.bin"], check=True)
os.makedirs("/var/runtime/log", exist_ok=True)

peaks, seen, done = {}, {}, threading.Event()
def sample():
    while not done.is_set():
        now = time.perf_counter()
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

t = threading.Thread(target=sample); t.start()
t0 = time.perf_counter()
rc = subprocess.run([tool, "-local", "/tmp/pk", "all", "-w"], stdout=subprocess.DEVNULL,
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
print(json.dumps({"status": rc, "ours_s": t1 - t0, "polls_s": polls, "theirs_s": t3 - t2,
                  "ours": ours, "theirs": theirs,
                  "peaks_kib": {f"{r} {p}": v for (r, p), v in peaks.items() if r != "flash"}}))
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", type=Path, default=BUILD / "update")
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
        subprocess.run(args, check=True, capture_output=True)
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
        r = m.scenario(["/usr/bin/python3", "/tmp/bench.py", str(tool), json.dumps(layout)], share=share,
                       version="PUB:R0116P00\nINN:OLD\n", files={"/tmp/bench.py": GUEST}, apps=True,
                       timeout=1800)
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
    print(f"  ratio {net / res['theirs_s']:.3f} (target <= 1.2)")
    for k, v in sorted(res["peaks_kib"].items()):
        print(f"  peak resident memory, {k.split()[0]} update process: {v / 1024:.2f} MiB (target <= 8 MiB)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
