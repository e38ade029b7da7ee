#!/bin/sh
# Builds the CRC benchmark in its own Release tree and runs it once; the
# benchmark prints the throughput of every path and the ratios at the end.
# Repetitions of the benchmarks are interleaved so that a busy machine slows
# every subject alike. Extra arguments go to the benchmark (for example
# --benchmark_filter=crc64M).
set -eu

cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DUPDATE_BUILD_BENCHMARKS=ON -DUPDATE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target crc32_bench -j "$(nproc)" >/dev/null

exec "$build_dir/bench/crc32_bench" --benchmark_repetitions="${REPETITIONS:-5}" \
    --benchmark_enable_random_interleaving=true "$@"
