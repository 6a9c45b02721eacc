# Sourced by the test and demo commands: a throw-away Wine prefix with a
# persistent wineserver, on the user's display or a virtual one.
#   wine_session_start   sets WINEPREFIX, DISPLAY; starts Xvfb when needed
#   wine_session_stop    ends what wine_session_start started, removes the prefix
# Only processes started here are ended, by their own ids.

WINE64=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
# qemu-user runs Wine's 32-bit loader. It reserves the loader's whole
# address span and puts its 8 MiB guest stack right above it, which leaves
# ~20 MiB for every Linux-side library Wine maps (fontconfig, freetype, the
# locale archive): under a Chinese locale fontconfig then fails to load and
# every paint of a 32-bit program faults. A 1 MiB guest stack leaves room.
export QEMU_STACK_SIZE=${QEMU_STACK_SIZE:-1048576}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko prompts when the prefix is made; a crashing program ends
# at once instead of waiting in the debugger.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}

_ws_xvfb_pid=""
_ws_keeper_pid=""
_ws_prefix_owned=0

wine_session_start() {
    if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
        local n=${KESTROVA_XVFB_DISPLAY:-91}
        while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
        _ws_xvfb_pid=$!
        export DISPLAY=":$n"
        local i
        for i in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    fi
    if [ -z "${WINEPREFIX:-}" ]; then
        WINEPREFIX=$(mktemp -d /tmp/kestrova-wine.XXXXXX)
        export WINEPREFIX
        _ws_prefix_owned=1
    fi
    local t0=$SECONDS
    # A persistent server (started before anything else, or it is not the one
    # that stays) saves the start of the server and services per process; the
    # services are started here, detached from any pipe that ctest would
    # otherwise wait on.
    "$WINESERVER" -p </dev/null >/dev/null 2>&1 || true
    "$WINE64" wineboot --init </dev/null >/dev/null 2>&1 || true
    "$WINE64" cmd /c exit </dev/null >/dev/null 2>&1 || true
    # Wine ends its system processes (services, the desktop) a while after
    # the last ordinary program has gone, and the next program starts them
    # again, attached to its own output: a test would then wait for them to
    # linger and end. One ordinary program kept running for the session
    # (WINE_SESSION_KEEPER: a Windows program and its arguments) keeps them
    # up, started here, detached.
    if [ -n "${WINE_SESSION_KEEPER:-}" ]; then
        # shellcheck disable=SC2086
        setsid "$WINE64" $WINE_SESSION_KEEPER </dev/null >/dev/null 2>&1 &
        _ws_keeper_pid=$!
    fi
    setsid "$WINE64" explorer.exe /desktop </dev/null >/dev/null 2>&1 &
    sleep 1
    echo "[wine] prefix ready in $((SECONDS - t0))s on display $DISPLAY"
}

wine_session_stop() {
    if [ -n "$_ws_keeper_pid" ]; then kill "$_ws_keeper_pid" 2>/dev/null || true; fi
    [ -n "${WINEPREFIX:-}" ] && "$WINESERVER" -k >/dev/null 2>&1 || true
    if [ -n "$_ws_xvfb_pid" ]; then kill "$_ws_xvfb_pid" 2>/dev/null || true; wait "$_ws_xvfb_pid" 2>/dev/null || true; fi
    if [ "$_ws_prefix_owned" = 1 ] && [ -n "${WINEPREFIX:-}" ]; then
        "$WINESERVER" -w >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
    fi
}
