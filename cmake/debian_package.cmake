# CPack runs this after installing into its staging tree and before it packs
# the tree: Debian's policy for a binary package asks for a copyright file
# and a compressed changelog in /usr/share/doc/<package>, and compressed
# manual pages. gzip -n keeps file names and times out, so that the same
# tree always gives the same bytes. (The stripping is CPACK_STRIP_FILES.)
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/${CPACK_TUVIK_DOCDIR}")

function(gzip_into source target)
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${source}: status ${status}")
  endif()
endfunction()

file(GLOB pages "${root}/${CPACK_TUVIK_MANDIR}/man*/*.[1-9]")
foreach(page IN LISTS pages)
  gzip_into("${page}" "${page}.gz")
  file(REMOVE "${page}")
endforeach()

# The copyright file carries the licence text, so the plain LICENSE copy
# would only repeat it.
file(REMOVE "${doc}/LICENSE")
file(COPY "${CPACK_TUVIK_DEBIAN_DIR}/copyright" DESTINATION "${doc}")
gzip_into("${CPACK_TUVIK_DEBIAN_DIR}/changelog" "${doc}/changelog.gz")
file(CHMOD "${doc}/copyright" "${doc}/changelog.gz"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
