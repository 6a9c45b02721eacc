#!/usr/bin/env bash
# The main job: the updater's whole story under Wine — a first installation,
# then an upgrade — against a local HTTPS update service, with the test
# client as Kestrova.exe. Runs on the user's display, or on a virtual one;
# screenshots land in out/demo. Pass --interactive to answer the question
# yourself.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PORT=${KESTROVA_TEST_PORT:-47443}
bash "$ROOT/ci/setup-host.sh"
# The demo runs the shipped 32-bit autoupdate.exe, built like the tests'
# (its service is the local one).
ARCH=i686
KESTROVA_ARCHS=$ARCH bash "$ROOT/ci/build.sh" -DKESTROVA_API_BASE_URL=https://localhost:$PORT

. "$ROOT/ci/service-session.sh"
service_session_start demoenv
rm -rf "$ROOT/out/demo"
python3 "$ROOT/ci/demo.py" "$BUILD" "$ENVDIR" "$ROOT/out/demo" "$@"
