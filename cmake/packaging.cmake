# The man pages of the tools, and a Debian package of the plugin and the
# tools made with CPack (`cpack` in the build directory, or the
# `package` target).
include(GNUInstallDirs)

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_bin ${PROJECT_BINARY_DIR}/packaging)

# Both compressed without a name or timestamp (gzip -n), so that the package's
# content depends on the sources only.
find_program(GZIP gzip REQUIRED)
set(_man_pages cirrova-sample.1 cirrova-status.1)
set(_compressed ${_pkg_bin}/changelog.gz)
configure_file(${_pkg_src}/changelog ${_pkg_bin}/changelog COPYONLY)
foreach(_page IN LISTS _man_pages)
  configure_file(${_pkg_src}/${_page}.in ${_pkg_bin}/${_page} @ONLY)
  list(APPEND _compressed ${_pkg_bin}/${_page}.gz)
endforeach()
list(TRANSFORM _compressed REPLACE "\\.gz$" "" OUTPUT_VARIABLE _uncompressed)
add_custom_command(OUTPUT ${_compressed}
  COMMAND ${GZIP} -9nkf ${_uncompressed}
  DEPENDS ${_uncompressed}
  COMMENT "Compressing the man pages and the changelog" VERBATIM)
add_custom_target(cirrova-docs ALL DEPENDS ${_compressed})

list(TRANSFORM _man_pages APPEND ".gz" OUTPUT_VARIABLE _man_gz)
list(TRANSFORM _man_gz PREPEND "${_pkg_bin}/")
install(FILES ${_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The package's own documents: only the package installs them.
install(FILES ${_pkg_src}/copyright ${_pkg_bin}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

# The changelog's latest entry names the release being packaged.
file(STRINGS ${_pkg_src}/changelog _latest LIMIT_COUNT 1)
if(NOT _latest MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog starts with '${_latest}', "
                  "not an entry for ${PROJECT_NAME} ${PROJECT_VERSION}")
endif()

# ------------------------------------------------------------- the package
set(CIRROVA_MAINTAINER "The Cirrova developers <cirrova@users.noreply.example>"
    CACHE STRING "Maintainer of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_VERBATIM_VARIABLES ON) # the description holds quotes
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${CIRROVA_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # cirrova_1.2.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs) # ntfs-3g's section
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(DPKG dpkg)
if(DPKG)
  execute_process(COMMAND ${DPKG} --print-architecture
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# 2017.3.23AR.6 is the first driver release that loads a plugin for the cloud
# tags and hands it create, link and unlink in placeholder directories.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ntfs-3g (>= 1:2017.3.23AR.6)")
# The libraries the tool links (libntfs-3g, libstdc++, libc) come from
# dpkg-shlibdeps, which is in dpkg-dev.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found (package dpkg-dev): "
                 "the package will not depend on the libraries it links")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ntfs-3g plugin for Windows cloud-sync placeholders")
# The summary is the synopsis line, this the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
Windows cloud-sync clients (OneDrive and others built on the Cloud Files
API) leave placeholders on NTFS volumes: files and directories carrying a
cloud reparse point, which ntfs-3g alone shows as broken symbolic links.
.
With this plugin the driver lists placeholder directories and lets them
take new files, links, renames and removals, serves placeholder files whose
content is on the disk as regular files, and reports \"Object is remote\"
for files whose content is only online.
.
Also contains cirrova-status, which tells which files of a mounted tree
have their content on the disk (to copy only those), and cirrova-sample,
which writes an NTFS image with placeholders to try the plugin on.")

# The plugin goes where the driver looks, <libdir>/ntfs-3g, an absolute path
# that need not lie under the install prefix: stage the installation with
# DESTDIR so that absolute destinations land at their own path in the
# package, and the rest under /usr (CPACK_INSTALL_PREFIX is the prefix CPack
# installs with in that mode).
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Everything `cmake --install` installs, then the package's own documents.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")

# CPack's installation rewrites the build's install_manifest.txt, which the
# uninstall target reads: keep the one of the last `cmake --install` across it.
set(CPACK_CIRROVA_MANIFEST ${PROJECT_BINARY_DIR}/install_manifest.txt)
set(CPACK_CIRROVA_MANIFEST_SAVED ${_pkg_bin}/manifest-before-cpack)
set(CPACK_PROJECT_CONFIG_FILE ${_pkg_src}/cpack-save-manifest.cmake) # before installing
set(CPACK_PRE_BUILD_SCRIPTS ${_pkg_src}/cpack-restore-manifest.cmake) # after it
include(CPack)
