#!/usr/bin/env bash
# The main job: one update run of autoupdate.exe under Wine.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
bash "$ROOT/ci/setup-host.sh"
KESTROVA_ARCHS=x86_64 bash "$ROOT/ci/build.sh" "$@"

. "$ROOT/ci/wine-session.sh"
trap wine_session_stop EXIT
wine_session_start

exe="$ROOT/build/x86_64/app/autoupdate.exe"
echo "[demo] starting $exe"
set +e
"$WINE64" "$exe" </dev/null
rc=$?
set -e
echo "[demo] autoupdate.exe ended with exit code $rc"
exit $rc
