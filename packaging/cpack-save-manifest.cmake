# Read by cpack before it installs into its staging directory: saves the
# build's install manifest (into a directory left empty when there is none).
# A copy left by a cpack run that failed is the one to keep.
if(NOT IS_DIRECTORY "${CPACK_CIRROVA_MANIFEST_SAVED}")
  file(MAKE_DIRECTORY "${CPACK_CIRROVA_MANIFEST_SAVED}")
  if(EXISTS "${CPACK_CIRROVA_MANIFEST}")
    file(READ "${CPACK_CIRROVA_MANIFEST}" _manifest)
    file(WRITE "${CPACK_CIRROVA_MANIFEST_SAVED}/install_manifest.txt" "${_manifest}")
  endif()
endif()
