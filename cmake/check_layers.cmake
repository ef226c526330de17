# The include rule between the source folders, checked.
#
#   cmake -DROOT=<source dir> -P cmake/check_layers.cmake
#
# Reads every #include of a project header (quoted, or in angle brackets when
# it names one of our folders) in ROOT/src and ROOT/include and fails, naming
# file and line, when one goes up the layers or sideways. A layer may include
# its own headers and those of the layers below it:
#
#   cli      src/cli: the command line; the public header only, and the
#            in-memory Source (coding/memory_source.h, a layer of its own
#            over the public header) rather than a copy of it
#   capi     src/capi: the C interface over the C++ one; the public header only
#   coding   src/coding: container, coding loops, public entry points
#   model    src/model: the context model and its estimator tables
#   entropy  src/coding/{range_coder,crc32c,byte_io}.*: the range coder,
#            CRC-32C and the byte buffers under them, which sit below the
#            model although they share the coding folder
#   common   src/common: the error kinds' messages and the throwing helpers
#   tuvik    include/tuvik: the public header; nothing of ours
#
# Every include names its folder ("model/model_store.h"), so a bare name or
# a folder not listed here fails too, as does a file outside every folder.

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P check_layers.cmake")
endif()

# From the top down; each may include itself and everything after it, except
# cli and capi, which stand beside the codec and see only the public header.
set(layers coding model entropy common tuvik)
set(may_include_cli cli memory_source tuvik)
set(may_include_capi capi tuvik)
set(below "")
list(LENGTH layers count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last} 0 -1)
  list(GET layers ${i} layer)
  list(PREPEND below ${layer})
  set(may_include_${layer} ${below})
endforeach()
set(may_include_tuvik tuvik)
# The in-memory Source stands on the public header alone; the codec and the
# command both use it.
set(may_include_memory_source memory_source tuvik)
list(APPEND may_include_coding memory_source)
set(known cli capi coding model common tuvik)  # the folders
string(REPLACE ";" ", " known_text "${known}")

# The layer of a path "folder/file" inside a known folder.
function(layer_of path out)
  if(path MATCHES "^coding/(range_coder|crc32c|byte_io)\\.[a-z]+$")
    set(${out} entropy PARENT_SCOPE)
  elseif(path STREQUAL "coding/memory_source.h")
    set(${out} memory_source PARENT_SCOPE)
  elseif(path MATCHES "^([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE "${ROOT}" LIST_DIRECTORIES false
     "${ROOT}/src/*.h" "${ROOT}/src/*.cpp" "${ROOT}/include/*.h")
list(SORT sources)
if(NOT sources)
  # A wrong ROOT must not pass as a tree without faults.
  message(FATAL_ERROR "no sources under ${ROOT}/src or ${ROOT}/include")
endif()

set(faults 0)
foreach(source IN LISTS sources)
  if(source MATCHES "^(src|include)/(([^/]+)/.*)$")
    set(folder ${CMAKE_MATCH_3})
    layer_of("${CMAKE_MATCH_2}" layer)
  else()
    set(folder "")
  endif()
  list(FIND known "${folder}" found)
  if(found EQUAL -1)
    message(NOTICE "${source}:1: lies in no layer folder (${known_text})")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()

  # One list element per line, line numbers kept: characters that CMake's
  # lists treat specially are masked first.
  file(READ "${ROOT}/${source}" text)
  string(REPLACE "\\" "<bs>" text "${text}")
  string(REPLACE ";" "<sc>" text "${text}")
  string(REPLACE "[" "<lb>" text "${text}")
  string(REPLACE "]" "<rb>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]*)[\">]")
      continue()
    endif()
    set(quoted ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(name MATCHES "^([^/]+)/")
      set(target ${CMAKE_MATCH_1})
    else()
      set(target "")
    endif()
    list(FIND known "${target}" target_found)
    if(quoted STREQUAL "<" AND target_found EQUAL -1)
      continue()  # a system or library header
    endif()
    if(target_found EQUAL -1)
      message(NOTICE "${source}:${number}: includes \"${name}\", which names none of the folders ${known_text}")
      math(EXPR faults "${faults} + 1")
      continue()
    endif()
    layer_of("${name}" target_layer)
    list(FIND may_include_${layer} "${target_layer}" allowed)
    if(allowed EQUAL -1)
      string(REPLACE ";" ", " list_text "${may_include_${layer}}")
      message(NOTICE "${source}:${number}: includes \"${name}\": ${layer} may include only ${list_text}")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) break the layer rule (README.md, Source layout)")
endif()
list(LENGTH sources checked)
message(STATUS "layer rule holds in ${checked} files")
