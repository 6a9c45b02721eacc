#!/usr/bin/env bash
# Benchmark (not a test): autoupdate.exe's update runs against their
# ceilings (the host's curl, curl.exe under Wine) and the reference
# curl.exe + miniunz.exe built from the same sources, over loopback HTTPS in
# one Wine prefix; N packages of S MiB plus one with an 8 MiB nested archive;
# an upgrade of a client of real binaries by its delta against the whole
# package. Prints figures only (see ci/bench.py for each of them).
#   bash ci/bench.sh [N] [S_MIB] [ROUNDS]      (defaults 4 8 3)
# KESTROVA_BENCH_NO_BUILD=1 measures build/x86_64 as it is (built before with
# the same -DKESTROVA_API_BASE_URL) instead of building it first.
set -euo pipefail
# --help (-h): this text, nothing done.
for arg in "$@"; do
    case "$arg" in -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
done
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PORT=${KESTROVA_TEST_PORT:-47443}
bash "$ROOT/ci/setup-host.sh" >/dev/null
if [ -z "${KESTROVA_BENCH_NO_BUILD:-}" ]; then
    KESTROVA_ARCHS=x86_64 bash "$ROOT/ci/build.sh" -DKESTROVA_API_BASE_URL=https://localhost:$PORT >/dev/null
fi
PREFIX=$(bash "$ROOT/ci/build-deps.sh" x86_64 | tail -1)

. "$ROOT/ci/service-session.sh"
service_session_start benchenv >/dev/null
python3 "$ROOT/ci/bench.py" "$BUILD" "$ENVDIR" "$PREFIX" "$@"
