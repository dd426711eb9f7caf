# The man pages of the tools, and a Debian package of the plugin and the
# tools made with CPack (`cpack` in the build directory, or the
# `package` target); `cpack -G RPM` makes an RPM of them.
include(GNUInstallDirs)

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_bin ${PROJECT_BINARY_DIR}/packaging)

# All compressed without a name or timestamp (gzip -n), so that the package's
# content depends on the sources only. The README is the user guide.
find_program(GZIP gzip REQUIRED)
set(_man_pages cirrova-sample.1 cirrova-status.1 cirrova.7)
set(_compressed ${_pkg_bin}/changelog.gz ${_pkg_bin}/README.md.gz)
configure_file(${_pkg_src}/changelog ${_pkg_bin}/changelog COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/README.md ${_pkg_bin}/README.md COPYONLY)
foreach(_page IN LISTS _man_pages)
  configure_file(${_pkg_src}/${_page}.in ${_pkg_bin}/${_page} @ONLY)
  list(APPEND _compressed ${_pkg_bin}/${_page}.gz)
endforeach()
list(TRANSFORM _compressed REPLACE "\\.gz$" "" OUTPUT_VARIABLE _uncompressed)
add_custom_command(OUTPUT ${_compressed}
  COMMAND ${GZIP} -9nkf ${_uncompressed}
  DEPENDS ${_uncompressed}
  COMMENT "Compressing the man pages, the changelog and the README" VERBATIM)
add_custom_target(cirrova-docs ALL DEPENDS ${_compressed})

foreach(_page IN LISTS _man_pages)
  string(REGEX REPLACE ".*\\." "" _section ${_page})
  install(FILES ${_pkg_bin}/${_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
endforeach()
# The packages' own documents: only the packages install them (the RPM's
# changelog is in its header; its documents are not compressed).
install(FILES ${_pkg_src}/copyright ${_pkg_bin}/changelog.gz ${_pkg_bin}/README.md.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${_pkg_src}/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/${PROJECT_NAME}
  COMPONENT rpm EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT rpm EXCLUDE_FROM_ALL)

# The changelog's latest entry names the release being packaged.
file(STRINGS ${_pkg_src}/changelog _latest LIMIT_COUNT 1)
if(NOT _latest MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog starts with '${_latest}', "
                  "not an entry for ${PROJECT_NAME} ${PROJECT_VERSION}")
endif()

# ------------------------------------------------------------- the package
set(CIRROVA_MAINTAINER "The Cirrova developers <cirrova@users.noreply.example>"
    CACHE STRING "Maintainer of the Debian package, packager of the RPM")

set(CPACK_GENERATOR DEB)
set(CPACK_VERBATIM_VARIABLES ON) # the description holds quotes
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${CIRROVA_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # cirrova_1.2.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs) # ntfs-3g's section
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CIRROVA_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CIRROVA_DEB_ARCHITECTURE})
endif()
# 2017.3.23AR.6 is the first driver release that loads a plugin for the cloud
# tags and hands it create, link and unlink in placeholder directories.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ntfs-3g (>= 1:2017.3.23AR.6)")
# The libraries the tools link (libntfs-3g, libstdc++, libc), with the
# versions they need, come from dpkg-shlibdeps, which is in dpkg-dev. CPack
# would make a package without them when it is missing, one that installs
# where its programs cannot start: cpack refuses instead, as it does
# without `file`, which CPack runs to find the programs
# (cpack-generator.cmake).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT DPKG_SHLIBDEPS)
  message(STATUS "dpkg-shlibdeps not found: the Debian package needs it for its library "
                 "dependencies, install dpkg-dev before running cpack")
endif()
find_program(CIRROVA_FILE_COMMAND file)
if(NOT CIRROVA_FILE_COMMAND)
  message(STATUS "file not found: CPack needs it to find the Debian package's programs, "
                 "install file before running cpack")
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
A udev rule and its probe send NTFS volumes that hold placeholders to
ntfs-3g when udisks mounts them; other NTFS volumes keep the system's
driver.
.
Also contains cirrova-status, which tells which files of a mounted tree
have their content on the disk (to copy only those), and cirrova-sample,
which writes an NTFS image with placeholders to try the plugin on.")

# udevd reads the udev rule at once after an install, an upgrade or a
# removal (packaging/udev-reload), as postinst and postrm of the Debian
# package and %post and %postun of the RPM.
configure_file(${_pkg_src}/udev-reload ${_pkg_bin}/postinst COPYONLY)
configure_file(${_pkg_src}/udev-reload ${_pkg_bin}/postrm COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_pkg_bin}/postinst ${_pkg_bin}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${_pkg_src}/udev-reload)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${_pkg_src}/udev-reload)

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
# What `cmake --install` installs without a component of its own (the
# plugin, the tools, the udev rule, the man pages: not the file managers'
# parts, which are packaged apart), then the package's own documents (the
# RPM's: see cpack-generator.cmake).
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")

