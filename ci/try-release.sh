#!/usr/bin/env bash
# Tries a release made by tools/kestrova-release with the autoupdate.exe you
# ship, on this machine, before the release is published:
#   bash ci/try-release.sh RELEASE_DIR (--launch-key HEX | --launch-key-file FILE)
#        [--from CURRENT_RELEASE_DIR [--from-build BUILD_DIR]] [--build BUILD_DIR]
#        [--settings autoupdate.ini]
#        [--web-host URL] [--client-id ID] [--out DIR] [--work DIR]
#
# --launch-key, --launch-key-file
#               required: the key your client decrypts its launch argument with
#               (32 hex digits; in a file, blanks and line ends around them are
#               ignored). The trial fails unless the build was made with it:
#               its fingerprint and the build's (updaterprobe.exe build) are
#               printed first. There is no default: checked against the build's
#               own key, a build made with another key than your client's
#               would pass.
# --build       the build that ships (default build/production/i686, made as
#               the README's Deploying section says); never a test build
#               (KESTROVA_BUILD_TESTS on in its CMakeCache.txt): that one is made
#               for the tests' local service. Its app/autoupdate.exe runs
#               unchanged, asking the service host it was built for; a local
#               proxy in the Wine prefix takes that host to the staging service,
#               whose certificate is signed by a test CA trusted only inside a
#               throw-away Wine prefix
# --settings    your autoupdate.ini (default: the one in the build's app folder, else
#               test credentials); the staging service checks each query against it.
#               It is copied into the trial's private folder, removed at the end.
# --from        the release your users have now: installed first, so the new one is
#               tried as an upgrade (the question answered OK); the packages that
#               changed come by delta where the new release has one from it
#               (kestrova-release --previous), and the bytes each cost are shown
#               against its whole package. It must install completely (every
#               package recorded): otherwise the trial fails there (exit code 1),
#               naming each package the updater refused and why (reason, item)
# --from-build  the build whose autoupdate.exe your users have: it installs the
#               --from release, the build that ships installs the new one (a
#               rotation of the release keys: users have the updater pinning
#               the old keys, the release carries the new one). Same service
#               host, client id and product as --build
# --web-host, --client-id
#               what your client expects (default: the build's own settings);
#               the client's launch argument must decrypt to exactly
#               <updater folder>|<client id>|<service host>|<web host>
# --out         where the screenshots, the staging service's log, the updater's
#               support log (support-log.txt, support-log.1.txt) and a listing of
#               the per-user folder after each updater run (data-after-run-<n>.txt:
#               path, tab, bytes) go (default out/try-release)
# --work        where the trial's private folder goes: the Wine prefix, the
#               copy of your settings, certificates and every temporary file
#               of the trial, all removed at the end (default: $TMPDIR, else /tmp)
#
# It installs the --from release (when given), then the new one, then runs
# once more, a run that must download nothing. Reports every box, the installed files,
# update.ini, packages downloaded again and what the client received. A signed
# release (kestrova-release --sign-key) is served with its statements
# (<archive>.sig); a package that a build pinning release keys could not verify
# (no statement, another key) is named with the reason. A client that failed its
# first start (could not be started, or died at once with an NTSTATUS error code
# while the updater watched it) fails the trial: its exit code, the packages the
# updater rolled back and the ones it holds are reported. Exit code 0 when all is
# right, 1 for every problem found, 2 only on bad arguments.
# Expects the host prepared (ci/setup-host.sh) and the build made (ci/build.sh).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '2,/^# Expects/p' "$0" | sed 's/^# \{0,1\}//'; }
fail() { echo "try-release: $*" >&2; exit 2; }
PRODUCTION_BUILD="KESTROVA_BUILD_ROOT=build/production KESTROVA_ARCHS=i686 bash ci/build.sh -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_API_BASE_URL=... -DKESTROVA_WEB_HOST=... -DKESTROVA_LAUNCH_KEY=<your client's key>"

release="" current="" from_build="" settings="" build="" out=$ROOT/out/try-release work=${TMPDIR:-/tmp}
key=() checks=()
while [ $# -gt 0 ]; do
    case "$1" in
    -h|--help) usage; exit 0 ;;
    --from|--from-build|--settings|--build|--out|--work|--launch-key|--launch-key-file|--web-host|--client-id)
        [ $# -ge 2 ] || fail "$1 needs a value (see --help)"
        case "$1" in
        --from) current=$(realpath "$2") ;;
        --from-build) from_build=$(realpath "$2") ;;
        --settings) settings=$(realpath "$2") ;;
        --build) build=$(realpath "$2") ;;
        --out) out=$(realpath -m "$2") ;;
        --work) work=$(realpath -m "$2") ;;
        --launch-key) [ ${#key[@]} = 0 ] || fail "give the launch key once"; key=(--launch-key "$2") ;;
        --launch-key-file)
            [ ${#key[@]} = 0 ] || fail "give the launch key once"
            [ -f "$2" ] || fail "--launch-key-file: no file $2"
            key=(--launch-key-file "$(realpath "$2")") ;;
        *) checks+=("$1" "$2") ;;
        esac
        shift 2 ;;
    -*) usage >&2; exit 2 ;;
    *) [ -z "$release" ] || fail "one release folder only (see --help)"; release=$(realpath "$1"); shift ;;
    esac
