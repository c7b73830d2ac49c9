# CPack pre-build script of a cross build: the dependencies of xap-hub from
# its binaries. dpkg-shlibdeps reads the target's libraries in the cross
# sysroot; the Debian packages that hold those (libc6-arm64-cross and the
# like) name the target's packages arch-qualified (libc6:arm64) or by
# their own cross name (libgcc-s1-arm64-cross). Both become the target's
# plain package names (libc6, libgcc-s1), as a native build gives them.
set(arch "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
set(stage "${CPACK_TEMPORARY_DIRECTORY}/Unspecified")
file(GLOB_RECURSE candidates LIST_DIRECTORIES false "${stage}/*")
set(elves "")
foreach(file IN LISTS candidates)
  if(NOT IS_SYMLINK "${file}")
    file(READ "${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND elves "${file}")
    endif()
  endif()
endforeach()
if(NOT elves)
  message(FATAL_ERROR "cross-depends: no programs in ${stage}")
endif()

set(work "${CPACK_TEMPORARY_DIRECTORY}/cross-depends")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control"
     "Source: xap\n\nPackage: xap-hub\nArchitecture: any\n")
set(private "")
foreach(dir IN LISTS CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
  list(APPEND private "-l${dir}")
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${arch}
          dpkg-shlibdeps -O ${private} -e ${elves}
  WORKING_DIRECTORY "${work}"
  OUTPUT_VARIABLE substvars ERROR_VARIABLE errors RESULT_VARIABLE result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cross-depends: dpkg-shlibdeps failed:\n${errors}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${substvars}")
string(REPLACE ":${arch}" "" depends "${depends}")
string(REPLACE "-${arch}-cross" "" depends "${depends}")
if(NOT depends MATCHES "libc6")
  message(FATAL_ERROR "cross-depends: unexpected result '${substvars}'")
endif()
message(STATUS "cross-depends: xap-hub depends on ${depends}")
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS "${depends}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
