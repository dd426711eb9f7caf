# Read by cpack for each generator, before it installs into its staging
# directory: the RPM takes its own documents in place of the Debian
# package's, and is not relocatable (its plugin must be where the driver
# looks); then the build's install manifest is saved.
if(CPACK_GENERATOR STREQUAL "RPM")
  list(TRANSFORM CPACK_INSTALL_CMAKE_PROJECTS REPLACE "^debian$" "rpm")
  set(CPACK_PACKAGE_RELOCATABLE OFF)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/cpack-save-manifest.cmake)
