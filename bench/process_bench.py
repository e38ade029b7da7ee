#!/usr/bin/python3
"""Whole-process times of `fwpack verify` against its peers, in one run:

  dd      dd if=PKG of=/dev/null bs=256K   (reading the file, nothing else)
  isal    bench/isal_crc_stream PKG        (the payload through ISA-L's
                                            crc32_ieee, one 256 KiB buffer)
  fwpack  fwpack verify PKG                (table, members, payload CRC; the
                                            pass maps or reads as it measured)
  fwpack-map, fwpack-read                  (the same with the pass fixed:
                                            FWPACK_FILE_PASS=map or read)
  fwpack-1                                 (the same in one thread:
                                            FWPACK_CRC_THREADS=1)

on a package of 256 MiB (--size MiB) whose pages are in the cache. The three commands run
in a new random order in every round, so that a busy machine slows them
alike; the figures are medians over the rounds.

    python3 bench/process_bench.py --fwpack build/fwpack --isal PATH [--rounds N] [--size MIB]

Exit status 1 when a command fails or the CRCs differ."""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 256 << 20


def timed(argv, env=None):
    t0 = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    return time.perf_counter() - t0, r


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fwpack", required=True)
    ap.add_argument("--isal", required=True)
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--size", type=int, default=SIZE >> 20, help="package size in MiB")
    a = ap.parse_args()
    size = a.size << 20
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as tmp:
        img, pkg = os.path.join(tmp, "program.img"), os.path.join(tmp, "Program.bin")
        with open(img, "wb") as f:
            for _ in range(size // (1 << 20)):
                f.write(os.urandom(1 << 20))
        subprocess.run([a.fwpack, "create", "-o", pkg, "--board", "0", "--pub", "R0116P01",
                        "--image", f"program={img}"], check=True, stdout=subprocess.DEVNULL)
        os.unlink(img)
        info = subprocess.run([a.fwpack, "info", pkg], check=True, capture_output=True, text=True).stdout
        want = next(l for l in info.splitlines() if "crcSum:" in l).split("=")[1].split()[0]
        steps = {
            "dd": ["dd", f"if={pkg}", "of=/dev/null", "bs=256K"],
            "isal": [a.isal, pkg],
            "fwpack": [a.fwpack, "verify", pkg],
            "fwpack-map": [a.fwpack, "verify", pkg],
            "fwpack-read": [a.fwpack, "verify", pkg],
            "fwpack-1": [a.fwpack, "verify", pkg],
        }
        envs = {"fwpack-map": {**os.environ, "FWPACK_FILE_PASS": "map"},
                "fwpack-read": {**os.environ, "FWPACK_FILE_PASS": "read"},
                "fwpack-1": {**os.environ, "FWPACK_CRC_THREADS": "1"}}
        for name, argv in steps.items():  # the page cache holds the file from here on
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=envs.get(name))
        times = {k: [] for k in steps}
        ok = True
        for _ in range(a.rounds):
            for name in random.sample(list(steps), len(steps)):
                s, r = timed(steps[name], envs.get(name))
                times[name].append(s)
                if r.returncode != 0 or (name == "isal" and r.stdout.decode().strip() != want):
                    print(f"{name}: status {r.returncode}, output {r.stdout[:80]!r} (crcSum {want})")
                    ok = False
    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"{a.size} MiB package in the page cache, {a.rounds} rounds, payload CRC {want}")
    for k, v in times.items():
        print(f"  {k:11s} median {med[k] * 1e3:7.1f} ms   min {min(v) * 1e3:7.1f} ms")
    for peer, target in (("dd", 1.3), ("isal", 1.0)):
        ratio = med["fwpack"] / med[peer]
        print(f"  fwpack verify / {peer:5s} {ratio:5.2f}   target <= {target}   "
              f"{'met' if ratio <= target else 'NOT MET'}")
    for mode in ("map", "read"):
        print(f"  fwpack verify, pass fixed to {mode:4s} / isal {med['fwpack-' + mode] / med['isal']:5.2f}")
    print(f"  fwpack verify in one thread / isal {med['fwpack-1'] / med['isal']:5.2f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
