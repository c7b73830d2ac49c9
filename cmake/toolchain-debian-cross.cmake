# Cross build for ARM Debian systems with Debian's cross compilers
# (crossbuild-essential-ARCH), for the architecture that XAP_CROSS_ARCH
# names: arm64 or armhf.
#
#   cmake -S . -B build-arm64 -DXAP_CROSS_ARCH=arm64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-debian-cross.cmake
#
# Programs built for the target run on the build machine through qemu-user
# with the cross sysroot, so ctest and gtest_discover_tests can run them.
set(XAP_CROSS_ARCH "${XAP_CROSS_ARCH}" CACHE STRING
    "Debian architecture of the cross build: arm64 or armhf")
# The checks of the compilers configure projects of their own: they get
# the architecture too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES XAP_CROSS_ARCH)

if(XAP_CROSS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(XAP_TARGET_TRIPLE aarch64-linux-gnu)
  set(xap_qemu qemu-aarch64)
elseif(XAP_CROSS_ARCH STREQUAL "armhf")
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(XAP_TARGET_TRIPLE arm-linux-gnueabihf)
  set(xap_qemu qemu-arm)
else()
  message(FATAL_ERROR "XAP_CROSS_ARCH is '${XAP_CROSS_ARCH}': arm64 or armhf")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(XAP_TARGET_SYSROOT /usr/${XAP_TARGET_TRIPLE})
set(XAP_DEBIAN_ARCH ${XAP_CROSS_ARCH})

set(CMAKE_C_COMPILER ${XAP_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${XAP_TARGET_TRIPLE}-g++)
# Debian's multiarch name of the target (lib/TRIPLE).
set(CMAKE_LIBRARY_ARCHITECTURE ${XAP_TARGET_TRIPLE})

# Headers, libraries and packages come from the target's tree only; build
# tools from the build machine.
set(CMAKE_FIND_ROOT_PATH ${XAP_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the target's .pc files only (Debian's multiarch
# directory), never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${XAP_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig")

set(CMAKE_CROSSCOMPILING_EMULATOR ${xap_qemu} -L ${XAP_TARGET_SYSROOT})
