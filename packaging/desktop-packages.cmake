# What the file managers show, each in a Debian package of its own, so that
# installing the plugin's package pulls in no desktop: cirrova-emblems,
# cirrova-nautilus and, where the Dolphin plugin is built, cirrova-dolphin.
# Each is made by cpack from a configuration of its own,
# CPackConfig-<package>.cmake in the build directory: the plugin package's
# (CPackConfig.cmake) with that package's install component, name, version,
# description and dependencies (`cmake --build . --target package_desktop`
# makes them all). The RPM subpackages come from packaging/cirrova.spec.
# Included by packaging.cmake after CPack.
include(${CMAKE_CURRENT_LIST_DIR}/desktop-components.cmake)

# A Dolphin of the plugin's KDE Frameworks (Dolphin 24.02 was the first on
# KF6), so that apt refuses the package built on Debian 12 on Debian 13 and
# the other way round; its version tells which it is.
set(_kf ${CIRROVA_DOLPHIN_KF})
if(_kf EQUAL 6)
  set(_dolphin "dolphin (>= 4:24)")
else()
  set(_dolphin "dolphin (<< 4:24)")
endif()

set(_emblems_summary "emblems of the cloud-sync states for file managers")
set(_emblems_description "\
The emblems the Cirrova file manager extensions draw on each entry of an
NTFS volume: online-only, partly on the disk, on the disk, pinned,
unpinned, placeholder folder, reading as zeros, unknown reparse point and
damaged. Scalable icons in the hicolor theme.")
set(_emblems_arch all)
set(_emblems_depends "hicolor-icon-theme")
set(_emblems_section misc)
set(_emblems_recommends "")

set(_nautilus_summary "GNOME Files extension showing cloud-sync states")
set(_nautilus_description "\
Shows the cloud-sync state of every entry of an NTFS volume in GNOME Files
(Nautilus): an Availability column in the list view, visible by default,
and an emblem on each entry. Placeholders of Windows cloud-sync clients
(OneDrive and others) are told apart as online-only, partly on the disk,
on the disk, pinned or unpinned, through ntfs-3g with the cirrova plugin;
on the kernel's ntfs3 driver, online-only files are marked as reading as
zeros.")
set(_nautilus_arch all)
set(_nautilus_depends "nautilus (>= 43), python3-nautilus (>= 4.0), python3-gi, \
${PROJECT_NAME}-emblems (= ${PROJECT_VERSION})")
set(_nautilus_section gnome)
# The plugin, without which ntfs-3g shows placeholders as broken links
# (ntfs3 needs none).
set(_nautilus_recommends ${PROJECT_NAME})

set(_dolphin_summary "Dolphin plugin showing cloud-sync states as emblems")
set(_dolphin_description "\
Shows the cloud-sync state of every entry of an NTFS volume in Dolphin as
an emblem on its icon. Placeholders of Windows cloud-sync clients (OneDrive
and others) are told apart as online-only, partly on the disk, on the
disk, pinned or unpinned, through ntfs-3g with the cirrova plugin; on the
kernel's ntfs3 driver, online-only files are marked as reading as zeros.
.
Built for KDE Frameworks ${_kf}.")
set(_dolphin_arch ${CIRROVA_DEB_ARCHITECTURE})
set(_dolphin_depends "${_dolphin}, ${PROJECT_NAME}-emblems (= ${PROJECT_VERSION})")
set(_dolphin_version ${PROJECT_VERSION}+kf${_kf})
set(_dolphin_section kde)
set(_dolphin_recommends ${PROJECT_NAME})

foreach(_package IN LISTS CIRROVA_DESKTOP_PACKAGES)
  string(REPLACE "${PROJECT_NAME}-" "" _component ${_package})
  # Each package's own documents, as the plugin's package has them.
  install(FILES ${_pkg_src}/copyright ${_pkg_bin}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}
    COMPONENT ${_component}-debian EXCLUDE_FROM_ALL)
  foreach(_field version arch section depends recommends summary description)
    set(_${_field} "${_${_component}_${_field}}")
  endforeach()
  if(NOT _version)
    set(_version ${PROJECT_VERSION})
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CPackConfig-${_package}.cmake @ONLY CONTENT [[
include("@PROJECT_BINARY_DIR@/CPackConfig.cmake")
set(CPACK_PACKAGE_NAME "@_package@")
set(CPACK_PACKAGE_FILE_NAME "@_package@")
set(CPACK_COMPONENTS_ALL "")
set(CPACK_INSTALL_CMAKE_PROJECTS
    "@PROJECT_BINARY_DIR@;@PROJECT_NAME@;@_component@;/"
    "@PROJECT_BINARY_DIR@;@PROJECT_NAME@;@_component@-debian;/")
set(CPACK_DEBIAN_PACKAGE_VERSION "@_version@")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "@_arch@")
set(CPACK_DEBIAN_PACKAGE_SECTION "@_section@")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "@_depends@")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "@_recommends@")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "@_summary@")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "@_description@")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "")
]])
endforeach()

if(CIRROVA_DESKTOP_PACKAGES)
  set(_commands)
  foreach(_package IN LISTS CIRROVA_DESKTOP_PACKAGES)
    list(APPEND _commands COMMAND ${CMAKE_CPACK_COMMAND} --config CPackConfig-${_package}.cmake)
  endforeach()
  add_custom_target(package_desktop ${_commands}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "Making the packages ${CIRROVA_DESKTOP_PACKAGES}" VERBATIM)
endif()
