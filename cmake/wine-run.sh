#!/bin/sh
# CTest emulator: runs a Windows program with the Wine loader of its target.
# Usage: wine-run.sh <i686|x86_64> program.exe [args...]
arch=$1; shift
: "${WINEDEBUG:=-all}"; export WINEDEBUG
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"; export WINEDLLOVERRIDES
# 32-bit programs run through qemu-user: see ci/wine-session.sh.
: "${QEMU_STACK_SIZE:=1048576}"; export QEMU_STACK_SIZE
case "$arch" in
    x86_64) loader=/usr/lib/wine/wine64 ;;
    i686)   loader=/usr/lib/wine/wine ;;
    *) echo "wine-run.sh: unknown target $arch" >&2; exit 2 ;;
esac
# Test programs that talk to the local update service or read the screen
# (KESTROVA_TEST_LANE) run in a lane of their own (tests/in-lane.sh); test
# discovery (listing) runs here.
if [ -n "${KESTROVA_TEST_SERVICE:-}${KESTROVA_TEST_LANE:-}" ]; then
    case " $* " in *" --gtest_list_tests "*) exec "$loader" "$@" ;; esac
    exec "$(dirname "$0")/../tests/in-lane.sh" "$loader" "$@"
fi
exec "$loader" "$@"
