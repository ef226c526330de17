# CPack runs this after it has made the packages. CPack (3.25) refreshes
# the loader's cache of a library package with maintainer scripts that call
# ldconfig; Debian does it with dpkg's ldconfig trigger instead, once after
# all packages of a run are unpacked. This swaps the one for the other and
# marks the library and development packages Multi-Arch: same (their
# architecture's files lie in the multiarch directory, the rest is the same
# for all), the command's Multi-Arch: foreign. The library package also
# gets a symbols file, which lets dpkg-shlibdeps check each symbol a program
# uses: each symbol under its symbol version (cmake/tuvik.map), dated to the
# release its version node names (TUVIK_0.10: 0.10), so that a program that
# uses only the calls of 0.10 asks for no more; a symbol without a version
# is dated to this release, which never asks too little.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(dpkg_deb dpkg-deb REQUIRED)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE error OUTPUT_VARIABLE output)
  set(output "${output}" PARENT_SCOPE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: status ${status}\n${error}")
  endif()
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/finish/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}/finish")
  run(${dpkg_deb} --raw-extract "${deb}" "${tree}")
  set(control "${tree}/DEBIAN")

  foreach(script postinst postrm)
    if(EXISTS "${control}/${script}")
      file(READ "${control}/${script}" text)
      string(REGEX REPLACE "[ \t\n]+" " " text "${text}")
      if(NOT text MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then ldconfig fi ?$")
        message(FATAL_ERROR "${name}: ${script} does more than call ldconfig: ${text}")
      endif()
      file(REMOVE "${control}/${script}")
      set(ldconfig YES)
    endif()
  endforeach()
  if(ldconfig)
    file(WRITE "${control}/triggers" "activate-noawait ldconfig\n")
    file(CHMOD "${control}/triggers" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  unset(ldconfig)

  file(READ "${control}/control" fields)
  string(REGEX MATCH "(^|\n)Package: ([^\n]+)" package "${fields}")
  set(package "${CMAKE_MATCH_2}")

  file(GLOB_RECURSE libraries "${tree}/usr/lib/*.so.*")
  set(symbols "")
  foreach(library IN LISTS libraries)
    if(IS_SYMLINK "${library}")
      continue()
    endif()
    run("${CPACK_TUVIK_READELF}" -d "${library}")
    if(NOT output MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
      message(FATAL_ERROR "${library}: no soname")
    endif()
    string(APPEND symbols "${CMAKE_MATCH_1} ${package} #MINVER#\n"
                          "* Build-Depends-Package: ${CPACK_TUVIK_DEV_PACKAGE}\n")
    run("${CPACK_TUVIK_NM}" -D --defined-only "${library}")
    string(REGEX MATCHALL "[^\n ]+\n" names "${output}")
    list(SORT names)
    foreach(symbol IN LISTS names)
      string(STRIP "${symbol}" symbol)
      # nm writes a versioned symbol name@@NODE, and the node itself bare.
      if(symbol MATCHES "^([^@]+)@@?(TUVIK_([0-9.]+))$")
        string(APPEND symbols " ${CMAKE_MATCH_1}@${CMAKE_MATCH_2} ${CMAKE_MATCH_3}\n")
      elseif(symbol MATCHES "^TUVIK_([0-9.]+)$")
        string(APPEND symbols " ${symbol}@${symbol} ${CMAKE_MATCH_1}\n")
      else()
        string(APPEND symbols " ${symbol}@Base ${CPACK_PACKAGE_VERSION}\n")
      endif()
    endforeach()
  endforeach()
  if(symbols)
    file(WRITE "${control}/symbols" "${symbols}")
    file(CHMOD "${control}/symbols" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()

  if(fields MATCHES "(^|\n)Package: tuvik\n")
    set(multiarch foreign)
  else()
    set(multiarch same)
  endif()
  string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: ${multiarch}\n" fields "${fields}")
  if(NOT fields MATCHES "\nMulti-Arch: ")
    message(FATAL_ERROR "${name}: no Architecture field in the control file")
  endif()
  file(WRITE "${control}/control" "${fields}")

  run(${dpkg_deb} --root-owner-group -Zxz --build "${tree}" "${deb}")
  file(REMOVE_RECURSE "${tree}")
endforeach()
