# libseccomp for the sandbox's system-call filter, where pkg-config finds it and it links with
# the compiler in use (a cross build may find the build machine's copy only). Without it the
# program restricts itself with Landlock alone. KSZ_HAVE_SECCOMP tells the rest of the build.
option(KSZ_SECCOMP "Filter system calls with libseccomp when it is found" ON)
set(KSZ_HAVE_SECCOMP OFF)
if(KSZ_SECCOMP)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(KSZ_LIBSECCOMP QUIET IMPORTED_TARGET libseccomp)
  endif()
  if(KSZ_LIBSECCOMP_FOUND)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_LIBRARIES PkgConfig::KSZ_LIBSECCOMP)
    check_cxx_source_compiles(
      "#include <seccomp.h>\nint main() { seccomp_release(seccomp_init(SCMP_ACT_ALLOW)); }"
      KSZ_LIBSECCOMP_LINKS)
    unset(CMAKE_REQUIRED_LIBRARIES)
    if(KSZ_LIBSECCOMP_LINKS)
      set(KSZ_HAVE_SECCOMP ON)
    endif()
  endif()
endif()
message(STATUS "KSZ sandbox: seccomp ${KSZ_HAVE_SECCOMP}")
