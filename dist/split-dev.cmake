# CPack pre-build script: the install rules of the library, its headers
# and its package files carry no component, so CPack staged them with the
# programs; move them into the staging tree of the "dev" component.
set(from "${CPACK_TEMPORARY_DIRECTORY}/Unspecified")
set(to "${CPACK_TEMPORARY_DIRECTORY}/dev")
if(NOT IS_DIRECTORY "${from}" OR NOT IS_DIRECTORY "${to}")
  message(FATAL_ERROR "split-dev: no staging trees in ${CPACK_TEMPORARY_DIRECTORY}")
endif()

file(GLOB_RECURSE staged RELATIVE "${from}" LIST_DIRECTORIES false "${from}/*")
set(moved 0)
foreach(path IN LISTS staged)
  # Headers, the static library and the link name of a shared one, the
  # pkg-config file and the CMake package; a shared library's versioned
  # file stays with the programs that need it.
  if(path MATCHES "/include/" OR path MATCHES "/libxap\\.a$"
     OR path MATCHES "/libxap\\.so$" OR path MATCHES "/pkgconfig/xap\\.pc$"
     OR path MATCHES "/cmake/xap/")
    get_filename_component(dir "${to}/${path}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(RENAME "${from}/${path}" "${to}/${path}")
    math(EXPR moved "${moved} + 1")
  endif()
endforeach()
# Rules that name the component "dev" themselves leave nothing to move.
file(GLOB_RECURSE library "${to}/*/libxap.a" "${to}/*/libxap.so")
if(NOT library)
  message(FATAL_ERROR "split-dev: no library in the dev package (moved ${moved} files)")
endif()

# Drop the directories the move left empty.
file(GLOB_RECURSE dirs LIST_DIRECTORIES true "${from}/*")
list(REVERSE dirs)
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY "${dir}")
    file(GLOB entries "${dir}/*")
    if(NOT entries)
      file(REMOVE "${dir}")
      file(REMOVE_RECURSE "${dir}")
    endif()
  endif()
endforeach()
