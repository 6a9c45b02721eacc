#!/usr/bin/env bash
# Benchmark (not a test): autoupdate.exe's download and installation of N
# packages of S MiB against curl.exe + miniunz.exe built from the same
# sources, over loopback HTTPS in one Wine prefix. Prints figures only.
#   bash ci/bench.sh [N] [S_MIB] [ROUNDS]      (defaults 4 8 3)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PORT=${KESTROVA_TEST_PORT:-47443}
bash "$ROOT/ci/setup-host.sh" >/dev/null
KESTROVA_ARCHS=x86_64 bash "$ROOT/ci/build.sh" -DKESTROVA_API_BASE_URL=https://localhost:$PORT >/dev/null
PREFIX=$(bash "$ROOT/ci/build-deps.sh" x86_64 | tail -1)

. "$ROOT/ci/service-session.sh"
service_session_start benchenv >/dev/null
python3 "$ROOT/ci/bench.py" "$BUILD" "$ENVDIR" "$PREFIX" "$@"
