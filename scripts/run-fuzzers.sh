#!/usr/bin/env bash
# Runs every fuzz target in a build folder for a bounded time, from the committed seeds, as many
# at once as there are cores. Fails when one of them finds a crash.
set -euo pipefail
dir=$1; seconds=${2:-20}
root="$(cd "$(dirname "$0")/.." && pwd)"

one() {
  local bin=$1 name corpus seeds status=0
  name=$(basename "$bin")
  corpus=$(mktemp -d)
  seeds="$root/fuzz/seeds/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  # One block of lines per fuzzer, however they finish.
  out=$("$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1) || status=$?
  printf 'fuzz: %s for %ss\n%s\n' "$name" "$seconds" "$(tail -n 3 <<<"$out")"
  rm -rf "$corpus"
  return "$status"
}
export -f one
export root seconds

shopt -s nullglob
bins=()
for bin in "$dir"/fuzz/fuzz_*; do [ -x "$bin" ] && bins+=("$bin"); done
[ ${#bins[@]} -gt 0 ] || exit 0
printf '%s\0' "${bins[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c 'one "$1"' _
