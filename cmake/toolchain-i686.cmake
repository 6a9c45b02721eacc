# The shipped 32-bit build.
set(KESTROVA_TARGET_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
