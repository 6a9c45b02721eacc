#!/usr/bin/env bash
# The test command: prepares the host, builds the libraries (cached) and both
# targets, then runs every test on the shipped 32-bit build and on its 64-bit
# twin under Wine, both targets at once, each with its tests side by side.
#
# Tests that need the local update service run in lanes (ci/test-lanes.sh:
# a network namespace, a Wine prefix and a service each); the others share
# one prefix per target. Ends with a table of where the time went.
#   KESTROVA_ARCHS       targets to test (default: i686 x86_64)
#   KESTROVA_TEST_LANES  lanes per target (default 3; 0: the service tests
#                        take turns in the target's prefix, targets one
#                        after another)
#   KESTROVA_TEST_JOBS   tests at once per target (default: as many as it has
#                        lanes; six at once keep two cores busy, now that
#                        neither the host's root certificates nor the UI
#                        helper cost each 32-bit start seconds of emulation:
#                        at seven, 32-bit runs under emulation started too late
#                        for the two-instance and running-client cases)
#   KESTROVA_NO_RERUN    set: a test that failed beside others is not run
#                        again alone
set -euo pipefail
# --help (-h): this text, nothing done.
for arg in "$@"; do
    case "$arg" in -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
done
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# A mount namespace of its own, where the Wine phase hides the host's root
# certificates (wine_hide_host_roots in ci/wine-session.sh); without one (no
# right to make it) the tests run the same, each updater start slower.
#   KESTROVA_HOST_ROOTS  set: Wine imports the host's roots, as it would
if [ -z "${KESTROVA_OWN_MOUNTS:-}" ] && [ -z "${KESTROVA_HOST_ROOTS:-}" ] \
    && unshare --mount --propagation private true 2>/dev/null; then
    exec env KESTROVA_OWN_MOUNTS=1 unshare --mount --propagation private bash "$0" "$@"
fi
T0=$SECONDS
PORT=${KESTROVA_TEST_PORT:-47443}
ARCHS=${KESTROVA_ARCHS:-i686 x86_64}
LANES=${KESTROVA_TEST_LANES:-3}
OUT=$ROOT/build/test-results
mkdir -p "$OUT"
export KESTROVA_TIMINGS=$OUT/timings.tsv
: >"$KESTROVA_TIMINGS"
timing() { printf '%s\t%s\n' "$1" "$2" >>"$KESTROVA_TIMINGS"; }

t=$SECONDS
bash "$ROOT/ci/setup-host.sh"
timing "host set-up" $((SECONDS - t))
# The test build talks to the local update service the tests start.
KESTROVA_ARCHS=$ARCHS bash "$ROOT/ci/build.sh" -DKESTROVA_API_BASE_URL=https://localhost:$PORT "$@"

. "$ROOT/ci/wine-session.sh"
. "$ROOT/ci/test-lanes.sh"
# Waits for a window class that never appears: an ordinary program for the
# whole session (see wine-session.sh); the 64-bit one where there is one,
# which costs no emulation while it waits.
keeper_arch=${ARCHS%% *}
case " $ARCHS " in *" x86_64 "*) keeper_arch=x86_64 ;; esac
export WINE_SESSION_KEEPER="$ROOT/build/$keeper_arch/tools/uiauto.exe wait-window KestrovaSessionKeeper 86400000"
export KESTROVA_LANES_DIR
KESTROVA_LANES_DIR=$(mktemp -d /tmp/kestrova-lanes.XXXXXX)
declare -A PREFIX DISP
RUNS=()
cleanup() {
    set +e
    # Each target's suite runs as a job of its own process group: ending
    # the group ends ctest and the tests it started.
    local pid
    for pid in "${RUNS[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
    for pid in "${RUNS[@]}"; do wait "$pid" 2>/dev/null; done
    lanes_stop
    local arch
    for arch in "${!PREFIX[@]}"; do wine_prefix_down "${PREFIX[$arch]}"; done
    wine_session_stop
    # Wine's server folder (wine-XXXXXX below TMPDIR, named in the prefix;
    # every clone of the template shares it), which Wine leaves behind.
    local server
    server=$(basename "$(cat "$KESTROVA_LANES_DIR/template/wineserver" 2>/dev/null)" 2>/dev/null)
    case "$server" in wine-[A-Za-z0-9]*) rm -rf "${TMPDIR:-/tmp}/$server" ;; esac
    rm -rf "$KESTROVA_LANES_DIR/template"
    rm -rf "$KESTROVA_LANES_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

