#!/usr/bin/env bash
# Prepares a Debian 12 host for cross-building and testing the updater:
# mingw-w64 (posix threads) for i686 and x86_64, Wine with the qemu path for
# 32-bit code, a virtual display, the locales the tests use and the tools the
# library build needs. Safe to run again: every step checks before it acts.
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac

log() { printf '[setup-host] %s\n' "$*"; }
need_root() { [ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }; }
need_root
export DEBIAN_FRONTEND=noninteractive

# deb-src entries mirror the machine's own Debian sources, so no archive host
# is ever written down by this project.
add_deb_src() {
    local out=/etc/apt/sources.list.d/kestrova-deb-src.sources
    [ -s "$out" ] && return 0
    local tmp; tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        [ "$f" = "$out" ] && continue
        grep -qi 'debian' "$f" || continue
        grep -q '^Types:.*deb-src' "$f" && continue
        sed -e 's/^Types:.*$/Types: deb-src/' "$f" >>"$tmp"
        echo >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
        # one-line format: turn "deb …" into "deb-src …" in the deb822 form
        while read -r kind rest; do
            [ "$kind" = deb ] || continue
            set -- $rest
            case "$1" in \[*) shift;; esac
            local uri=$1 suite=$2; shift 2
            printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$uri" "$suite" "$*" >>"$tmp"
        done < <(grep -E '^deb ' /etc/apt/sources.list || true)
    fi
    if [ -s "$tmp" ]; then mv "$tmp" "$out"; chmod 644 "$out"; else rm -f "$tmp"; fi
    APT_UPDATED=0
}

APT_UPDATED=${APT_UPDATED:-0}
apt_update() { [ "$APT_UPDATED" = 1 ] || { log "apt-get update"; apt-get update -qq; APT_UPDATED=1; }; }

PKGS=(
    g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix mingw-w64-tools
    wine wine64 wine32:i386 qemu-user wine32-preloader:i386 fonts-wine
    # Chinese glyphs for the demo's and the trial's screenshots (the
    # smallest CJK font in Debian, 4.5 MB)
    fonts-wqy-microhei
    xvfb xauth x11-utils imagemagick locales
    cmake ninja-build make perl python3 openssl dpkg-dev
    autoconf automake libtool pkg-config patch quilt googletest xz-utils zip unzip ccache
)

missing_pkgs() {
    local p out=()
    for p in "${PKGS[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || out+=("$p")
    done
    echo "${out[@]:-}"
}

# qemu-user from bookworm-backports: bookworm's qemu 7.2 crashes or hangs a
# 32-bit Windows program with two or more extra threads; 9.1 and later run
# them. The suite is added for this one package: everything else from it is
# pinned below the installed versions.
add_backports() {
    local out=/etc/apt/sources.list.d/kestrova-backports.sources
    local pin=/etc/apt/preferences.d/kestrova-backports
    if [ ! -s "$pin" ]; then
        printf 'Package: *\nPin: release n=bookworm-backports\nPin-Priority: 1\n\nPackage: qemu-user\nPin: release n=bookworm-backports\nPin-Priority: 990\n' >"$pin"
    fi
    [ -s "$out" ] && return 0
    grep -qs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/* && return 0
    local tmp; tmp=$(mktemp)
    # the entry that carries the main suite, with its suite line swapped
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        case "$f" in */kestrova-*) continue;; esac
        awk 'BEGIN{RS="";ORS="\n\n"} /(^|\n)Types:[^\n]*deb([ \n]|$)/ && /(^|\n)Suites:[^\n]*bookworm([ \n]|$)/' "$f" \
            | sed -e 's/^Suites:.*$/Suites: bookworm-backports/' -e 's/^Types:.*$/Types: deb/' >>"$tmp"
    done
    if [ ! -s "$tmp" ] && [ -f /etc/apt/sources.list ]; then
        while read -r kind rest; do
            [ "$kind" = deb ] || continue
            set -- $rest
            case "$1" in \[*) shift;; esac
            [ "$2" = bookworm ] || continue
            printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: %s\n\n' "$1" "main" >>"$tmp"
            break
        done < <(grep -E '^deb ' /etc/apt/sources.list || true)
    fi
    # one entry is enough
    if [ -s "$tmp" ]; then awk 'BEGIN{RS="";ORS="\n\n"} NR==1' "$tmp" >"$out"; chmod 644 "$out"; fi
    rm -f "$tmp"
    APT_UPDATED=0
}

qemu_major() {
    local q; q=$(command -v qemu-i386 || true)
    [ -n "$q" ] || { echo 0; return; }
    "$q" --version 2>/dev/null | sed -n 's/.*version \([0-9]*\)\..*/\1/p' | head -1
}

add_deb_src
add_backports
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    log "adding the i386 architecture"
    dpkg --add-architecture i386
    APT_UPDATED=0
fi
miss=$(missing_pkgs)
if [ -n "$miss" ]; then
    apt_update
    log "installing: $miss"
    apt-get install -y -qq --no-install-recommends $miss >/dev/null
fi
if [ "$(qemu_major)" -lt 9 ]; then
    apt_update
    log "installing qemu-user from bookworm-backports"
    apt-get install -y -qq --no-install-recommends -t bookworm-backports qemu-user >/dev/null || true
fi
qv=$(qemu_major)
if [ "${qv:-0}" -lt 9 ]; then
    log "WARNING: qemu-i386 is version ${qv:-none}; 32-bit programs with threads need qemu 9.1 or later (bookworm-backports); the 32-bit runs will crash or hang"
else
    log "qemu-i386 $("$(command -v qemu-i386)" --version | head -1 | sed 's/.*version //')"
fi
# apt-get source needs the deb-src indexes even when no package was missing
if ! apt-cache showsrc zlib >/dev/null 2>&1 || [ -z "$(apt-cache showsrc zlib 2>/dev/null)" ]; then
    apt_update
fi

# This kernel refuses 32-bit ELF code; qemu-i386 runs it through binfmt_misc.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
fi
if [ -e /proc/sys/fs/binfmt_misc/register ] && [ ! -e /proc/sys/fs/binfmt_misc/kestrova-i386 ] \
   && ! /bin/true32 2>/dev/null; then
    qemu=$(command -v qemu-i386 || command -v qemu-i386-static || true)
    if [ -n "$qemu" ] && ! grep -qs 'interpreter.*qemu-i386' /proc/sys/fs/binfmt_misc/* ; then
        log "registering qemu-i386 for i386 ELF"
        printf '%s' ":kestrova-i386:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:${qemu}:P" \
            >/proc/sys/fs/binfmt_misc/register || log "binfmt registration failed; 32-bit tests will be skipped"
    fi
fi

# Locales: LC_CTYPE picks Wine's ANSI code page, LC_MESSAGES its UI language.
gen_locale() {
    local name=$1 src=$2
    locale -a 2>/dev/null | grep -qix "${name/.UTF-8/.utf8}" && return 0
    log "generating locale $name"
    localedef -i "$src" -f UTF-8 "$name" 2>/dev/null || true
}
gen_locale en_US.UTF-8 en_US
gen_locale zh_CN.UTF-8 zh_CN
gen_locale zh_TW.UTF-8 zh_TW
gen_locale zh_HK.UTF-8 zh_HK
log "host ready"
