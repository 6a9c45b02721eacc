# Shared part of the two mingw-w64 toolchain files. The including file sets
# KESTROVA_TARGET_ARCH (i686 or x86_64) before including this one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KESTROVA_TARGET_ARCH})
set(_host ${KESTROVA_TARGET_ARCH}-w64-mingw32)

# The posix thread model: with the win32 model GCC 12 has no std::thread.
set(CMAKE_C_COMPILER ${_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_host}-windres)
set(CMAKE_OBJDUMP ${_host}-objdump)

# Third-party libraries, built by ci/build-deps.sh (path handed in by the
# build command; kept across try_compile projects).
set(KESTROVA_DEPS_PREFIX "" CACHE PATH "Install prefix of the cross-built libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTROVA_DEPS_PREFIX KESTROVA_TARGET_ARCH)
set(CMAKE_FIND_ROOT_PATH /usr/${_host} ${KESTROVA_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Programs run under Wine: the 64-bit loader natively, the 32-bit one through
# qemu-user (see ci/setup-host.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${KESTROVA_TARGET_ARCH})
