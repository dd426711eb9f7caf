# Read by cpack for each generator, before it installs into its staging
# directory: the RPM takes its own documents in place of the Debian
# package's, and is not relocatable (its plugin must be where the driver
# looks); the Debian package is made only with its library dependencies
# (with dpkg-shlibdeps and file at hand);
# then the build's install manifest is saved.
if(CPACK_GENERATOR STREQUAL "DEB")
  # CPack looks for dpkg-shlibdeps as this does, and without it leaves the
  # dependencies out. Only a file that can be run counts (CMP0109).
  cmake_policy(PUSH)
  cmake_policy(SET CMP0109 NEW)
  find_program(CPACK_CIRROVA_SHLIBDEPS dpkg-shlibdeps)
  # CPack runs `file` on each of the package's files to find the programs
  # that dpkg-shlibdeps reads, and stops without it.
  find_program(CPACK_CIRROVA_FILE file)
  cmake_policy(POP)
  if(NOT CPACK_CIRROVA_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found: without it the package would not depend on "
                        "the libraries its programs need. Install dpkg-dev, then run cpack again.")
  endif()
  if(NOT CPACK_CIRROVA_FILE)
    message(FATAL_ERROR "file not found: CPack needs it to find the package's programs, whose "
                        "libraries the package depends on. Install file, then run cpack again.")
  endif()
endif()
if(CPACK_GENERATOR STREQUAL "RPM")
  list(TRANSFORM CPACK_INSTALL_CMAKE_PROJECTS REPLACE "^debian$" "rpm")
  set(CPACK_PACKAGE_RELOCATABLE OFF)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/cpack-save-manifest.cmake)
