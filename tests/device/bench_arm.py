#!/usr/bin/python3
"""The executable that ships, on the ARM test device (a benchmark, not a
test): `-check` and the update of a 64 MiB package on board 0 (the relaunched
road, package on tmpfs), timed from /proc/uptime, with the peak resident
memory (VmHWM) of every update process sampled every 0.2 s.

    python3 tests/device/bench_arm.py [--tool build-device/update] [--arch armhf]
"""

import argparse
import os
import sys
from pathlib import Path

from support import REPO, fwpack_package
from testdevice import machine as td

MIB = 1024 * 1024
SIZES = {"uImage": 6 * MIB, "program": 56 * MIB, "activex": 2 * MIB}

GUEST = r'''
mkdir -p /tmp/pk /var/runtime/log
cp /mnt/share/Program.bin /tmp/pk/Program.bin
( while :; do for d in /proc/[0-9]*; do n=$(sed -n 's/^Name:\t//p' $d/status 2>/dev/null)
  case "$n" in update|memupdate|busybox)
    echo "${d#/proc/} $n $(sed -n 's/^VmHWM: *//p' $d/status 2>/dev/null)" >>/tmp/hwm ;; esac
  done; sleep 0.2; done ) &
s=$!
up() { cut -d' ' -f1 /proc/uptime; }
t0=$(up); "$TOOL" -local /tmp/pk all -check >/tmp/check.out 2>&1; c=$?; t1=$(up)
"$TOOL" -local /tmp/pk all -w >/tmp/update.out 2>&1; u=$?; t2=$(up)
kill $s
awk -v a=$t0 -v b=$t1 -v c=$t2 -v cs=$c -v us=$u \
  'BEGIN { printf "-check: status %d, %.2f s\nupdate: status %d, %.2f s\n", cs, b - a, us, c - b }'
awk 'NF >= 3 && $3 + 0 > m[$2] + 0 { m[$2] = $3 } END { for (k in m) printf "peak resident memory, %s: %.2f MiB\n", k, m[k] / 1024 }' /tmp/hwm
'''


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", type=Path, default=REPO / "build-device" / "update")
    ap.add_argument("--arch", default="armhf")
    a = ap.parse_args()
    tool = a.tool.resolve()
    with td.Machine(arch=a.arch) as m:
        share = m.new_share()
        images = {}
        for kind, size in SIZES.items():
            images[kind] = share / f"{kind}.img"
            images[kind].write_bytes(os.urandom(size))
        fwpack_package(share, images, tool=tool, pub="R0116P02", compat=td.DEFAULT_BOARD_TYPE, inner="BENCH",
                       extra=["--any-tool"])
        r = m.scenario(["sh", "-c", GUEST], share=share, env={"TOOL": str(tool)},
                       version="PUB:R0116P00\nINN:OLD\n", timeout=1800)
    print(f"{tool}: {tool.stat().st_size} bytes, 64 MiB package, board 0 ({a.arch} test device, TCG)")
    print(r.text, end="")
    return r.status


if __name__ == "__main__":
    sys.exit(main())
