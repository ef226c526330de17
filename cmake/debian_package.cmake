# CPack runs this after installing each component into its staging tree and
# before it packs the trees: Debian's policy for a binary package asks for a
# copyright file and a compressed changelog in /usr/share/doc/<package>, and
# compressed manual pages. gzip -n keeps file names and times out, so that
# the same tree always gives the same bytes. CPACK_STRIP_FILES has stripped
# the symbols of the command and the shared library; the rest of the
# stripping is what Debian's dh_strip does: the compiler's .comment and
# .note sections, and from the static archive its debugging information and
# GCC's intermediate code (the fat objects' machine code stays: that is
# what a user's link takes unless it uses the very same GCC with -flto).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

function(gzip_into source target)
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${source}: status ${status}")
  endif()
endfunction()

function(strip)
  execute_process(COMMAND "${CPACK_TUVIK_STRIP}" ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_TUVIK_STRIP} ${ARGN}: status ${status}\n${error}")
  endif()
endfunction()

foreach(pair IN LISTS CPACK_TUVIK_PACKAGES)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}")
    continue()  # a component this build does not make (TUVIK_SHARED=OFF)
  endif()

  file(GLOB_RECURSE binaries "${root}/bin/*" "${root}/lib/*.so.*")
  foreach(binary IN LISTS binaries)
    if(NOT IS_SYMLINK "${binary}")
      strip(--remove-section=.comment --remove-section=.note "${binary}")
    endif()
  endforeach()
  file(GLOB_RECURSE archives "${root}/lib/*.a")
  foreach(archive IN LISTS archives)
    strip(--strip-debug --remove-section=.comment --remove-section=.note
          --enable-deterministic-archives -R .gnu.lto_* -R .gnu.debuglto_*
          -N __gnu_lto_v1 -N __gnu_lto_slim "${archive}")
  endforeach()

  # The installed tree's pkg-config file finds its prefix from where it
  # lies; the packages' has its place, /usr, which pkg-config then knows
  # as a system directory and leaves out of the flags.
  file(GLOB_RECURSE pc_files "${root}/lib/*.pc")
  foreach(pc IN LISTS pc_files)
    file(READ "${pc}" text)
    string(REGEX REPLACE "(^|\n)prefix=[^\n]*" "\\1prefix=${CPACK_PACKAGING_INSTALL_PREFIX}" text "${text}")
    file(WRITE "${pc}" "${text}")
  endforeach()

  file(GLOB pages "${root}/${CPACK_TUVIK_MANDIR}/man*/*.[1-9]")
  foreach(page IN LISTS pages)
    gzip_into("${page}" "${page}.gz")
    file(REMOVE "${page}")
  endforeach()

  # The copyright file carries the licence text, so the plain LICENSE copy
  # would only repeat it.
  set(doc "${root}/${CPACK_TUVIK_DOCROOT}/${package}")
  file(REMOVE_RECURSE "${root}/${CPACK_TUVIK_DOCROOT}")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY "${CPACK_TUVIK_DEBIAN_DIR}/copyright" DESTINATION "${doc}")
  gzip_into("${CPACK_TUVIK_CHANGELOG}" "${doc}/changelog.gz")
  file(CHMOD "${doc}/copyright" "${doc}/changelog.gz"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
