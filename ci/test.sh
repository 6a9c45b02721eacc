#!/usr/bin/env bash
# The test command: prepares the host, builds the libraries (cached) and both
# targets, then runs every test on the 64-bit twin and the single-threaded
# tests on the 32-bit build, all under Wine in a throw-away prefix.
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
echo "[test] x86_64: all tests"
ctest --test-dir "$ROOT/build/x86_64" --output-on-failure -j1 || rc=1
if [ -e /proc/sys/fs/binfmt_misc/kestrova-i386 ] || grep -qs qemu-i386 /proc/sys/fs/binfmt_misc/*; then
    echo "[test] i686: single-threaded tests through qemu"
    ctest --test-dir "$ROOT/build/i686" -L single_threaded --output-on-failure -j1 || rc=1
else
    echo "[test] i686: no qemu-i386 binfmt entry; only the static checks run"
    ctest --test-dir "$ROOT/build/i686" -L static_check --output-on-failure || rc=1
fi
echo "[test] finished in $((SECONDS - T0))s: $([ $rc = 0 ] && echo PASSED || echo FAILED)"
exit $rc
