#!/usr/bin/env bash
# Checks a built program: PE32 for i686 / PE32+ for x86_64, the expected
# subsystem, and imports only from DLLs that ship with Windows (so libgcc,
# libstdc++, winpthread and the five libraries are all linked in statically).
# Usage: check-pe.sh <i686|x86_64> <gui|console> program.exe
set -euo pipefail
arch=$1 subsystem=$2 exe=$3
objdump=${OBJDUMP:-$arch-w64-mingw32-objdump}
dump=$("$objdump" -p "$exe")
fail() { echo "FAIL: $*" >&2; exit 1; }

magic=$(awk '/^Magic/ {print $2; exit}' <<<"$dump")
case "$arch" in
    i686)   [ "$magic" = 010b ] || fail "expected PE32 (magic 010b), got $magic" ;;
    x86_64) [ "$magic" = 020b ] || fail "expected PE32+ (magic 020b), got $magic" ;;
esac
sub=$(awk '/^Subsystem/ {print $2; exit}' <<<"$dump")
case "$subsystem" in
    gui)     [ "$sub" = 00000002 ] || fail "expected the GUI subsystem (2), got $sub" ;;
    console) [ "$sub" = 00000003 ] || fail "expected the console subsystem (3), got $sub" ;;
esac

# DLLs that every supported Windows has in System32.
allowed='^(advapi32|bcrypt|comctl32|comdlg32|crypt32|gdi32|gdiplus|imm32|kernel32|msimg32|msvcrt|ole32|oleaut32|shell32|shlwapi|user32|uxtheme|version|windowscodecs|winmm|ws2_32|psapi|secur32|userenv|rpcrt4|dwmapi|normaliz|iphlpapi|winhttp)\.dll$'
imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$dump" | sort -u)
[ -n "$imports" ] || fail "no import table found"
bad=$(grep -Ev "$allowed" <<<"$imports" || true)
[ -z "$bad" ] || fail "imports DLLs that do not ship with Windows: $(echo $bad)"
echo "OK: $(basename "$exe") $arch magic=$magic subsystem=$sub imports: $(echo $imports)"
