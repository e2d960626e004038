#!/usr/bin/env bash
# Builds the fuzz target and runs it for SECONDS (default 60) on a corpus
# seeded from the end-to-end fixtures and from every input it found a fault
# with before (fuzz/regressions); fails on any finding.
#   fuzz/run.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
corpus=$root/fuzz/corpus
mkdir -p "$corpus"
for f in "$root"/tests/cases/*/input.txt; do cp "$f" "$corpus/$(basename "$(dirname "$f")")"; done
cp "$root"/fuzz/regressions/* "$corpus/"
cd "$root/build/fuzz"
./fuzz/natjoin_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -close_fd_mask=3 -print_final_stats=1 "$corpus"
