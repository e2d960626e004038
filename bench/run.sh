#!/usr/bin/env bash
# Times natjoin against the engines a user would pick for the same join,
# DuckDB and Polars (all their threads, through Node.js) and sqlite3, on every
# workload, on the same data in one run, and checks that every one gives the
# same rows; then natjoin alone on the two-table join at four sizes. Prints
# the tables and draws them into an SVG chart. DuckDB's and Polars' Node.js
# packages are installed into bench/peers when missing (npm ci); their time
# includes Node.js's start-up, which the tiny workload shows alone.
#
#   bench/run.sh [WORKLOAD...]      (default: all six)
#
# Environment: NATJOIN (the binary; default build/release/natjoin), WORK (where
# the generated data lives; default /tmp/natjoin-bench), SCALE (row-count
# factor; default 1), RUNS (timed runs of natjoin, cp and cat; default 10),
# SQLRUNS (timed runs of sqlite3; default 3), PEERRUNS (timed runs of DuckDB
# and Polars; default 5), GROWTH (the sizes of the
# two-table join; default "0.25 0.5 1 2"), CHART (the SVG file; default
# WORK/speed.svg).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
natjoin=${NATJOIN:-$here/../build/release/natjoin}
work=${WORK:-/tmp/natjoin-bench}
scale=${SCALE:-1}
runs=${RUNS:-10}
sqlruns=${SQLRUNS:-3}
peerruns=${PEERRUNS:-5}
workloads=("$@")
[ ${#workloads[@]} -gt 0 ] || workloads=(join2 chain3 product duplicates wide tiny)

growth=${GROWTH:-0.25 0.5 1 2}
chart=${CHART:-$work/speed.svg}

for tool in hyperfine sqlite3 python3 /usr/bin/time gnuplot node npm; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install -y hyperfine sqlite3 python3 time gnuplot-nox nodejs npm)" >&2; exit 1; }
done
[ -x "$natjoin" ] || { echo "missing: $natjoin (cmake --workflow --preset release)" >&2; exit 1; }
[ -d "$here/peers/node_modules/nodejs-polars" ] || npm ci --prefix "$here/peers" --no-audit --no-fund >&2
peers=$here/peers

for w in "${workloads[@]}"; do
  d=$work/$w
  [ -f "$d/query.sql" ] || python3 "$here/generate.py" "$w" "$scale" 1 "$d"
  echo "== $w" >&2
  # Every tool writes a new file, as truncating one that holds data costs the
  # file system more than writing a fresh one; and what earlier runs wrote
  # reaches the disk before each timed run, so that no run pays for another's
  # write-back.
  hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$d/fast.json" \
    -n natjoin --prepare "cp $d/input.txt $d/run.txt && rm -f $d/out.txt && sync" "$natjoin $d/run.txt $d/out.txt" \
    -n cp --prepare "rm -f $d/copy.txt && sync" "cp $d/input.txt $d/copy.txt" \
    -n cat --prepare "sync" "cat $d/input.txt" >&2
  tables=$(sed -n '1s/^[^(]*(\(.*\))$/\1/p' "$d/input.txt" | tr ',' ' ')
  hyperfine --style basic --warmup 1 --runs "$peerruns" --export-json "$d/peers.json" \
    -n duckdb --prepare "rm -f $d/result-duckdb.csv && sync" "node $peers/duckdb.mjs $d $tables" \
    -n polars --prepare "rm -f $d/result-polars.csv && sync" "node $peers/polars.mjs $d $tables" >&2
  hyperfine --style basic --warmup 1 --runs "$sqlruns" --export-json "$d/sql.json" \
    -n sqlite3 --prepare "rm -f $d/result.csv && sync" "cd $d && sqlite3 :memory: < query.sql" >&2
  cp "$d/input.txt" "$d/run.txt" && rm -f "$d/out.txt"
  /usr/bin/time -f %M -o "$d/natjoin.kb" "$natjoin" "$d/run.txt" "$d/out.txt"
  (cd "$d" && /usr/bin/time -f %M -o sqlite.kb sqlite3 :memory: < query.sql)
  /usr/bin/time -f %M -o "$d/duckdb.kb" node "$peers/duckdb.mjs" "$d" $tables
  /usr/bin/time -f %M -o "$d/polars.kb" node "$peers/polars.mjs" "$d" $tables
  # Every engine's rows must agree with natjoin's, as a set (their order is
  # their own).
  rows=$(awk 'f{print} /^result\(/{f=1}' "$d/out.txt" | sed '/^$/d' | sort | md5sum)
  agree=same
  for result in result.csv result-duckdb.csv result-polars.csv; do
    [ "$(sed 's/\r$//' "$d/$result" | sort | md5sum)" = "$rows" ] || agree="DIFFERENT ($result)"
  done
  echo "$agree" > "$d/agree"
done

# Growth: the two-table join at several sizes, natjoin alone.
for g in $growth; do
  d=$work/growth-$g
  [ -f "$d/input.txt" ] || python3 "$here/generate.py" join2 "$g" 1 "$d"
  echo "== join2 at SCALE=$g" >&2
  hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$d/fast.json" \
    -n natjoin --prepare "cp $d/input.txt $d/run.txt && rm -f $d/out.txt && sync" "$natjoin $d/run.txt $d/out.txt" >&2
  cp "$d/input.txt" "$d/run.txt" && rm -f "$d/out.txt"
  /usr/bin/time -f %M -o "$d/natjoin.kb" "$natjoin" "$d/run.txt" "$d/out.txt"
done

python3 "$here/summary.py" "$work" "${workloads[@]}" -- $growth
gnuplot -e "work='$work'; out='$chart'" "$here/chart.gp"
echo "chart: $chart" >&2
