#!/usr/bin/env bash
# Installs what is missing, from Debian's packages (with apt-get, as root or
# through sudo), for what its arguments name:
#
#   build      building natjoin and natjoin-sql: g++, cmake, ninja
#   sqlite     running natjoin-sql's scripts with sqlite3
#   duckdb     ... with DuckDB, through its Node.js client (tools/duckdb)
#   postgres   ... with PostgreSQL: its server and psql
#   dask       ... with Dask: python3-dask and python3-distributed (and
#              pyflakes3, which checks its script)
#   package    checking the Debian package: lintian
#   tests      every test: all of the above, GoogleTest, valgrind, groff,
#              clang and clang-format
#
# With no argument, it installs what `tests` names. Run again, it installs
# nothing more.
set -euo pipefail
cd "$(dirname "$0")/.."

want=("$@")
((${#want[@]})) || want=(tests)

need=()
duckdb=false
# Adds the packages that `group` needs and this machine lacks.
add() {
  case "$1" in
  build)
    command -v g++ >/dev/null || need+=(g++)
    command -v cmake >/dev/null || need+=(cmake)
    command -v ninja >/dev/null || need+=(ninja-build)
    ;;
  sqlite)
    command -v sqlite3 >/dev/null || need+=(sqlite3)
    ;;
  duckdb)
    command -v node >/dev/null || need+=(nodejs)
    command -v npm >/dev/null || need+=(npm)
    duckdb=true
    ;;
  postgres)
    command -v psql >/dev/null || need+=(postgresql-client)
    ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || need+=(postgresql)
    ;;
  dask)
    # Debian's Python, whatever python3 comes first on PATH.
    /usr/bin/python3 -c 'import dask.dataframe, distributed' >/dev/null 2>&1 ||
      need+=(python3-dask python3-distributed)
    command -v pyflakes3 >/dev/null || need+=(pyflakes3)
    ;;
  package)
    command -v lintian >/dev/null || need+=(lintian)
    ;;
  tests)
    for group in build sqlite duckdb postgres dask package; do add "$group"; done
    command -v groff >/dev/null || need+=(groff-base)
    command -v valgrind >/dev/null || need+=(valgrind)
    command -v clang++ >/dev/null || need+=(clang)
    command -v clang-format >/dev/null || need+=(clang-format)
    [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
    ;;
  *)
    echo "setup.sh: unknown: $1 (build, sqlite, duckdb, postgres, dask, package or tests)" >&2
    exit 2
    ;;
  esac
}
for group in "${want[@]}"; do add "$group"; done

if ((${#need[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y "${need[@]}"
fi

# DuckDB's Node.js client, at the versions the lock file pins.
if $duckdb && [ ! -d tools/duckdb/node_modules/@duckdb/node-api ]; then
  npm ci --prefix tools/duckdb --no-audit --no-fund
fi
