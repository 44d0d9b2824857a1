#!/usr/bin/env bash
# Runs every benchmark of a Release build and prints the comparison table (build/bench/results.tsv).
set -euo pipefail
build=${1:-build/release}
out_dir=build/bench
mkdir -p "$out_dir"
export DC_BENCH_OUT=$PWD/$out_dir/results.tsv
printf 'figure\tunit\tours\tpeer\tpeer_value\tratio\n' > "$DC_BENCH_OUT"
for exe in "$build"/bench/*_bench; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")" >&2
  "$exe"
done
echo
column -t -s $'\t' "$DC_BENCH_OUT"
