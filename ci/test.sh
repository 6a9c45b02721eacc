#!/usr/bin/env bash
# The test command: prepares the host, builds the libraries (cached) and both
# targets, then runs every test on the shipped 32-bit build and on its 64-bit
# twin, all under Wine in one throw-away prefix.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
T0=$SECONDS
bash "$ROOT/ci/setup-host.sh"
# The test build talks to the local update service the tests start.
bash "$ROOT/ci/build.sh" -DKESTROVA_API_BASE_URL=https://localhost:${KESTROVA_TEST_PORT:-47443} "$@"

. "$ROOT/ci/wine-session.sh"
# Waits for a window class that never appears: an ordinary program for the
# whole session (see wine-session.sh).
export WINE_SESSION_KEEPER="$ROOT/build/x86_64/tools/uiauto.exe wait-window KestrovaSessionKeeper 86400000"
trap wine_session_stop EXIT
wine_session_start

rc=0
for arch in ${KESTROVA_ARCHS:-i686 x86_64}; do
    t=$SECONDS
    echo "[test] $arch: all tests"
    ctest --test-dir "$ROOT/build/$arch" --output-on-failure -j1 || rc=1
    echo "[test] $arch: $((SECONDS - t))s"
done
echo "[test] finished in $((SECONDS - T0))s: $([ $rc = 0 ] && echo PASSED || echo FAILED)"
exit $rc
