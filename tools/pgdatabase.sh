#!/usr/bin/env bash
# Makes Debian's PostgreSQL server ready for natjoin-sql's scripts, as root
# or through sudo: starts it when it is down, and makes a role for the user
# who runs this and a database of that user's, named by the first argument
# (natjoin by default), where they are missing. Then, as that user:
#   psql -X -q -d natjoin -f query.sql
set -euo pipefail
database="${1:-natjoin}"
user="$(id -un)"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# A command as the server's own user.
aspostgres() { "${sudo[@]}" runuser -u postgres -- "$@"; }

if ! pg_lsclusters -h | grep -q ' online'; then
  "${sudo[@]}" service postgresql start
fi
if [ -z "$(aspostgres psql -X -tAc "SELECT 1 FROM pg_roles WHERE rolname = '$user'")" ]; then
  aspostgres createuser "$user"
fi
if [ -z "$(aspostgres psql -X -tAc "SELECT 1 FROM pg_database WHERE datname = '$database'")" ]; then
  aspostgres createdb -O "$user" "$database"
fi
echo "pgdatabase.sh: psql -d $database reaches the server as $user"
