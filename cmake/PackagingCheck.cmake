# Read by cpack before it makes packages (CPACK_PROJECT_CONFIG_FILE): packages install into
# /usr, and a build configured for another prefix has its libraries, units and Python module
# laid out for that one (no multiarch directory, a site-packages Debian's python3 does not
# read), so it is refused instead of packaged wrongly.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_OFFLINEALGO_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "This build is configured for the prefix ${CPACK_OFFLINEALGO_INSTALL_PREFIX}; Debian "
    "packages need one configured with -DCMAKE_INSTALL_PREFIX=/usr (see cmake/Packaging.cmake).")
endif()
