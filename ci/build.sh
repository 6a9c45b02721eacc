#!/usr/bin/env bash
# Builds both targets into build/<arch>: i686 (the shipped autoupdate.exe)
# and its x86_64 twin. Extra arguments go to CMake (-DKESTROVA_API_BASE_URL=...);
# KESTROVA_CMAKE_ARGS_<arch> adds arguments for one target only.
# KESTROVA_BUILD_ROOT puts the build folders elsewhere (a build with other
# settings then keeps its own cache). Expects the host prepared (ci/setup-host.sh).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_ROOT=$(realpath -m "${KESTROVA_BUILD_ROOT:-$ROOT/build}")
ARCHS=${KESTROVA_ARCHS:-x86_64 i686}
now() { date +%s; }
timing() { [ -z "${KESTROVA_TIMINGS:-}" ] || printf '%s\t%s\n' "$1" "$2" >>"$KESTROVA_TIMINGS"; }

# The libraries of both targets side by side: much of each recipe is a
# single-threaded configure step that leaves a core free for the other.
declare -A PREFIX PID
mkdir -p "$BUILD_ROOT"
t=$(now)
for arch in $ARCHS; do
    bash "$ROOT/ci/build-deps.sh" "$arch" >"$BUILD_ROOT/.deps-$arch.out" &
    PID[$arch]=$!
done
for arch in $ARCHS; do
    if ! wait "${PID[$arch]}"; then echo "[build] the libraries for $arch failed" >&2; exit 1; fi
    PREFIX[$arch]=$(tail -1 "$BUILD_ROOT/.deps-$arch.out")
    rm -f "$BUILD_ROOT/.deps-$arch.out"
done
timing "libraries (all targets)" "$(( $(now) - t ))"

for arch in $ARCHS; do
    t=$(now)
    extra_var=KESTROVA_CMAKE_ARGS_$arch
    # shellcheck disable=SC2086
    cmake -S "$ROOT" -B "$BUILD_ROOT/$arch" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$arch.cmake" \
        -DKESTROVA_DEPS_PREFIX="${PREFIX[$arch]}" "$@" ${!extra_var:-} >/dev/null
    cmake --build "$BUILD_ROOT/$arch" -j"$(nproc)"
    timing "build $arch" "$(( $(now) - t ))"
    echo "[build] $arch: $BUILD_ROOT/$arch/app/autoupdate.exe"
done
