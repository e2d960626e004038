#!/bin/sh
# Checks the Dask script's program as it stands in the sources, and the
# script natjoin-sql writes for every fixture's input, with pyflakes: a
# syntax error, an undefined name or an unused import fails.
#   pycheck.sh NATJOIN_SQL SOURCE_DIR
set -eu
sql=$1 source=$2
command -v pyflakes3 >/dev/null || { echo "pyflakes3 is not installed (tools/setup.sh installs it)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
set -- "$source/src/sql/query.py"
for input in "$source"/tests/cases/*/input.txt; do
  case=$(basename "$(dirname "$input")")
  if "$sql" --engine dask "$input" "$work/$case" 2>/dev/null; then set -- "$@" "$work/$case/query.py"; fi
done
[ $# -gt 10 ] || { echo "too few scripts were written: $#"; exit 1; }
pyflakes3 "$@"
echo "$# scripts checked"
