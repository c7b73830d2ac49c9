# Writes PROJECT_BINARY_DIR/xap.pc for the prefix xap_pc_prefix; included
# at configure time and, by the install rules, at install time. A library
# or include directory given relative (as GNUInstallDirs gives them, also
# a multiarch lib/x86_64-linux-gnu) is placed below ${prefix}.
foreach(dir LIBDIR INCLUDEDIR)
  set(xap_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  if(NOT IS_ABSOLUTE "${xap_pc_${dir}}")
    set(xap_pc_${dir} "\${prefix}/${xap_pc_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/xap.pc.in ${PROJECT_BINARY_DIR}/xap.pc @ONLY)
