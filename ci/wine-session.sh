# Sourced by the test and demo commands: a throw-away Wine prefix with a
# persistent wineserver, on the user's display or a virtual one.
#   wine_session_start   sets WINEPREFIX, DISPLAY; starts Xvfb when needed
#                        (KESTROVA_WINE_TEMPLATE: a booted prefix to clone).
#                        Without a WINEPREFIX of the caller's, the session
#                        makes a folder of its own, $TMPDIR/kestrova-wine.XXXXXX
#                        (TMPDIR default /tmp), with the prefix and the
#                        session's TMPDIR in it: what Wine keeps outside the
#                        prefix (its server's socket folder, wine-XXXXXX) and
#                        the temporary files of every program the session
#                        runs stay in that folder
#   wine_session_stop    ends what wine_session_start started, removes the
#                        session's folder and puts TMPDIR back
#   wine_display_new             one more virtual display, in WS_DISPLAY: a
#                                prefix of its own each, since a test that
#                                reads the screen must not see another's box
#   wine_prefix_template DIR     a booted prefix, its server ended, to clone
#   wine_prefix_up DIR [NETNS [TEMPLATE]]  one more prefix, ready like the
#                                session's (a clone of TEMPLATE when given;
#                                its programs run in network namespace NETNS)
#   wine_prefix_down DIR [NETNS] ends that prefix's server and removes it
#   wine_cjk_font                the session's prefix draws Chinese text with
#                                the host's CJK font (fonts-wqy-microhei):
#                                screenshots show glyphs, not boxes
#   wine_hide_host_roots         shows Wine no root certificates of the host
#                                (in a mount namespace of the caller's own)
# Only processes started here are ended, by their own ids.

# Run rather than sourced: this text (--help), nothing else.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    sed -n '1,/^# Only processes/s/^# \{0,1\}//p' "$0"
    case "${1:-}" in -h|--help) exit 0 ;; *) echo "source it: . ci/wine-session.sh" >&2; exit 2 ;; esac
fi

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
_ws_xvfb_pids=()
_ws_prefix_owned=0
_ws_dir=""
_ws_tmpdir=""
_ws_tmpdir_set=""

wine_display_start() {
    if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
        local n=${KESTROVA_XVFB_DISPLAY:-91}
        while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
        _ws_xvfb_pid=$!
        export DISPLAY=":$n"
        local i
        for i in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    fi
}

wine_display_new() {
    local n=${KESTROVA_XVFB_DISPLAY:-91} i
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    _ws_xvfb_pids+=("$!")
    for i in $(seq 1 50); do DISPLAY=":$n" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    WS_DISPLAY=":$n"
}

# _in_ns NETNS cmd...: runs cmd in the namespace (or here when NETNS is empty).
_in_ns() {
    local ns=$1; shift
    if [ -n "$ns" ]; then ip netns exec "$ns" "$@"; else "$@"; fi
}

# _prefix_boot DIR NETNS: server, prefix, services, keeper, desktop.
_prefix_boot() {
    local dir=$1 ns=$2
    WINEPREFIX=$dir _in_ns "$ns" "$WINESERVER" -p </dev/null >/dev/null 2>&1 || true
    WINEPREFIX=$dir _in_ns "$ns" "$WINE64" wineboot --init </dev/null >/dev/null 2>&1 || true
    WINEPREFIX=$dir _in_ns "$ns" "$WINE64" cmd /c exit </dev/null >/dev/null 2>&1 || true
    # Wine ends its system processes (services, the desktop) a while after
    # the last ordinary program has gone, and the next program starts them
    # again, attached to its own output: a test would then wait for them to
    # linger and end. One ordinary program kept running for the session
    # (WINE_SESSION_KEEPER: a Windows program and its arguments) keeps them
    # up, started here, detached.
    if [ -n "${WINE_SESSION_KEEPER:-}" ]; then
        # shellcheck disable=SC2086
        WINEPREFIX=$dir setsid bash -c 'exec "$@"' _ $( [ -n "$ns" ] && echo ip netns exec "$ns" ) \
            "$WINE64" $WINE_SESSION_KEEPER </dev/null >/dev/null 2>&1 &
        _ws_keepers+=("$!")
    fi
    WINEPREFIX=$dir setsid bash -c 'exec "$@"' _ $( [ -n "$ns" ] && echo ip netns exec "$ns" ) \
        "$WINE64" explorer.exe /desktop </dev/null >/dev/null 2>&1 &
}

_ws_keepers=()

wine_prefix_template() {
    local dir=$1
    mkdir -p "$dir"
    WINEPREFIX=$dir "$WINE64" wineboot --init </dev/null >/dev/null 2>&1 || true
    # The server writes the registry out when it ends.
    WINEPREFIX=$dir "$WINESERVER" -w >/dev/null 2>&1 || true
}