done
[ -n "$release" ] || { usage >&2; exit 2; }
[ ${#key[@]} -gt 0 ] || fail "--launch-key HEX or --launch-key-file FILE is needed: the launch key your client uses, which the build must have been made with (the build's own key proves nothing: a build made with another key would pass)"
if [ "${key[0]}" = --launch-key-file ]; then key_text=$(tr -d ' \t\r\n' <"${key[1]}"); else key_text=${key[1]}; fi
[[ "$key_text" =~ ^[0-9A-Fa-f]{32}$ ]] || fail "${key[0]}: the launch key must be 32 hexadecimal digits"
for dir in "$release" ${current:+"$current"}; do
    [ -f "$dir/release.json" ] || fail "$dir is not a folder made by tools/kestrova-release"
done
if [ -z "$build" ]; then
    build=$ROOT/build/production/i686
    [ -d "$build" ] || fail "no build/production/i686, the build you ship: make it with $PRODUCTION_BUILD (README, Deploying), or name yours with --build"
fi
# A test build (the only one the project's own tests have) is let through
# for them with KESTROVA_TRY_TEST_BUILD=1.
tests_on=$(sed -n 's/^KESTROVA_BUILD_TESTS:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null | tr a-z A-Z)
case "$tests_on" in
ON|TRUE|YES|Y|[1-9]*)
    [ "${KESTROVA_TRY_TEST_BUILD:-}" = 1 ] ||
        fail "$build is a test build (KESTROVA_BUILD_TESTS=$tests_on in its CMakeCache.txt), made for the tests' local service, not the build you ship: make that with $PRODUCTION_BUILD (README, Deploying) and name it with --build" ;;
esac
for f in app/autoupdate.exe tools/updaterprobe.exe tools/uiauto.exe tools/trustca.exe; do
    [ -f "$build/$f" ] || fail "$build/$f is missing: name the build you ship with --build (built by ci/build.sh)"
done
if [ -n "$from_build" ]; then
    [ -n "$current" ] || fail "--from-build goes with --from: it names the build that installs the --from release"
    for f in app/autoupdate.exe tools/updaterprobe.exe; do
        [ -f "$from_build/$f" ] || fail "--from-build: $from_build/$f is missing: name the build whose autoupdate.exe your users have (built by ci/build.sh)"
    done
fi
if [ -z "$settings" ] && [ -f "$build/app/autoupdate.ini" ]; then settings=$build/app/autoupdate.ini; fi
[ -z "$settings" ] || [ -f "$settings" ] || fail "no settings file $settings"
mkdir -p "$work" || fail "--work: cannot make $work"
echo "[try] the build that ships: $build"

# autoupdate.ini holds the credentials and the key that opens them: it lives
# in a private folder for the trial only, never beside the build. So does
# everything else the trial makes: it is every program's TMPDIR, and the Wine
# session's folder (prefix, Wine's own files) is made below it.
WORK=$(mktemp -d "$work/kestrova-try.XXXXXX")
chmod 700 "$WORK"
export TMPDIR=$WORK
. "$ROOT/ci/wine-session.sh"
# A prefix of its own: the trial trusts a test CA and sets proxy settings in
# it, which must not reach any other prefix (nor may its clean-up end a
# server of yours).
unset WINEPREFIX
cleanup() { wine_session_stop; rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -m 700 "$WORK/app"
cp "$build/app/autoupdate.exe" "$WORK/app/"
if [ -n "$settings" ]; then
    install -m 600 "$settings" "$WORK/app/autoupdate.ini"
    python3 "$ROOT/tools/kestrova-settings" verify "$WORK/app/autoupdate.ini"
else
    printf 'appkey=staging-appkey\nsecret=staging-secret\n' |
        python3 "$ROOT/tools/kestrova-settings" write --from - --out "$WORK/app/autoupdate.ini"
fi

# Keeps Wine's system processes up between programs (see wine-session.sh).
export WINE_SESSION_KEEPER="$build/tools/uiauto.exe wait-window KestrovaSessionKeeper 86400000"
wine_session_start
wine_cjk_font
set +e
python3 "$ROOT/ci/try_release.py" "$build" "$WORK" "$release" ${current:+--from "$current"} \
    ${from_build:+--from-build "$from_build"} \
    "${key[@]}" "${checks[@]}" --out "$out"
code=$?
set -e
exit $code
