# Read by cpack before it builds the packages. For a cross build,
# dpkg-shlibdeps (run by the DEB generator) learns the target architecture
# from DEB_HOST_ARCH, and so looks for the target's objdump and libraries.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()

# Each package's description begins with its own summary line; without
# this the project's one-line description would be put in front of it.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
