#!/usr/bin/env bash
# The main job: the updater's whole story under Wine — a first installation,
# then an upgrade, then a release whose client crashes at start, rolled
# back — against a local HTTPS update service, with the test
# client as Kestrova.exe. Runs on the user's display, or on a virtual one;
# screenshots land in out/demo. Pass --interactive to answer the question
# yourself.
set -euo pipefail
# --help (-h): this text, nothing done.
for arg in "$@"; do
    case "$arg" in -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
done
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PORT=${KESTROVA_TEST_PORT:-47443}
bash "$ROOT/ci/setup-host.sh"
# The demo runs the shipped 32-bit autoupdate.exe, built like the tests'
# (its service is the local one).
ARCH=i686
KESTROVA_ARCHS=$ARCH bash "$ROOT/ci/build.sh" -DKESTROVA_API_BASE_URL=https://localhost:$PORT

# A throw-away prefix of its own (it trusts the test CA), never the caller's;
# it and everything Wine keeps outside it go at the end (ci/wine-session.sh).
unset WINEPREFIX
. "$ROOT/ci/service-session.sh"
service_session_start demoenv
rm -rf "$ROOT/out/demo"
python3 "$ROOT/ci/demo.py" "$BUILD" "$ENVDIR" "$ROOT/out/demo" "$@"
