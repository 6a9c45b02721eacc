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
# The demo's updater talks to the local service: the same build as the tests.
KESTROVA_ARCHS=x86_64 bash "$ROOT/ci/build.sh" -DKESTROVA_API_BASE_URL=https://localhost:$PORT

. "$ROOT/ci/service-session.sh"
service_session_start demoenv
rm -rf "$ROOT/out/demo"
python3 "$ROOT/ci/demo.py" "$BUILD" "$ENVDIR" "$ROOT/out/demo" "$@"
