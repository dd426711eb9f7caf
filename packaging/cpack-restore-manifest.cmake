# Run by cpack once it has installed into its staging directory: puts back
# the install manifest cpack-save-manifest.cmake saved, or removes the one
# the staging installation wrote where there was none.
if(EXISTS "${CPACK_CIRROVA_MANIFEST_SAVED}/install_manifest.txt")
  file(RENAME "${CPACK_CIRROVA_MANIFEST_SAVED}/install_manifest.txt" "${CPACK_CIRROVA_MANIFEST}")
else()
  file(REMOVE "${CPACK_CIRROVA_MANIFEST}")
endif()
file(REMOVE_RECURSE "${CPACK_CIRROVA_MANIFEST_SAVED}")
# Written by the staging installation of the package-only documents.
get_filename_component(_dir "${CPACK_CIRROVA_MANIFEST}" DIRECTORY)
file(REMOVE "${_dir}/install_manifest_debian.txt" "${_dir}/install_manifest_rpm.txt")
