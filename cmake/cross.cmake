# Cross build for a Debian machine of another architecture with Debian's cross compiler:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake -DKSZ_CROSS=arm-linux-gnueabihf ...
# Test binaries run under qemu-user (no binfmt needed). pkg-config sees only the foreign
# architecture's own .pc files, so an optional library drops out unless its foreign -dev package
# is installed.
set(CMAKE_SYSTEM_NAME Linux)
# KSZ_CROSS: the Debian triple, e.g. aarch64-linux-gnu. KSZ_CROSS_PREFIX: where libraries built
# for the foreign machine (GoogleTest) are installed. Both are handed on through the environment
# to the test projects CMake configures on its own (compiler and link-time optimisation checks).
foreach(v KSZ_CROSS KSZ_CROSS_PREFIX)
  if(${v})
    set(ENV{${v}} "${${v}}")
  else()
    set(${v} "$ENV{${v}}")
  endif()
endforeach()
if(KSZ_CROSS MATCHES "^arm-")
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(ksz_qemu qemu-arm-static)
elseif(KSZ_CROSS MATCHES "^aarch64-")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(ksz_qemu qemu-aarch64-static)
elseif(KSZ_CROSS MATCHES "^s390x-")
  set(CMAKE_SYSTEM_PROCESSOR s390x)
  set(ksz_qemu qemu-s390x-static)
else()
  message(FATAL_ERROR "KSZ_CROSS: unknown triple '${KSZ_CROSS}'")
endif()
set(CMAKE_C_COMPILER ${KSZ_CROSS}-gcc)
set(CMAKE_CXX_COMPILER ${KSZ_CROSS}-g++)
find_program(ksz_qemu_path ${ksz_qemu} REQUIRED)
# The foreign loader is run as the program, at its real path, rather than giving qemu a sysroot
# (-L): with a sysroot qemu shows that sysroot's own / and /usr wherever a program lists them.
file(GLOB ksz_loader /usr/${KSZ_CROSS}/lib/ld-linux*.so.* /usr/${KSZ_CROSS}/lib/ld64.so.*)
list(GET ksz_loader 0 ksz_loader)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ksz_qemu_path} ${ksz_loader} --library-path /usr/${KSZ_CROSS}/lib)
set(CMAKE_FIND_ROOT_PATH /usr/${KSZ_CROSS} /usr/lib/${KSZ_CROSS} ${KSZ_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KSZ_CROSS}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