# ------------------------------------------------------------- the RPM
# `cpack -G RPM` in a build configured with -DCIRROVA_PLUGIN_DIR=/usr/lib64/ntfs-3g
# makes cirrova-1.2.0-1.x86_64.rpm. Its summary, group, license, URL,
# dependency, description and changelog are those of packaging/cirrova.spec,
# the file distributions rebuild the package from, so that the two agree.
file(READ ${_pkg_src}/cirrova.spec _spec)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pkg_src}/cirrova.spec)
foreach(_tag Version Summary Group License URL Requires)
  if(NOT _spec MATCHES "\n${_tag}: *([^\n]+)")
    message(FATAL_ERROR "packaging/cirrova.spec has no ${_tag} tag")
  endif()
  set(_spec_${_tag} "${CMAKE_MATCH_1}")
endforeach()
if(NOT _spec_Version STREQUAL PROJECT_VERSION)
  message(WARNING "packaging/cirrova.spec is for version ${_spec_Version}, "
                  "not ${PROJECT_NAME} ${PROJECT_VERSION}")
endif()
# Each up to the next section: neither holds a "%".
if(NOT _spec MATCHES "\n%description\n([^%]+)\n%")
  message(FATAL_ERROR "packaging/cirrova.spec has no %description")
endif()
string(STRIP "${CMAKE_MATCH_1}" CPACK_RPM_PACKAGE_DESCRIPTION)
if(NOT _spec MATCHES "\n%changelog\n([^%]+)$")
  message(FATAL_ERROR "packaging/cirrova.spec has no %changelog at its end")
endif()
file(WRITE ${_pkg_bin}/rpm-changelog "${CMAKE_MATCH_1}")

set(CPACK_RPM_FILE_NAME RPM-DEFAULT) # cirrova-1.2.0-1.x86_64.rpm
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_SUMMARY ${_spec_Summary})
set(CPACK_RPM_PACKAGE_GROUP ${_spec_Group})
set(CPACK_RPM_PACKAGE_LICENSE ${_spec_License})
set(CPACK_RPM_PACKAGE_URL ${_spec_URL})
string(REGEX REPLACE " *<.*" "" CPACK_RPM_PACKAGE_VENDOR "${CIRROVA_MAINTAINER}")
set(CPACK_RPM_PACKAGE_REQUIRES ${_spec_Requires})
set(CPACK_RPM_CHANGELOG_FILE ${_pkg_bin}/rpm-changelog)
# No /usr/lib/.build-id links: there is no debuginfo package to lead to.
set(CPACK_RPM_SPEC_MORE_DEFINE "Packager: ${CIRROVA_MAINTAINER}\n%define _build_id_links none")
# Directories of the system, which the filesystem package owns.
set(_prefix ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    ${_prefix}/${CMAKE_INSTALL_MANDIR} ${_prefix}/${CMAKE_INSTALL_MANDIR}/man1
    ${_prefix}/${CMAKE_INSTALL_MANDIR}/man7 ${_prefix}/${CMAKE_INSTALL_DATAROOTDIR}/licenses
    ${_prefix}/lib ${_prefix}/${CIRROVA_UDEV_DIR} ${_prefix}/${CIRROVA_UDEV_DIR}/rules.d)
# Listed here, the plugin is a plain file: CPack marks every file installed
# to an absolute destination as %config otherwise. Executable, as shared
# objects are on those systems and as the spec file's build installs it.
get_target_property(_plugin cirrova OUTPUT_NAME)
set(CPACK_RPM_USER_FILELIST
    "%attr(0755,root,root) ${CIRROVA_PLUGIN_DIR}/${_plugin}${CMAKE_SHARED_MODULE_SUFFIX}"
    "%license ${_prefix}/${CMAKE_INSTALL_DATAROOTDIR}/licenses/${PROJECT_NAME}/copyright")

# CPack's installation rewrites the build's install_manifest.txt, which the
# uninstall target reads: keep the one of the last `cmake --install` across it.
set(CPACK_CIRROVA_MANIFEST ${PROJECT_BINARY_DIR}/install_manifest.txt)
set(CPACK_CIRROVA_MANIFEST_SAVED ${_pkg_bin}/manifest-before-cpack)
set(CPACK_PROJECT_CONFIG_FILE ${_pkg_src}/cpack-generator.cmake) # before installing
set(CPACK_PRE_BUILD_SCRIPTS ${_pkg_src}/cpack-restore-manifest.cmake) # after it
include(CPack)
include(${CMAKE_CURRENT_LIST_DIR}/desktop-packages.cmake)
