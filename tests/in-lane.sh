#!/usr/bin/env bash
# Runs one test command in its lane: a Wine prefix with its own server, the
# local update service and its state, inside a network namespace of its own
# (so every lane's service listens on the same port the test build asks).
# Tests that share the service state, the data folder or the process list,
# or read the screen, take a lane (it has a virtual display of its own); the
# rest run side by side in their target's prefix.
#
# CTest hands the lane over as a resource (ci/test.sh writes the resource
# spec and the lanes' env files into KESTROVA_LANES_DIR). Without it (ctest
# run by hand) the lane tests take turns in the session's prefix: a lock per
# prefix lets one run at a time, against the one service of the build.
#   in-lane.sh COMMAND [ARGS...]
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
lane=${CTEST_RESOURCE_GROUP_0_LANE:-}
if [ -n "$lane" ] && [ -n "${KESTROVA_LANES_DIR:-}" ]; then
    id=${lane#id:}
    id=${id%%,*}
    # shellcheck disable=SC1090
    . "$KESTROVA_LANES_DIR/$id.env"
    export WINEPREFIX=$LANE_WINEPREFIX KESTROVA_TEST_ENV_DIR=$LANE_ENV_DIR DISPLAY=$LANE_DISPLAY
    exec ip netns exec "$LANE_NETNS" "$@"
fi
lock="${WINEPREFIX:-$HOME/.wine}/.kestrova-lane.lock"
exec 9>"$lock"
flock 9
"$@"
