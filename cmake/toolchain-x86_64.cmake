# The 64-bit twin that runs every test.
set(KESTROVA_TARGET_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
