# Sourced by the demo and the benchmark, after the build of ARCH (default
# x86_64): a Wine session and the local update service on PORT, both ended
# when the script exits.
#   service_session_start NAME   sets BUILD and ENVDIR (BUILD/NAME) and starts both
. "$ROOT/ci/wine-session.sh"
BUILD=$ROOT/build/${ARCH:-x86_64}
# Keeps Wine's system processes up between programs (see wine-session.sh).
export WINE_SESSION_KEEPER="$BUILD/tools/uiauto.exe wait-window KestrovaSessionKeeper 86400000"

_service_session_stop() {
    bash "$ROOT/tests/service-env.sh" stop "$ENVDIR" || true
    wine_session_stop
}

service_session_start() {
    ENVDIR=$BUILD/$1
    trap _service_session_stop EXIT
    wine_session_start
    wine_cjk_font
    bash "$ROOT/tests/service-env.sh" start "$ENVDIR" "$PORT" "$BUILD/tools" "$BUILD/app"
}
