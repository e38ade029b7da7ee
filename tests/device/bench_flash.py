#!/usr/bin/python3
"""Side-by-side measurement of the tool's flash applets and mtd-utils on the
test device (a benchmark, not a test).

In one device run, on a 32 MiB mtdram chip with 64 KiB erase blocks:
  - the same 32 MiB image written with `update flashcp IMG /dev/mtd0` and
    with mtd-utils' `flashcp IMG /dev/mtd0`;
  - the whole chip erased with `update flash_eraseall /dev/mtd0` and with
    mtd-utils' `flash_erase /dev/mtd0 0 0`.
Each is timed inside the device over several rounds (alternating which goes
first); the contents left behind are hashed and must be identical. Prints
the medians and our time as a ratio of theirs.

    python3 tests/device/bench_flash.py [--rounds N] [--tool PATH]

--tool measures another build of the tool (default: build/update).

Exit status 1 when the contents differ or a command fails.

Measured (TCG guest, 7 rounds, medians, contents identical every time):
  tool as built (libstdc++ linked dynamically):
    flashcp 1.036 s vs 1.170 s (0.89x), erase 0.165 s vs 0.150 s (1.10x)
  the same objects linked with -static-libstdc++ -static-libgcc:
    flashcp 1.253 s vs 1.252 s (1.00x), erase 0.159 s vs 0.154 s (1.03x)
Process start-up accounts for the erase difference: loading the dynamic
libstdc++ costs about 25 ms in the guest (89 ms against 64 ms for a run that
fails at once), while the erase loop itself takes the same time as theirs.

Later (9 rounds, static libstdc++): with the image copied through an 8 KiB
heap buffer, flashcp 1.164 s vs 1.175 s (0.99x; 1.18x in an earlier run);
taking the chunks straight from a mapping of the image file (no copy of the
32 MiB into a buffer in either pass) 1.113 s vs 1.392 s (0.80x)."""

import argparse
import json
import statistics
import sys
from pathlib import Path

from support import BUILD
from testdevice import machine as td

TOOL = BUILD / "update"
CHIP_KIB = 32 * 1024
ERASE_KIB = 64

GUEST = r"""
import hashlib, json, subprocess, sys, time
tool, rounds = sys.argv[1], int(sys.argv[2])
mtd = "/usr/lib/testdevice/bin"
img, dev, size = "/tmp/img", "/dev/mtd0", %(size)d
with open("/dev/urandom", "rb") as f, open(img, "wb") as o:
    o.write(f.read(size))

def timed(argv):
    t0 = time.perf_counter()
    rc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    return time.perf_counter() - t0, rc

def digest(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()

steps = {
    "flashcp ours": [tool, "flashcp", img, dev],
    "flashcp mtd-utils": [mtd + "/flashcp", img, dev],
    "erase ours": [tool, "flash_eraseall", dev],
    "erase mtd-utils": [mtd + "/flash_erase", dev, "0", "0"],
}
out = {k: {"seconds": [], "status": [], "digest": set()} for k in steps}
out["image"] = digest(img)
fill = [mtd + "/flashcp", img, dev]
for r in range(rounds):
    pairs = [("flashcp ours", "flashcp mtd-utils"), ("erase ours", "erase mtd-utils")]
    for a, b in pairs:
        for name in ((a, b) if r %% 2 == 0 else (b, a)):
            if name.startswith("erase"):
                subprocess.run(fill, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            s, rc = timed(steps[name])
            out[name]["seconds"].append(s)
            out[name]["status"].append(rc)
            out[name]["digest"].add(digest(dev))
for k in steps:
    out[k]["digest"] = sorted(out[k]["digest"])
print(json.dumps(out))
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--tool", type=Path, default=TOOL)
    a = ap.parse_args()
    tool = a.tool.resolve()
    if not tool.exists():
        print(f"{tool} not built", file=sys.stderr)
        return 2
    size = CHIP_KIB * 1024
    with td.Machine() as m:
        r = m.scenario(["/usr/bin/python3", "/tmp/bench.py", str(tool), str(a.rounds)],
                       flash=td.nand_flash(nor=(CHIP_KIB, ERASE_KIB)),
                       files={"/tmp/bench.py": GUEST % {"size": size}}, timeout=3000)
    if r.status != 0:
        print(r.stderr.decode(errors="replace"), file=sys.stderr)
        return 1
    res = json.loads(r.stdout)
    ff = __import__("hashlib").md5(b"\xff" * size).hexdigest()
    ok = True
    print(f"{tool}: mtdram {CHIP_KIB // 1024} MiB, {ERASE_KIB} KiB erase blocks, {a.rounds} rounds (TCG guest)")
    for ours, theirs, want, target in (("flashcp ours", "flashcp mtd-utils", res["image"], 1.0),
                                       ("erase ours", "erase mtd-utils", ff, 1.1)):
        for k in (ours, theirs):
            if set(res[k]["status"]) != {0} or res[k]["digest"] != [want]:
                print(f"{k}: status {res[k]['status']}, contents {res[k]['digest']} (want {want})")
                ok = False
        mo = statistics.median(res[ours]["seconds"])
        mt = statistics.median(res[theirs]["seconds"])
        print(f"{ours:18s} median {mo:7.3f} s  runs {' '.join(f'{s:.3f}' for s in res[ours]['seconds'])}")
        print(f"{theirs:18s} median {mt:7.3f} s  runs {' '.join(f'{s:.3f}' for s in res[theirs]['seconds'])}")
        ratio = mo / mt
        print(f"  ours / theirs = {ratio:.3f} (target <= {target}: {'met' if ratio <= target else 'NOT MET'}); "
              f"contents {'identical' if ok else 'DIFFER'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
