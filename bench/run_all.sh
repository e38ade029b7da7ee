#!/bin/sh
# Every benchmark with its peer, in one command: builds a Release tree
# (build-bench, or BUILD_DIR) and prints each figure with its target.
#   1. the CRC kernels and the CRC pass over a cached file (crc32_bench)
#   2. `fwpack verify` of 1 GiB as a whole process against dd and an ISA-L
#      program
#   3. on the test device: the flash applets against mtd-utils, and every
#      update road of a 64 MiB package against mtd-utils with its memory, on
#      the x86 and (with build-device/update) the ARM device (skipped with
#      NO_DEVICE=1)
# Needs libbenchmark-dev and libisal-dev; the device benchmarks need what
# scripts/device prepare sets up.
set -eu

cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DUPDATE_BUILD_BENCHMARKS=ON -DUPDATE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target crc32_bench isal_crc_stream fwpack update -j "$(nproc)" >/dev/null

echo "== CRC kernels and CRC pass (bench/run_crc_bench.sh)"
BUILD_DIR=$build_dir bench/run_crc_bench.sh --benchmark_filter='crc64M|file256M' \
    | sed -n '/^Median throughput/,$p'
echo
echo "== fwpack verify as a process (bench/process_bench.py)"
python3 bench/process_bench.py --fwpack "$build_dir/fwpack" --isal "$build_dir/bench/isal_crc_stream" --size 1024
if [ "${NO_DEVICE:-0}" != 1 ]; then
    echo
    echo "== flash applets on the test device (tests/device/bench_flash.py)"
    UPDATE_BUILD_DIR=$build_dir python3 tests/device/bench_flash.py --rounds "${ROUNDS:-7}"
    echo
    echo "== update roads of a 64 MiB package on the test device (tests/device/bench_update.py)"
    UPDATE_BUILD_DIR=$build_dir python3 tests/device/bench_update.py
    if [ -x build-device/update ]; then
        echo
        echo "== the same on the ARM test device, the executable that ships (build-device/update)"
        UPDATE_BUILD_DIR=$build_dir python3 tests/device/bench_update.py --arch armhf
    fi
fi
