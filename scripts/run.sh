#!/usr/bin/env bash
# The main job. Until the host and client roles exist, it builds everything and runs the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${VZ_SKIP_INSTALL:-0}" = 1 ] || bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVUZORUD_DEV=ON
cmake --build build -j "$(nproc)"
shopt -s nullglob
for b in build/bench/bench_*; do [ -x "$b" ] && "$b"; done
