# Read by cpack for each generator, before it installs into its staging
# directory: the RPM takes its own documents in place of the Debian
# package's, and is not relocatable (its plugin must be where the driver
# looks); the Debian package is made only with its library dependencies;
# then the build's install manifest is saved.
if(CPACK_GENERATOR STREQUAL "DEB")
  # CPack looks for it as this does, and without it leaves them out. Only
  # a file that can be run counts (CMP0109).
  cmake_policy(PUSH)
  cmake_policy(SET CMP0109 NEW)
  find_program(CPACK_CIRROVA_SHLIBDEPS dpkg-shlibdeps)
  cmake_policy(POP)
  if(NOT CPACK_CIRROVA_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found: without it the package would not depend on "
                        "the libraries its programs need. Install dpkg-dev, then run cpack again.")
  endif()
endif()
if(CPACK_GENERATOR STREQUAL "RPM")
  list(TRANSFORM CPACK_INSTALL_CMAKE_PROJECTS REPLACE "^debian$" "rpm")
  set(CPACK_PACKAGE_RELOCATABLE OFF)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/cpack-save-manifest.cmake)
