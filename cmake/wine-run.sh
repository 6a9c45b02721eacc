#!/bin/sh
# CTest emulator: runs a Windows program with the Wine loader of its target.
# Usage: wine-run.sh <i686|x86_64> program.exe [args...]
arch=$1; shift
: "${WINEDEBUG:=-all}"; export WINEDEBUG
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"; export WINEDLLOVERRIDES
# 32-bit programs run through qemu-user: see ci/wine-session.sh.
: "${QEMU_STACK_SIZE:=1048576}"; export QEMU_STACK_SIZE
case "$arch" in
    x86_64) exec /usr/lib/wine/wine64 "$@" ;;
    i686)   exec /usr/lib/wine/wine "$@" ;;
    *) echo "wine-run.sh: unknown target $arch" >&2; exit 2 ;;
esac
