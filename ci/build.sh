#!/usr/bin/env bash
# Builds both targets into build/<arch>: i686 (the shipped autoupdate.exe)
# and its x86_64 twin. Extra arguments go to CMake (-DKESTROVA_API_BASE_URL=...).
# KESTROVA_BUILD_ROOT puts the build folders elsewhere (a build with other
# settings then keeps its own cache). Expects the host prepared (ci/setup-host.sh).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_ROOT=$(realpath -m "${KESTROVA_BUILD_ROOT:-$ROOT/build}")
for arch in ${KESTROVA_ARCHS:-x86_64 i686}; do
    prefix=$(bash "$ROOT/ci/build-deps.sh" "$arch" | tail -1)
    cmake -S "$ROOT" -B "$BUILD_ROOT/$arch" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$arch.cmake" \
        -DKESTROVA_DEPS_PREFIX="$prefix" "$@" >/dev/null
    cmake --build "$BUILD_ROOT/$arch" -j"$(nproc)"
    echo "[build] $arch: $BUILD_ROOT/$arch/app/autoupdate.exe"
done
