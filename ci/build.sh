#!/usr/bin/env bash
# Builds both targets into build/<arch>: i686 (the shipped autoupdate.exe)
# and its x86_64 twin. Extra arguments go to CMake (-DKESTROVA_API_BASE_URL=...);
# KESTROVA_CMAKE_ARGS_<arch> adds arguments for one target only.
# KESTROVA_BUILD_ROOT puts the build folders elsewhere (a build with other
# settings then keeps its own cache). Expects the host prepared (ci/setup-host.sh).
set -euo pipefail
# --help (-h): this text, nothing done.
for arg in "$@"; do
    case "$arg" in -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
done
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_ROOT=$(realpath -m "${KESTROVA_BUILD_ROOT:-$ROOT/build}")
ARCHS=${KESTROVA_ARCHS:-x86_64 i686}
now() { date +%s; }
timing() { [ -z "${KESTROVA_TIMINGS:-}" ] || printf '%s\t%s\n' "$1" "$2" >>"$KESTROVA_TIMINGS"; }

# Compiler results are kept across builds and clones of this machine (a
# clean build of a source already built here takes its objects from the
# cache); KESTROVA_CCACHE_DIR sets where, KESTROVA_NO_CCACHE turns it off.
launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if [ -z "${KESTROVA_NO_CCACHE:-}" ] && command -v ccache >/dev/null; then
    export CCACHE_DIR=${KESTROVA_CCACHE_DIR:-/var/cache/kestrova-ccache}
    # Paths below the source tree count relative to it, so another clone
    # finds the same entries.
    export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# build_arch ARCH: the target's libraries (cached), then the target.
build_arch() {
    local arch=$1 t prefix extra_var
    shift  # the rest are CMake's arguments
    t=$(now)
    if ! bash "$ROOT/ci/build-deps.sh" "$arch" >"$BUILD_ROOT/.deps-$arch.out"; then
        echo "[build] the libraries for $arch failed" >&2
        return 1
    fi
    prefix=$(tail -1 "$BUILD_ROOT/.deps-$arch.out")
    rm -f "$BUILD_ROOT/.deps-$arch.out"
    timing "libraries $arch" "$(( $(now) - t ))"
    t=$(now)
    extra_var=KESTROVA_CMAKE_ARGS_$arch
    # shellcheck disable=SC2086
    cmake -S "$ROOT" -B "$BUILD_ROOT/$arch" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$arch.cmake" \
        -DKESTROVA_DEPS_PREFIX="$prefix" "${launcher[@]}" "$@" ${!extra_var:-} >/dev/null || return 1
    cmake --build "$BUILD_ROOT/$arch" -j"$(nproc)" || return 1
    timing "build $arch" "$(( $(now) - t ))"
    echo "[build] $arch: $BUILD_ROOT/$arch/app/autoupdate.exe"
}

# Both targets side by side: much of each library recipe is a single-threaded
# configure step that leaves a core free, and the target whose libraries are
# ready first is built while the other's still are.
declare -A PID
mkdir -p "$BUILD_ROOT"
t=$(now)
for arch in $ARCHS; do
    build_arch "$arch" "$@" &
    PID[$arch]=$!
done
rc=0
for arch in $ARCHS; do
    wait "${PID[$arch]}" || { echo "[build] $arch failed" >&2; rc=1; }
done
timing "libraries and builds (all targets)" "$(( $(now) - t ))"
exit $rc
