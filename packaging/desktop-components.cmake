# Which of the file managers' packages this build makes: one for each of the
# components emblems, nautilus and dolphin that has install rules
# (CIRROVA_DESKTOP_PACKAGES: cirrova-emblems...), and the KDE Frameworks
# generation the Dolphin plugin is built for (CIRROVA_DOLPHIN_KF: 6 or 5,
# whichever desktop/dolphin found first, KF6). Read after desktop/.
get_cmake_property(_cirrova_components COMPONENTS)
set(CIRROVA_DESKTOP_PACKAGES)
foreach(_component emblems nautilus dolphin)
  if(_component IN_LIST _cirrova_components)
    list(APPEND CIRROVA_DESKTOP_PACKAGES ${PROJECT_NAME}-${_component})
  endif()
endforeach()
# desktop/dolphin says which in the global property CIRROVA_DOLPHIN_KF;
# otherwise, which KIO its find_package found.
get_property(CIRROVA_DOLPHIN_KF GLOBAL PROPERTY CIRROVA_DOLPHIN_KF)
if(NOT CIRROVA_DOLPHIN_KF)
  if(KF6KIO_DIR)
    set(CIRROVA_DOLPHIN_KF 6)
  elseif(KF5KIO_DIR)
    set(CIRROVA_DOLPHIN_KF 5)
  endif()
endif()
