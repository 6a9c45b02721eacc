#!/usr/bin/env bash
# Test environment around the local update service, for CTest fixtures.
#   service-env.sh start ROOT PORT TOOLS_DIR [INI_DIR...]
#   service-env.sh serve ROOT PORT
#   service-env.sh stop  ROOT
#   service-env.sh fixture-start|fixture-stop ROOT ...: start or stop for the
#       CTest fixture; nothing when the tests run in lanes (KESTROVA_LANES_DIR),
#       each of which has its own service already
# start: test certificates in ROOT/certs, the test CA trusted by the current
# Wine prefix (its Windows root store, so the product's own verification is
# what accepts the server), autoupdate.ini written into every INI_DIR with
# the test credentials, and the service on 127.0.0.1:PORT with its state in
# ROOT/state and packages in ROOT/files. serve starts that service again
# after a test has lent its port to another one (the staging service). stop
# ends the services by their pids.
set -euo pipefail
cmd=$1 root=$2
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/.." && pwd)
WINE64=/usr/lib/wine/wine64
export WINEDEBUG=${WINEDEBUG:--all}
APPKEY=test-appkey-01
SECRET=test-secret-01

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# listen NAME PORT STATE_DIR: one update service with ROOT/certs/NAME.pem,
# detached from CTest's pipes (or CTest would wait for it).
listen() {
    local name=$1 port=$2 state=$3 cert=$1
    [ "$name" = service ] && cert=server
    mkdir -p "$state"
    if [ -f "$root/$name.pid" ] && kill -0 "$(cat "$root/$name.pid")" 2>/dev/null; then
        kill "$(cat "$root/$name.pid")"; sleep 0.3
    fi
    rm -f "$root/$name.port"
    setsid python3 "$SRC/tools/update_service.py" serve --port "$port" \
        --cert "$root/certs/$cert.pem" --key "$root/certs/$cert.key" \
        --state-dir "$state" --files-dir "$root/files" --appkey "$APPKEY" --secret "$SECRET" \
        --pidfile "$root/$name.pid" --port-file "$root/$name.port" \
        </dev/null >"$root/$name.log" 2>&1 &
}

# await NAME...: until each service has written its port file.
await() {
    local f
    for f in "$@"; do
        for _ in $(seq 1 100); do [ -s "$root/$f.port" ] && break; sleep 0.1; done
        [ -s "$root/$f.port" ] || { cat "$root/$f.log" >&2; exit 1; }
    done
}

case "$cmd" in
fixture-start|fixture-stop)
    [ -n "${KESTROVA_LANES_DIR:-}" ] && exit 0
    shift
    exec bash "$0" "${cmd#fixture-}" "$@"
    ;;
start)
    port=$3 tools=$4; shift 4
    mkdir -p "$root/state" "$root/files"
    bash "$SRC/tools/make_test_certs.sh" "$root/certs" >/dev/null
    "$WINE64" "$tools/trustca.exe" "$(winpath "$root/certs/ca.der")" </dev/null >/dev/null
    for dir in "$@"; do
        "$WINE64" "$tools/settingswriter.exe" --appkey "$APPKEY" --secret "$SECRET" \
            --out "$(winpath "$dir/autoupdate.ini")" </dev/null >/dev/null
    done
    rm -f "$root/state/requests.log" "$root/state/scenario.json"
    listen service "$port" "$root/state"
    # Two more listeners for the TLS failure tests: a certificate of our CA
    # for another host name (PORT+1), and a self-signed one (PORT+2).
    listen wrong $((port + 1)) "$root/wrong"
    listen untrusted $((port + 2)) "$root/untrusted"
    await service wrong untrusted
    echo "service on port $(cat "$root/service.port")"
    ;;
serve)
    listen service "$3" "$root/state"
    await service
    ;;
stop)
    for f in service wrong untrusted; do
        if [ -f "$root/$f.pid" ]; then kill "$(cat "$root/$f.pid")" 2>/dev/null || true; rm -f "$root/$f.pid"; fi
    done
    ;;
*) echo "usage: $0 start|serve|stop|fixture-start|fixture-stop ROOT ..." >&2; exit 2 ;;
esac
