# Read by cpack before it builds the packages.

# Each package's description begins with its own summary line; without
# this the project's one-line description would be put in front of it.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)

# Packages hold a Debian layout (/usr, /etc/default, /lib/systemd): a
# configure for a source install (/usr/local by default) makes none.
if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "Debian packages need -DCMAKE_INSTALL_PREFIX=/usr at "
          "configure time (this build installs to ${CPACK_PACKAGING_INSTALL_PREFIX})")
endif()