t=$SECONDS
[ -z "${KESTROVA_OWN_MOUNTS:-}" ] || wine_hide_host_roots
wine_display_start
made_all=1
# One prefix is booted; every other one is a clone of it.
template=$KESTROVA_LANES_DIR/template
wine_prefix_template "$template"
# A first GUI program of each word size builds what every later one reuses
# (Wine's font cache, the 32-bit side's start-up under qemu: tens of
# seconds on a busy machine); done once here, every clone starts warm.
for arch in $ARCHS; do
    WINEPREFIX=$template "$WINE64" "$ROOT/build/$arch/tools/uiauto.exe" wait-window KestrovaWarmUp 1 \
        </dev/null >/dev/null 2>&1 || true
done
WINEPREFIX=$template "$WINESERVER" -w >/dev/null 2>&1 || true
# Commands the tests run that make a Wine session of their own (the
# vendor's release trial) clone it too.
export KESTROVA_WINE_TEMPLATE=$template
boots=()
for arch in $ARCHS; do
    PREFIX[$arch]=$KESTROVA_LANES_DIR/$arch-main
    wine_display_new
    DISP[$arch]=$WS_DISPLAY
    ( export DISPLAY=$WS_DISPLAY; wine_prefix_up "${PREFIX[$arch]}" "" "$template" ) &
    boots+=("$!")
done
wait "${boots[@]}"
declare -A NLANES
for arch in $ARCHS; do
    NLANES[$arch]=$LANES
    lanes_start "$arch" "${NLANES[$arch]}" "$ROOT/build/$arch" "$PORT" "$template"
    [ "$LANES_MADE" -gt 0 ] || made_all=0
done
sleep 1   # the desktops of the last prefixes come up
timing "Wine prefixes and lanes" $((SECONDS - t))

# The program that acts as the user in the end-to-end tests is the 64-bit
# one where it is built: it drives a 32-bit updater just the same, and each
# of its many starts costs no emulation (tools/updater_session.py).
UI_TOOLS=""
case " $ARCHS " in *" x86_64 "*) UI_TOOLS=$ROOT/build/x86_64/tools ;; esac

# run_arch ARCH: the target's whole suite; its output goes to OUT/ARCH.log.
run_arch() {
    local arch=$1 spec=()
    [ -f "$KESTROVA_LANES_DIR/$arch.json" ] && spec=(--resource-spec-file "$KESTROVA_LANES_DIR/$arch.json")
    local t=$SECONDS rc=0 nice=()
    # The 32-bit suite is the longer one and its runs under emulation meet
    # the updater's own 10-second limits when starved: the 64-bit suite
    # yields the processor to it.
    [ "$arch" = i686 ] || nice=(nice -n 10)
    KESTROVA_UI_TOOLS_DIR=$UI_TOOLS \
    WINEPREFIX=${PREFIX[$arch]} DISPLAY=${DISP[$arch]} "${nice[@]}" ctest --test-dir "$ROOT/build/$arch" --output-on-failure \
        -j"${KESTROVA_TEST_JOBS:-$((NLANES[$arch] > 0 ? NLANES[$arch] : 1))}" "${spec[@]}" --output-junit "$OUT/$arch.xml" >"$OUT/$arch.log" 2>&1 || rc=1
    echo "tests $arch	$((SECONDS - t))" >>"$KESTROVA_TIMINGS"
    return $rc
}

