#!/usr/bin/env bash
# Builds the updater's third-party libraries as static archives for one
# mingw-w64 target from Debian 12's own source packages:
#   zlib (+ minizip), OpenSSL, curl, jsoncpp, Crypto++, pugixml, zstd, GoogleTest.
# Each library is cached under $KESTROVA_DEPS_CACHE keyed by its recipe
# (version, build function, compiler), so a rerun skips what is built.
# Usage: build-deps.sh <i686|x86_64>
# Prints the path of the combined install prefix on its last line.
set -euo pipefail

ARCH=${1:?usage: build-deps.sh i686|x86_64}
case "$ARCH" in i686|x86_64) ;; *) echo "unknown target $ARCH" >&2; exit 2;; esac
HOST=$ARCH-w64-mingw32
CACHE=${KESTROVA_DEPS_CACHE:-/var/cache/kestrova-deps}
JOBS=${JOBS:-$(nproc)}
HERE=$(cd "$(dirname "$0")" && pwd)
SRCROOT=$CACHE/src
mkdir -p "$CACHE" "$SRCROOT"

# Pinned source versions; when the archive no longer offers a pin (security
# updates replace files) the version the archive offers now is taken.
declare -A PIN=(
    [zlib]=1:1.2.13.dfsg-1
    [openssl]=3.0.17-1~deb12u2
    [curl]=7.88.1-10+deb12u15
    [libjsoncpp]=1.9.5-4
    [libcrypto++]=8.7.0+git220824-1
    [pugixml]=1.13-0.2
    [libzstd]=1.5.4+dfsg2-5
)

CC="$HOST-gcc-posix"
CXX="$HOST-g++-posix"
AR="$HOST-ar"
RANLIB="$HOST-ranlib"
WINDRES="$HOST-windres"
OPT_CFLAGS="-O2 -DNDEBUG"
COMPILER_ID=$($CXX --version | head -1)

T0=$(date +%s)
progress() { printf '[deps %s] %-10s %-10s %4ss\n' "$ARCH" "$1" "$2" "$(( $(date +%s) - T0 ))" >&2; }
# KESTROVA_TIMINGS: a file that collects "<phase>\t<seconds>" lines for the
# test command's closing table.
timing() { [ -z "${KESTROVA_TIMINGS:-}" ] || printf '%s\t%s\n' "$1" "$2" >>"$KESTROVA_TIMINGS"; }

