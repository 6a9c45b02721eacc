# Sourced by the test command after ci/wine-session.sh: the lanes that the
# tests needing the local update service run in (see tests/in-lane.sh).
# A lane is a network namespace with its own loopback (so each lane's
# service listens on the port the test build asks for), a Wine prefix with
# its own server inside it, and the service with its state in
# <build>/testenv/lanes/<id>, on a virtual display of its own.
#   lanes_start ARCH COUNT BUILD PORT [TEMPLATE]   (prefixes cloned from the
#                                       TEMPLATE prefix when given) writes KESTROVA_LANES_DIR/<ARCH>-<k>.env
#                                       and the CTest resource spec
#                                       KESTROVA_LANES_DIR/<ARCH>.json;
#                                       LANES_MADE: how many it made (0 when
#                                       this machine has no network namespaces)
#   lanes_stop                          ends every lane it started

# Run rather than sourced: this text (--help), nothing else.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    sed -n '1,/^#   lanes_stop/s/^# \{0,1\}//p' "$0"
    case "${1:-}" in -h|--help) exit 0 ;; *) echo "source it after ci/wine-session.sh" >&2; exit 2 ;; esac
fi
_lanes=()   # "id netns prefix envdir display"

lanes_start() {
    local arch=$1 count=$2 build=$3 port=$4 template=${5:-} k
    : "${KESTROVA_LANES_DIR:?}"
    mkdir -p "$KESTROVA_LANES_DIR"
    LANES_MADE=0
    local made=()
    for ((k = 0; k < count; k++)); do
        # CTest takes resource ids of lower-case letters, digits and "_".
        local id=${arch}_$k ns=kestrova-$$-$arch-$k
        ip netns add "$ns" 2>/dev/null || break
        ip netns exec "$ns" ip link set lo up
        wine_display_new
        made+=("$id $ns $KESTROVA_LANES_DIR/$id/wine $build/testenv/lanes/$id $WS_DISPLAY")
        _lanes+=("${made[-1]}")
    done
    [ ${#made[@]} -gt 0 ] || return 0
    # The prefixes boot side by side; the services start one after another
    # (the first one writes autoupdate.ini beside the programs).
    local lane pids=()
    for lane in "${made[@]}"; do
        set -- $lane
        ( export DISPLAY=$5; wine_prefix_up "$3" "$2" "$template" ) &
        pids+=("$!")
    done
    wait "${pids[@]}"
    local ini=("$build/app" "$build/tests/service")
    for lane in "${made[@]}"; do
        set -- $lane
        rm -rf "$4"
        WINEPREFIX=$3 DISPLAY=$5 ip netns exec "$2" bash "$ROOT/tests/service-env.sh" start "$4" "$port" \
            "$build/tools" "${ini[@]}" >/dev/null
        ini=()
        printf 'LANE_NETNS=%q\nLANE_WINEPREFIX=%q\nLANE_ENV_DIR=%q\nLANE_DISPLAY=%q\n' \
            "$2" "$3" "$4" "$5" >"$KESTROVA_LANES_DIR/$1.env"
    done
    {
        printf '{"version": {"major": 1, "minor": 0}, "local": [{"lane": ['
        local sep=""
        for lane in "${made[@]}"; do set -- $lane; printf '%s{"id": "%s", "slots": 1}' "$sep" "$1"; sep=", "; done
        printf ']}]}\n'
    } >"$KESTROVA_LANES_DIR/$arch.json"
    LANES_MADE=${#made[@]}
}

lanes_stop() {
    local lane
    for lane in "${_lanes[@]}"; do
        set -- $lane
        bash "$ROOT/tests/service-env.sh" stop "$4" >/dev/null 2>&1 || true
        wine_prefix_down "$3" "$2"
        ip netns del "$2" 2>/dev/null || true
    done
    _lanes=()
}