# rerun_failed ARCH: the tests of ARCH that failed beside others, once more
# with the machine to themselves. Under emulation a busy machine can push a
# run past the updater's own 10-second limits; a fault fails again alone.
# Every test that passed only here is named in the log and the table.
rerun_failed() {
    local arch=$1 spec=() t=$SECONDS rc=0
    [ -f "$KESTROVA_LANES_DIR/$arch.json" ] && spec=(--resource-spec-file "$KESTROVA_LANES_DIR/$arch.json")
    local failed
    failed=$(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) (.*$/\1/p' "$OUT/$arch.log" | sort -u)
    [ -n "$failed" ] || return 1
    echo "[test] $arch: re-running alone: $(echo $failed)"
    KESTROVA_UI_TOOLS_DIR=$UI_TOOLS \
    WINEPREFIX=${PREFIX[$arch]} DISPLAY=${DISP[$arch]} ctest --test-dir "$ROOT/build/$arch" --output-on-failure \
        --rerun-failed -j1 "${spec[@]}" >"$OUT/$arch.rerun.log" 2>&1 || rc=1
    local name
    for name in $failed; do
        if grep -qE "Test +#[0-9]+: $name \.+ +Passed" "$OUT/$arch.rerun.log"; then
            echo "$arch $name" >>"$OUT/passed-on-rerun.txt"
        fi
    done
    echo "rerun $arch	$((SECONDS - t))" >>"$KESTROVA_TIMINGS"
    return $rc
}

rc=0
t=$SECONDS
declare -A ARCH_RC
if [ "$made_all" = 1 ]; then
    set -m   # a process group per job
    for arch in $ARCHS; do run_arch "$arch" & RUNS+=("$!"); done
    i=0
    for arch in $ARCHS; do
        ARCH_RC[$arch]=0
        wait "${RUNS[$i]}" || ARCH_RC[$arch]=1
        i=$((i + 1))
    done
    RUNS=()
    set +m
else
    # No lanes: every target asks the same port, so one target at a time.
    echo "[test] no network namespaces here: the service tests take turns"
    for arch in $ARCHS; do ARCH_RC[$arch]=0; run_arch "$arch" || ARCH_RC[$arch]=1; done
fi
rm -f "$OUT/passed-on-rerun.txt"
for arch in $ARCHS; do
    if [ "${ARCH_RC[$arch]}" != 0 ] && [ -z "${KESTROVA_NO_RERUN:-}" ]; then
        rerun_failed "$arch" && ARCH_RC[$arch]=0
    fi
    [ "${ARCH_RC[$arch]}" = 0 ] || rc=1
done
timing "tests (all targets)" $((SECONDS - t))
for arch in $ARCHS; do
    echo "[test] ===== $arch ====="
    # Passing tests' lines are kept in the log; the summary and failures here.
    sed -n '/tests passed\|tests failed/,$p' "$OUT/$arch.log"
    grep -qE 'tests passed|tests failed' "$OUT/$arch.log" || tail -20 "$OUT/$arch.log"
    if [ -f "$OUT/$arch.rerun.log" ]; then
        echo "[test] ----- $arch, the failed tests re-run alone -----"
        sed -n '/tests passed\|tests failed/,$p' "$OUT/$arch.rerun.log"
    fi
done
if [ -s "$OUT/passed-on-rerun.txt" ]; then
    echo "[test] failed beside others, passed alone (look at these):"
    sed 's/^/[test]   /' "$OUT/passed-on-rerun.txt"
fi
timing "total" $((SECONDS - T0))
python3 "$ROOT/ci/timing_table.py" "$KESTROVA_TIMINGS" "$OUT"/*.xml || true
# The first, parallel pass of the last ten runs is kept: how often each test
# passed over the last five runs on this machine shows a flaky one early.
hist=$ROOT/build/test-history
this_run=$hist/$(date +%Y%m%d-%H%M%S)
mkdir -p "$this_run" && cp "$OUT"/*.xml "$this_run"/ 2>/dev/null || true
ls -1d "$hist"/*/ | head -n -10 | xargs -r rm -rf
echo "[test] pass counts over the last runs here (ci/pass_counts.py):"
python3 "$ROOT/ci/pass_counts.py" $(ls -1d "$hist"/*/ | tail -5) | sed 's/^/[test]   /' || true
echo "[test] finished in $((SECONDS - T0))s: $([ $rc = 0 ] && echo PASSED || echo FAILED)"
exit $rc
