#!/usr/bin/env bash
# Installs what building natjoin and running every test need, where it is
# missing: Debian packages (with apt-get, as root or through sudo), among
# them PostgreSQL's server, which the tests start on their own, and DuckDB's
# Node.js client for the tests of natjoin-sql's DuckDB scripts.
# Running it again installs nothing more.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v groff >/dev/null || need+=(groff-base)
command -v valgrind >/dev/null || need+=(valgrind)
command -v clang++ >/dev/null || need+=(clang)
command -v clang-format >/dev/null || need+=(clang-format)
command -v sqlite3 >/dev/null || need+=(sqlite3)
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
command -v psql >/dev/null || need+=(postgresql-client)
ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || need+=(postgresql)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
if ((${#need[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y "${need[@]}"
fi

# DuckDB's Node.js client, at the versions the lock file pins.
[ -d tools/duckdb/node_modules/@duckdb/node-api ] || npm ci --prefix tools/duckdb --no-audit --no-fund
