# Boost.Context, which the step calls' loops switch stacks with
# (src/coding/step_coding.cpp; README.md, "Step by step", says why). Its
# fiber is a header; the switch itself is three small assembly objects of
# libboost_context.a (make_fcontext, jump_fcontext, ontop_fcontext), which
# go into the codec library itself, static and shared, so that the
# library's users need nothing of Boost: not at their link, not in
# tuvik.pc, the CMake package or the Debian packages. Their symbols are
# renamed to tuvik_*_fcontext on the way in, so that they never meet the
# same names of a Boost.Context that a program links itself (and the
# shared library's version script keeps them local anyway).
#
#   TUVIK_BOOST_INCLUDE_DIR        the directory holding boost/context/fiber.hpp
#   TUVIK_BOOST_CONTEXT_LIBRARY    the target's libboost_context.a
#
# Both are found on the machine (Debian: libboost-context-dev); a cross
# build names the target's archive (ci/cross.sh), the headers being the
# same on every processor.
#
# Sets TUVIK_BOOST_CONTEXT_OBJECTS (the renamed objects) and
# TUVIK_BOOST_CONTEXT_DEFINITIONS (what compiles the header against them).

set(tuvik_boost_help "apt-get install libboost-context-dev (Boost.Context 1.74 or later), "
    "or name them with -DTUVIK_BOOST_INCLUDE_DIR=<dir with boost/context/fiber.hpp> "
    "-DTUVIK_BOOST_CONTEXT_LIBRARY=<libboost_context.a>")

# Found outside any cross build's root: the headers are the host's.
find_path(TUVIK_BOOST_INCLUDE_DIR boost/context/fiber.hpp NO_CMAKE_FIND_ROOT_PATH
          DOC "The directory holding boost/context/fiber.hpp")
find_library(TUVIK_BOOST_CONTEXT_LIBRARY NAMES libboost_context.a
             DOC "The target's static libboost_context.a")
if(NOT TUVIK_BOOST_INCLUDE_DIR OR NOT TUVIK_BOOST_CONTEXT_LIBRARY)
  message(FATAL_ERROR "Boost.Context not found (headers: ${TUVIK_BOOST_INCLUDE_DIR}, "
          "static library: ${TUVIK_BOOST_CONTEXT_LIBRARY}): " ${tuvik_boost_help})
endif()
file(STRINGS ${TUVIK_BOOST_INCLUDE_DIR}/boost/version.hpp tuvik_boost_version
     REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE "^#define BOOST_VERSION ([0-9]+).*" "\\1" tuvik_boost_version "${tuvik_boost_version}")
if(NOT tuvik_boost_version OR tuvik_boost_version LESS 107400)
  message(FATAL_ERROR "Boost ${tuvik_boost_version} in ${TUVIK_BOOST_INCLUDE_DIR} is older than 1.74: "
          ${tuvik_boost_help})
endif()

# Only boost/ of that directory: in a cross build the host's /usr/include
# on the include path would hand the target's compiler the host's C library
# headers.
set(TUVIK_BOOST_HEADERS ${PROJECT_BINARY_DIR}/boost_context/include)
file(MAKE_DIRECTORY ${TUVIK_BOOST_HEADERS})
file(CREATE_LINK ${TUVIK_BOOST_INCLUDE_DIR}/boost ${TUVIK_BOOST_HEADERS}/boost SYMBOLIC)

# The three objects, renamed. Configuring again follows a new archive.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TUVIK_BOOST_CONTEXT_LIBRARY})
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy not found (binutils): it renames Boost.Context's symbols")
endif()
set(tuvik_boost_objects_dir ${PROJECT_BINARY_DIR}/boost_context/objects)
file(REMOVE_RECURSE ${tuvik_boost_objects_dir})
file(MAKE_DIRECTORY ${tuvik_boost_objects_dir})
execute_process(COMMAND ${CMAKE_AR} t ${TUVIK_BOOST_CONTEXT_LIBRARY}
                OUTPUT_VARIABLE tuvik_boost_members RESULT_VARIABLE tuvik_status)
if(NOT tuvik_status EQUAL 0)
  message(FATAL_ERROR "${CMAKE_AR} cannot list ${TUVIK_BOOST_CONTEXT_LIBRARY}")
endif()
string(REPLACE "\n" ";" tuvik_boost_members "${tuvik_boost_members}")
set(TUVIK_BOOST_CONTEXT_OBJECTS "")
set(TUVIK_BOOST_CONTEXT_DEFINITIONS "")
foreach(function make jump ontop)
  set(member "")
  foreach(candidate IN LISTS tuvik_boost_members)
    if(candidate MATCHES "^${function}_.*\\.o$")
      set(member ${candidate})
    endif()
  endforeach()
  if(NOT member)
    message(FATAL_ERROR "${TUVIK_BOOST_CONTEXT_LIBRARY} holds no ${function}_fcontext object "
            "(the ucontext or Windows fibre build of Boost.Context?): " ${tuvik_boost_help})
  endif()
  execute_process(COMMAND ${CMAKE_AR} x ${TUVIK_BOOST_CONTEXT_LIBRARY} ${member}
                  WORKING_DIRECTORY ${tuvik_boost_objects_dir} RESULT_VARIABLE tuvik_status)
  set(renamed ${tuvik_boost_objects_dir}/tuvik_${function}_fcontext.o)
  if(tuvik_status EQUAL 0)
    execute_process(COMMAND ${CMAKE_OBJCOPY}
                      --redefine-sym ${function}_fcontext=tuvik_${function}_fcontext
                      ${tuvik_boost_objects_dir}/${member} ${renamed}
                    RESULT_VARIABLE tuvik_status)
  endif()
  if(NOT tuvik_status EQUAL 0)
    message(FATAL_ERROR "cannot take ${member} out of ${TUVIK_BOOST_CONTEXT_LIBRARY}")
  endif()
  file(REMOVE ${tuvik_boost_objects_dir}/${member})
  list(APPEND TUVIK_BOOST_CONTEXT_OBJECTS ${renamed})
  list(APPEND TUVIK_BOOST_CONTEXT_DEFINITIONS ${function}_fcontext=tuvik_${function}_fcontext)
endforeach()

target_sources(tuvik_codec PRIVATE ${TUVIK_BOOST_CONTEXT_OBJECTS})
# A system directory: Boost's own code is not ours to keep warning-free.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/coding/step_coding.cpp PROPERTIES
  COMPILE_DEFINITIONS "${TUVIK_BOOST_CONTEXT_DEFINITIONS}"
  COMPILE_OPTIONS "-isystem;${TUVIK_BOOST_HEADERS}")
