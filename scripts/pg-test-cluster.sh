#!/usr/bin/env bash
# Starts or stops a throw-away PostgreSQL cluster on 127.0.0.1 for the tests.
#   scripts/pg-test-cluster.sh start   -> prints the environment to export (eval it)
#   scripts/pg-test-cluster.sh stop
# The cluster lives in a temporary folder owned by the postgres system user, listens only on
# 127.0.0.1 at $KESTREL_PG_PORT (default 54329) and asks for a password (scram-sha-256).
set -euo pipefail

port=${KESTREL_PG_PORT:-54329}
base=${KESTREL_PG_DIR:-/tmp/kestrel-pg-$port}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
user=kestrel_test
password=${KESTREL_PG_PASSWORD:-kestrel-test-password}
run_as_postgres() { runuser -u postgres -- "$@"; }

case "${1:-}" in
  start)
    [ -n "$bindir" ] || { echo "PostgreSQL server binaries not found" >&2; exit 1; }
    if [ -f "$base/data/postmaster.pid" ]; then
      run_as_postgres "$bindir/pg_ctl" -D "$base/data" -m fast stop >/dev/null 2>&1 || true
    fi
    rm -rf "$base"
    mkdir -p "$base"
    chown postgres:postgres "$base"
    pwfile="$base/pwfile"
    printf '%s\n' "$password" >"$pwfile"
    chown postgres:postgres "$pwfile"
    chmod 600 "$pwfile"
    run_as_postgres "$bindir/initdb" -D "$base/data" -U "$user" --pwfile="$pwfile" \
      --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$base/initdb.log" 2>&1
    rm -f "$pwfile"
    run_as_postgres "$bindir/pg_ctl" -D "$base/data" -l "$base/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$base -c fsync=off -c max_connections=50" \
      start >/dev/null
    PGPASSWORD="$password" "$bindir/psql" -h 127.0.0.1 -p "$port" -U "$user" -d postgres -qAt \
      -c "CREATE DATABASE kestrel_test" >/dev/null
    echo "export KESTREL_PG_HOST=127.0.0.1 KESTREL_PG_PORT=$port KESTREL_PG_USER=$user" \
         "KESTREL_PG_PASSWORD=$password KESTREL_PG_DATABASE=kestrel_test"
    ;;
  stop)
    if [ -n "$bindir" ] && [ -d "$base/data" ]; then
      run_as_postgres "$bindir/pg_ctl" -D "$base/data" -m fast stop >/dev/null 2>&1 || true
    fi
    rm -rf "$base"
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
