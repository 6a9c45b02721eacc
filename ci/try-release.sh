#!/usr/bin/env bash
# Tries a release made by tools/kestrova-release on this machine, before it
# is published:
#   bash ci/try-release.sh RELEASE_DIR [--from CURRENT_RELEASE_DIR] [--settings autoupdate.ini]
# Builds the 64-bit twin of autoupdate.exe asking https://localhost:PORT into
# build/staging (PORT: KESTROVA_STAGE_PORT, default 47490), starts the staging
# service with a test certificate trusted only inside a throw-away Wine
# prefix, and runs the updater on an empty per-user folder: the current
# release first when --from names it, then the new one (the question
# answered OK), then once more to see that nothing is downloaded again.
# --settings uses your autoupdate.ini instead of a test one (the staging
# service then checks queries against its credentials). Reports what a user
# would see; screenshots and the service's log in out/try-release.
# Expects the host prepared (ci/setup-host.sh).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PORT=${KESTROVA_STAGE_PORT:-47490}
usage() { sed -n '2,4p' "$0" | sed 's/^# \{0,3\}//' >&2; exit 2; }

[ $# -ge 1 ] || usage
release=$(realpath "$1"); shift
current="" settings=""
while [ $# -gt 0 ]; do
    case "$1" in
    --from) current=$(realpath "$2"); shift 2 ;;
    --settings) settings=$(realpath "$2"); shift 2 ;;
    *) usage ;;
    esac
done
for dir in "$release" ${current:+"$current"}; do
    [ -f "$dir/release.json" ] || { echo "try-release: $dir is not a folder made by tools/kestrova-release" >&2; exit 2; }
done

KESTROVA_BUILD_ROOT="$ROOT/build/staging" KESTROVA_ARCHS=x86_64 bash "$ROOT/ci/build.sh" \
    -DKESTROVA_API_BASE_URL=https://localhost:$PORT -DKESTROVA_BUILD_TESTS=OFF
BUILD=$ROOT/build/staging/x86_64

. "$ROOT/ci/wine-session.sh"
# Keeps Wine's system processes up between programs (see wine-session.sh).
export WINE_SESSION_KEEPER="$BUILD/tools/uiauto.exe wait-window KestrovaSessionKeeper 86400000"
trap wine_session_stop EXIT
wine_session_start

ENVDIR=$BUILD/stage-env
mkdir -p "$ENVDIR"
bash "$ROOT/tools/make_test_certs.sh" "$ENVDIR/certs" >/dev/null
"$WINE64" "$BUILD/tools/trustca.exe" "$(printf 'Z:%s' "$ENVDIR/certs/ca.der" | tr / '\\')" </dev/null >/dev/null
echo "$PORT" >"$ENVDIR/service.port"
if [ -n "$settings" ]; then
    cp "$settings" "$BUILD/app/autoupdate.ini"
    python3 "$ROOT/tools/kestrova-settings" verify "$BUILD/app/autoupdate.ini"
else
    printf 'appkey=staging-appkey\nsecret=staging-secret\n' |
        python3 "$ROOT/tools/kestrova-settings" write --from - --out "$BUILD/app/autoupdate.ini"
fi
python3 "$ROOT/ci/try_release.py" "$BUILD" "$ENVDIR" "$release" ${current:+--from "$current"} \
    --out "$ROOT/out/try-release"
