#!/bin/sh
# Builds the signature benchmark in its own Release tree and runs it once:
# the CRC check and the signature check of one cached 64 MiB package,
# interleaved, with the medians and their ratio at the end.
set -eu

cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DUPDATE_BUILD_BENCHMARKS=ON -DUPDATE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target pack_sign_bench -j "$(nproc)" >/dev/null

exec "$build_dir/bench/pack_sign_bench" --benchmark_repetitions="${REPETITIONS:-5}" \
    --benchmark_enable_random_interleaving=true "$@"