# A clone shares the template's program images (DLLs, EXEs, fonts, code
# page tables: 95 % of its 1.3 GB, never written) by hard links; everything
# else, the registry and INI files first, is a copy of its own, since Wine
# rewrites those files in place. Booting a prefix takes half a minute (the
# 32-bit half runs through qemu); a clone, a second. On another file system
# than the template's, the clone is a whole copy.
_prefix_clone() {
    local src=$1 dst=$2
    rm -rf "$dst"
    mkdir -p "$(dirname "$dst")"
    cp -al "$src" "$dst" 2>/dev/null || { rm -rf "$dst"; cp -a "$src" "$dst"; }
    ( cd "$src" && find . -type f ! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.drv' \
        -o -iname '*.sys' -o -iname '*.ocx' -o -iname '*.cpl' -o -iname '*.acm' -o -iname '*.ax' \
        -o -iname '*.tlb' -o -iname '*.ttf' -o -iname '*.fon' -o -iname '*.nls' -o -iname '*.vxd' \) \
        -print0 | xargs -0 -r cp -p --remove-destination --parents -t "$dst" )
}

wine_prefix_up() {
    local dir=$1 ns=${2:-} template=${3:-}
    if [ -n "$template" ]; then _prefix_clone "$template" "$dir"; else mkdir -p "$dir"; fi
    _prefix_boot "$dir" "$ns"
}

wine_prefix_down() {
    local dir=$1 ns=${2:-}
    WINEPREFIX=$dir _in_ns "$ns" "$WINESERVER" -k >/dev/null 2>&1 || true
    WINEPREFIX=$dir _in_ns "$ns" "$WINESERVER" -w >/dev/null 2>&1 || true
    rm -rf "$dir"
}

# Wine's crypt32 imports every root certificate of the host into the Windows
# root store again in each process that opens that store, building a chain
# for each: 0.35 s per updater start here, 6 s for a 32-bit one under qemu.
# Programs under test trust only the tests' own CA (added to each prefix's
# store by trustca.exe), so the test command hides the host's certificate
# folder from every Wine process it starts: an empty file system is mounted
# over it, in a mount namespace that the caller has made for itself (unshare -m),
# so the host and its other programs see no change. The updater still
# verifies every peer against the Windows store, as in the field.
wine_hide_host_roots() {
    mount -t tmpfs -o size=64k,mode=0755 kestrova-no-roots /etc/ssl/certs 2>/dev/null ||
        echo "[wine] cannot hide the host's root certificates: each start imports them"
}

wine_session_start() {
    wine_display_start
    local t0=$SECONDS
    if [ -z "${WINEPREFIX:-}" ]; then
        _ws_dir=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-wine.XXXXXX")
        _ws_tmpdir=${TMPDIR-} _ws_tmpdir_set=${TMPDIR+1}
        # Wine's server makes its socket folder below TMPDIR (wine-XXXXXX,
        # kept after the server ends): the session's own, removed with it.
        # The session's programs must keep this TMPDIR: a Wine program finds
        # the server through it.
        mkdir -m 700 "$_ws_dir/tmp"
        export TMPDIR=$_ws_dir/tmp WINEPREFIX=$_ws_dir/prefix
        _ws_prefix_owned=1
        # A booted prefix to clone instead of booting one (the test command
        # hands its template to the commands its tests run).
        if [ -n "${KESTROVA_WINE_TEMPLATE:-}" ]; then
            _prefix_clone "$KESTROVA_WINE_TEMPLATE" "$WINEPREFIX"
        else
            mkdir -m 700 "$WINEPREFIX"
        fi
    fi
    # A persistent server (started before anything else, or it is not the one
    # that stays) saves the start of the server and services per process; the
    # services are started here, detached from any pipe that ctest would
    # otherwise wait on.
    _prefix_boot "$WINEPREFIX" ""
    sleep 1
    echo "[wine] prefix ready in $((SECONDS - t0))s on display $DISPLAY"
}

wine_cjk_font() {
    python3 "$(dirname "${BASH_SOURCE[0]}")/../tools/wine_cjk_font.py" "$WINE64" ||
        echo "[wine] no CJK font in the prefix: Chinese text shows as boxes" >&2
}

wine_session_stop() {
    local pid
    for pid in "${_ws_keepers[@]}"; do kill "$pid" 2>/dev/null || true; done
    _ws_keepers=()
    [ -n "${WINEPREFIX:-}" ] && "$WINESERVER" -k >/dev/null 2>&1 || true
    for pid in $_ws_xvfb_pid "${_ws_xvfb_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    _ws_xvfb_pids=()
    if [ "$_ws_prefix_owned" = 1 ] && [ -n "${WINEPREFIX:-}" ]; then
        "$WINESERVER" -w >/dev/null 2>&1 || true
        rm -rf "$_ws_dir"
        if [ -n "$_ws_tmpdir_set" ]; then export TMPDIR=$_ws_tmpdir; else unset TMPDIR; fi
        _ws_prefix_owned=0 _ws_dir=""
    fi
}
