# Read by cpack before it builds the packages.

# Each package's description begins with its own summary line; without
# this the project's one-line description would be put in front of it.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
