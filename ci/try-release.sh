#!/usr/bin/env bash
# Tries a release made by tools/kestrova-release with the autoupdate.exe you
# ship, on this machine, before the release is published:
#   bash ci/try-release.sh RELEASE_DIR [--from CURRENT_RELEASE_DIR] [--build BUILD_DIR]
#        [--settings autoupdate.ini] [--launch-key HEX] [--web-host URL] [--client-id ID]
#        [--out DIR]
#
# --build       the build that ships (default build/production/i686, else build/i686):
#               its app/autoupdate.exe runs unchanged, asking the service host it was
#               built for; a local proxy in the Wine prefix takes that host to the
#               staging service, whose certificate is signed by a test CA trusted
#               only inside a throw-away Wine prefix
# --settings    your autoupdate.ini (default: the one in the build's app folder, else
#               test credentials); the staging service checks each query against it.
#               It is copied into a private temporary folder, removed at the end.
# --from        the release your users have now: installed first, so the new one is
#               tried as an upgrade (the question answered OK)
# --launch-key, --web-host, --client-id
#               what your client expects (default: the build's own settings, from its
#               CMakeCache.txt); the client's launch argument must decrypt to exactly
#               <updater folder>|<client id>|<service host>|<web host>
# --out         where the screenshots and the staging service's log go (default
#               out/try-release)
#
# Then a run that must download nothing. Reports every box, the installed files,
# update.ini, packages downloaded again and what the client received;
# screenshots and the service's log in the --out folder. A signed release
# (kestrova-release --sign-key) is served with its statements (<archive>.sig);
# a package that a build pinning release keys could not verify (no statement,
# another key) is named with the reason. Exit code 0 when all is right, 1 when
# a problem was found, 2 on bad arguments.
# Expects the host prepared (ci/setup-host.sh) and the build made (ci/build.sh).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '2,/^# Expects/p' "$0" | sed 's/^# \{0,1\}//'; }
fail() { echo "try-release: $*" >&2; exit 2; }

release="" current="" settings="" build="" out=$ROOT/out/try-release checks=()
while [ $# -gt 0 ]; do
    case "$1" in
    -h|--help) usage; exit 0 ;;
    --from|--settings|--build|--out|--launch-key|--web-host|--client-id)
        [ $# -ge 2 ] || fail "$1 needs a value (see --help)"
        case "$1" in
        --from) current=$(realpath "$2") ;;
        --settings) settings=$(realpath "$2") ;;
        --build) build=$(realpath "$2") ;;
        --out) out=$(realpath -m "$2") ;;
        *) checks+=("$1" "$2") ;;
        esac
        shift 2 ;;
    -*) usage >&2; exit 2 ;;
    *) [ -z "$release" ] || fail "one release folder only (see --help)"; release=$(realpath "$1"); shift ;;
    esac
done
[ -n "$release" ] || { usage >&2; exit 2; }
for dir in "$release" ${current:+"$current"}; do
    [ -f "$dir/release.json" ] || fail "$dir is not a folder made by tools/kestrova-release"
done
if [ -z "$build" ]; then
    build=$ROOT/build/production/i686
    [ -d "$build" ] || build=$ROOT/build/i686
fi
for f in app/autoupdate.exe tools/updaterprobe.exe tools/uiauto.exe tools/trustca.exe; do
    [ -f "$build/$f" ] || fail "$build/$f is missing: name the build you ship with --build (built by ci/build.sh)"
done
if [ -z "$settings" ] && [ -f "$build/app/autoupdate.ini" ]; then settings=$build/app/autoupdate.ini; fi
[ -z "$settings" ] || [ -f "$settings" ] || fail "no settings file $settings"
echo "[try] the build that ships: $build"

# autoupdate.ini holds the credentials and the key that opens them: it lives
# in a private folder for the trial only, never beside the build.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-try.XXXXXX")
chmod 700 "$WORK"
. "$ROOT/ci/wine-session.sh"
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

# A prefix of its own: the trial trusts a test CA and sets proxy settings in
# it, which must not reach any other prefix.
unset WINEPREFIX
# Keeps Wine's system processes up between programs (see wine-session.sh).
export WINE_SESSION_KEEPER="$build/tools/uiauto.exe wait-window KestrovaSessionKeeper 86400000"
wine_session_start
set +e
python3 "$ROOT/ci/try_release.py" "$build" "$WORK" "$release" ${current:+--from "$current"} \
    "${checks[@]}" --out "$out"
code=$?
set -e
exit $code