# fetch_source <source package> -> prints the unpacked tree (patches applied
# unless SKIP_PATCHES=1).
fetch_source() {
    local pkg=$1 ver=${PIN[$1]} dir="$SRCROOT/$1"
    mkdir -p "$dir"
    # Both targets are built side by side and share the sources.
    exec {lockfd}>"$dir.lock"
    flock "$lockfd"
    if ! ls "$dir"/*.dsc >/dev/null 2>&1; then
        ( cd "$dir" && { apt-get source -qq --download-only "$pkg=$ver" >/dev/null 2>&1 \
            || { echo "[deps] $pkg $ver is gone from the archive; taking the current one" >&2;
                 apt-get source -qq --download-only "$pkg" >/dev/null; }; } )
    fi
    local dsc; dsc=$(ls "$dir"/*.dsc | sort -V | tail -1)
    local tree="$dir/tree-${SKIP_PATCHES:-0}"
    if [ ! -d "$tree" ]; then
        local args=(--no-check -x "$dsc" "$tree")
        [ "${SKIP_PATCHES:-0}" = 1 ] && args=(--no-check --skip-patches -x "$dsc" "$tree")
        dpkg-source "${args[@]}" >/dev/null 2>&1
    fi
    exec {lockfd}>&-
    echo "$tree"
}

source_version() { local d; d=$(ls "$SRCROOT/$1"/*.dsc 2>/dev/null | sort -V | tail -1); basename "${d:-none}"; }

cmake_toolchain() {
    local f=$1/toolchain.cmake
    cat >"$f" <<TC
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $ARCH)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $WINDRES)
set(CMAKE_FIND_ROOT_PATH /usr/$HOST)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
TC
    echo "$f"
}

# ---- recipes: each installs into $PREFIX from a scratch $WORK ------------
build_zlib() {
    local src; src=$(fetch_source zlib)
    mkdir -p "$PREFIX/lib" "$PREFIX/include/minizip"
    cd "$WORK"
    local c
    for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback \
             inffast inflate inftrees trees uncompr zutil; do
        $CC $OPT_CFLAGS -c "$src/$c.c" -o "$c.o"
    done
    $AR rcs "$PREFIX/lib/libz.a" ./*.o
    cp "$src/zlib.h" "$src/zconf.h" "$PREFIX/include/"
    rm -f ./*.o
    # minizip: the ZIP reader/writer from zlib's contrib tree
    for c in ioapi unzip zip iowin32; do
        $CC $OPT_CFLAGS -I"$src" -c "$src/contrib/minizip/$c.c" -o "$c.o"
    done
    $AR rcs "$PREFIX/lib/libminizip.a" ./*.o
    cp "$src"/contrib/minizip/{ioapi,unzip,zip,iowin32}.h "$PREFIX/include/minizip/"
    # miniunz: reference extractor used by the benchmark
    $CC $OPT_CFLAGS -I"$src" -I"$src/contrib/minizip" "$src/contrib/minizip/miniunz.c" \
        -o "$PREFIX/miniunz.exe" -L"$PREFIX/lib" -lminizip -lz -static
}

build_openssl() {
    local src; src=$(SKIP_PATCHES=1 fetch_source openssl)
    local target=mingw; [ "$ARCH" = x86_64 ] && target=mingw64
    cp -a "$src/." "$WORK/"
    cd "$WORK"
    # TLS 1.2/1.3 client with today's ciphers (AES-GCM, ChaCha20-Poly1305,
    # ECDHE with X25519 and the NIST curves, RSA and ECDSA certificates) and
    # nothing else: no engines, modules, legacy provider, DTLS, or
    # algorithms no server of ours negotiates.
    ./Configure "$target" --cross-compile-prefix="$HOST-" CC=gcc-posix CXX=g++-posix \
        --prefix="$PREFIX" --libdir=lib no-shared no-tests no-dso no-engine no-module \
        no-legacy no-fips no-autoload-config no-ui-console no-async no-static-engine \
        no-capieng no-padlockeng no-afalgeng no-devcryptoeng no-multiblock \
        no-ssl3 no-dtls no-dgram no-sctp no-srtp no-nextprotoneg no-psk no-srp no-ssl-trace \
        no-aria no-bf no-blake2 no-camellia no-cast no-des no-dh no-dsa no-ec2m no-gost \
        no-idea no-md4 no-mdc2 no-ocb no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed \
        no-siphash no-siv no-sm2 no-sm3 no-sm4 no-whirlpool \
        no-cmp no-cms no-comp no-ct no-ocsp no-rfc3779 no-ts no-filenames \
        $OPT_CFLAGS >/dev/null
    make -j"$JOBS" build_libs >/dev/null 2>&1
    make install_dev >/dev/null
}

build_curl() {
    local src; src=$(SKIP_PATCHES=1 fetch_source curl)
    cp -a "$src/." "$WORK/"
    cd "$WORK"
    # Debian's fixes, without the two patches that rename the library for
    # the GnuTLS and NSS flavours.
    local p
    while read -r p; do
        case "$p" in ''|\#*|*90_gnutls*|*99_nss*) continue;; esac
        patch -p1 -s <"debian/patches/$p"
    done <debian/patches/series
    [ configure -nt configure.ac ] || autoreconf -fi >/dev/null 2>&1
    local ssl=$DEP_openssl z=$DEP_zlib
    # SSPI: a proxy that asks for NTLM or Negotiate sign-in is answered with
    # the signed-in Windows user's credentials (secur32.dll, loaded at run time).
    CPPFLAGS="-I$ssl/include -I$z/include" LDFLAGS="-L$ssl/lib -L$z/lib" \
    LIBS="-lssl -lcrypto -lz -lws2_32 -lcrypt32 -lgdi32 -lbcrypt" \
    CC=$CC AR=$AR RANLIB=$RANLIB CFLAGS="$OPT_CFLAGS" \
    ./configure --host="$HOST" --prefix="$PREFIX" --disable-shared --enable-static \
        --disable-dependency-tracking --disable-cookies --disable-hsts --disable-doh \
        --disable-netrc --disable-dnsshuffle \
        --with-openssl="$ssl" --with-zlib="$z" --disable-openssl-auto-load-config \
        --without-ca-bundle --without-ca-path --disable-pthreads --enable-threaded-resolver \
        --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
        --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
        --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
        --disable-ntlm-wb --disable-unix-sockets --disable-alt-svc --enable-sspi \
        --without-brotli --without-zstd --without-libpsl --without-libidn2 \
        --without-nghttp2 --without-librtmp --without-libssh2 --without-schannel \
        --without-winidn --without-ngtcp2 --without-nghttp3 --without-quiche \
        --without-msh3 --without-hyper >/dev/null
    make -j"$JOBS" -C lib >/dev/null 2>&1
    make -C lib install >/dev/null
    make -C include install >/dev/null
    # curl.exe from the same tree: the benchmark's reference downloader
    make -j"$JOBS" -C src curl.exe LDFLAGS="-L$ssl/lib -L$z/lib -all-static" >/dev/null 2>&1 \
        && cp src/curl.exe "$PREFIX/curl.exe" || true
}

build_libjsoncpp() {
    local src; src=$(fetch_source libjsoncpp)
    cd "$WORK"
    cmake -S "$src" -B . -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(cmake_toolchain "$WORK")" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
        -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF \
        -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
        -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF -DJSONCPP_WITH_CMAKE_PACKAGE=ON >/dev/null
    cmake --build . -j"$JOBS" >/dev/null
    cmake --install . >/dev/null
}

# Only what MD5, hex and AES-ECB with the filters need. integer.cpp stays
# because the parameter templates every algorithm uses call into it; the
# template instances the whole library gets from dll.cpp come from a
# two-line file instead, which keeps the signature, DSA and RSA code out.
CRYPTOPP_SRCS="cryptlib.cpp cpu.cpp integer.cpp misc.cpp allocate.cpp algparam.cpp
    filters.cpp fips140.cpp queue.cpp mqueue.cpp basecode.cpp hex.cpp md5.cpp iterhash.cpp
    rijndael.cpp rijndael_simd.cpp rdtables.cpp modes.cpp sse_simd.cpp algebra.cpp asn.cpp
    nbtheory.cpp sha.cpp sha_simd.cpp pubkey.cpp kestrova_instances.cpp"

build_libcryptopp() {
    local src; src=$(fetch_source libcrypto++)
    cp -a "$src/." "$WORK/"
    cd "$WORK"
    printf '%s\n' '#define CRYPTOPP_MANUALLY_INSTANTIATE_TEMPLATES' '#include "pch.h"' \
        '#include "algparam.h"' '#include "filters.h"' '#include "integer.h"' \
        '#include "algebra.h"' '#include "modarith.h"' >kestrova_instances.cpp
    local srcs; srcs=$(echo $CRYPTOPP_SRCS)
    make -f GNUmakefile -j"$JOBS" CXX="$CXX" AR="$AR" RANLIB="$RANLIB" \
        CXXFLAGS="$OPT_CFLAGS" SRCS="$srcs" static >/dev/null 2>&1
    make -f GNUmakefile CXX="$CXX" AR="$AR" RANLIB="$RANLIB" PREFIX="$PREFIX" \
        SRCS="$srcs" install-lib >/dev/null
}

build_pugixml() {
    local src; src=$(fetch_source pugixml)
    cd "$WORK"
    cmake -S "$src" -B . -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(cmake_toolchain "$WORK")" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
        -DBUILD_SHARED_LIBS=OFF -DPUGIXML_BUILD_TESTS=OFF >/dev/null
    cmake --build . -j"$JOBS" >/dev/null
    cmake --install . >/dev/null
}

# zstd's library only (no programs, no threads): the updater rebuilds
# packages from delta files with its decoder; the tests make deltas with its
# encoder. The x86-64 Huffman assembly is GNU-ELF-only, so the C decoder is
# built on both targets.
build_libzstd() {
    local src; src=$(fetch_source libzstd)
    mkdir -p "$PREFIX/lib" "$PREFIX/include"
    cd "$WORK"
    local c
    for c in "$src"/lib/common/*.c "$src"/lib/compress/*.c "$src"/lib/decompress/*.c; do
        $CC $OPT_CFLAGS -DZSTD_DISABLE_ASM -DZSTD_MULTITHREAD=0 -I"$src/lib" -I"$src/lib/common" \
            -c "$c" -o "$(basename "$c" .c).o"
    done
    $AR rcs "$PREFIX/lib/libzstd.a" ./*.o
    cp "$src"/lib/zstd.h "$src"/lib/zstd_errors.h "$PREFIX/include/"
}

build_googletest() {
    local src=/usr/src/googletest
    cd "$WORK"
    cmake -S "$src" -B . -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(cmake_toolchain "$WORK")" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
        -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON >/dev/null
    cmake --build . -j"$JOBS" >/dev/null
    cmake --install . >/dev/null
}

# ---- driver ---------------------------------------------------------------
recipe_key() {
    local lib=$1 fn=$2 ver
    if [ "$lib" = googletest ]; then ver=$(dpkg-query -W -f='${Version}' googletest)
    else fetch_source "$lib" >/dev/null; ver=$(source_version "$lib"); fi
    { echo "$ver"; echo "$COMPILER_ID"; echo "$OPT_CFLAGS"; declare -f "$fn" cmake_toolchain;
      for d in "${@:3}"; do echo "$d"; done; } | sha256sum | cut -c1-16
}

build_one() {
    local lib=$1 fn=$2; shift 2
    local key; key=$(recipe_key "$lib" "$fn" "$@")
    local dest="$CACHE/$ARCH/$lib-$key"
    local var="DEP_${lib//[^a-zA-Z0-9]/}"
    # Two builds of one target at once (two clones on one machine) take
    # turns: the second finds the first one's result instead of deleting it.
    exec {buildfd}>"$dest.lock"
    flock "$buildfd"
    if [ -f "$dest/.done" ]; then
        progress "$lib" cached
    else
        progress "$lib" building
        local t_lib=$(date +%s)
        rm -rf "$dest" "$dest.work"; mkdir -p "$dest" "$dest.work"
        # errexit is void inside a condition, so the recipe runs as a plain
        # command in its own subshell and its status is taken afterwards.
        local rc
        set +e
        ( set -e; PREFIX=$dest; WORK=$dest.work; export PREFIX WORK; "$fn" )
        rc=$?
        set -e
        if [ "$rc" != 0 ]; then echo "[deps $ARCH] $lib failed" >&2; exit 1; fi
        rm -rf "$dest.work"; touch "$dest/.done"
        progress "$lib" done
        timing "library $lib ($ARCH)" "$(( $(date +%s) - t_lib ))"
    fi
    exec {buildfd}>&-
    printf -v "$var" '%s' "$dest"
    BUILT+=("$dest")
}

BUILT=()
build_one zlib build_zlib
build_one openssl build_openssl
build_one curl build_curl "$DEP_openssl" "$DEP_zlib"
build_one libjsoncpp build_libjsoncpp
build_one libcrypto++ build_libcryptopp "$CRYPTOPP_SRCS"
build_one pugixml build_pugixml
build_one libzstd build_libzstd
build_one googletest build_googletest

# Combined prefix: hard links into one tree, named after the set of keys.
combo_key=$(printf '%s\n' "${BUILT[@]}" | sha256sum | cut -c1-16)
PREFIX_ALL="$CACHE/$ARCH/prefix-$combo_key"
exec {prefixfd}>"$PREFIX_ALL.lock"
flock "$prefixfd"
if [ ! -f "$PREFIX_ALL/.done" ]; then
    rm -rf "$PREFIX_ALL"; mkdir -p "$PREFIX_ALL"
    for d in "${BUILT[@]}"; do cp -al "$d/." "$PREFIX_ALL/" 2>/dev/null || cp -a "$d/." "$PREFIX_ALL/"; done
    rm -f "$PREFIX_ALL/.done"; touch "$PREFIX_ALL/.done"
fi
progress all ready
echo "$PREFIX_ALL"
