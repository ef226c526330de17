# The library needs no ucontext (makecontext, swapcontext, getcontext):
# musl's C library has none, and macOS deprecates them. Three checks:
#  - the built libraries (static and shared) neither define nor reference
#    any of them (nm);
#  - every source of the codec compiles where <ucontext.h> cannot be
#    included, as on such a system (a header of that name that stops the
#    compiler comes first on the include path); a file that does include
#    it is seen to fail first, so that the check is known to bite;
#  - step_test, in every build, cross builds included, is linked as where
#    the C library has none of them: the linker turns every reference to
#    one into a reference to __wrap_<name>, which nothing defines, so that
#    any use fails the link.
#
# Included from tests/CMakeLists.txt, it adds the test and the link
# option; run by the test (cmake -P), it checks.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  function(tuvik_link_step_test_without_ucontext)
    if(TARGET step_test)
      target_link_options(step_test PRIVATE
        LINKER:--wrap=makecontext,--wrap=swapcontext,--wrap=getcontext,--wrap=setcontext)
    endif()
  endfunction()
  # (step_test is defined further down tests/CMakeLists.txt.)
  cmake_language(DEFER CALL tuvik_link_step_test_without_ucontext)
  # (A build of chosen test programs only, as the cross builds are, builds
  # no shared library.)
  if(TUVIK_TESTS AND NOT no_ucontext IN_LIST TUVIK_TESTS)
    return()
  endif()
  set(tuvik_checked_libraries $<TARGET_FILE:tuvik_codec>)
  # (tuvik_shared is defined after the tests: cmake/install.cmake.)
  if(TUVIK_SHARED)
    list(APPEND tuvik_checked_libraries $<TARGET_FILE:tuvik_shared>)
  endif()
  add_test(NAME no_ucontext
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DCXX=${CMAKE_CXX_COMPILER}
                   "-DLIBRARIES=$<JOIN:${tuvik_checked_libraries},|>"
                   "-DSOURCES=$<JOIN:$<TARGET_PROPERTY:tuvik_codec,SOURCES>,|>"
                   -DROOT=${PROJECT_SOURCE_DIR} -DBOOST_HEADERS=${TUVIK_BOOST_HEADERS}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/no_ucontext
                   -P ${CMAKE_CURRENT_LIST_FILE})
  set_tests_properties(no_ucontext PROPERTIES COST 20)
  return()
endif()

string(REPLACE "|" ";" LIBRARIES "${LIBRARIES}")
string(REPLACE "|" ";" SOURCES "${SOURCES}")
set(failed "")

foreach(library IN LISTS LIBRARIES)
  execute_process(COMMAND ${NM} ${library} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR symbols STREQUAL "")
    message(FATAL_ERROR "${NM} cannot read ${library}")
  endif()
  string(REGEX MATCHALL "[ \t][A-Za-z][ \t](make|swap|get|set)context(@[^\n]*)?\n" found "${symbols}")
  if(found)
    list(APPEND failed "${library} names ${found}")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/poison/ucontext.h "#error ucontext is not available here\n")
set(flags -std=c++20 -fsyntax-only -I${WORK}/poison -I${ROOT}/src -I${ROOT}/include
    -isystem ${BOOST_HEADERS})
# The check itself: a file that includes it must fail.
file(WRITE ${WORK}/includes_ucontext.cpp "#include <ucontext.h>\nint main() { return 0; }\n")
execute_process(COMMAND ${CXX} ${flags} ${WORK}/includes_ucontext.cpp
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(status EQUAL 0)
  message(FATAL_ERROR "${WORK}/poison/ucontext.h does not stop the compiler")
endif()

set(compiled 0)
foreach(source IN LISTS SOURCES)
  if(NOT source MATCHES "\\.cpp$")
    continue()
  endif()
  if(NOT IS_ABSOLUTE ${source})
    set(source ${ROOT}/${source})
  endif()
  execute_process(COMMAND ${CXX} ${flags} ${source} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    list(APPEND failed "${source} does not compile without <ucontext.h>:\n${out}")
  endif()
  math(EXPR compiled "${compiled} + 1")
endforeach()
if(compiled EQUAL 0)
  message(FATAL_ERROR "no sources of the codec given")
endif()

if(failed)
  list(JOIN failed "\n" failed)
  message(FATAL_ERROR "${failed}")
endif()
message(STATUS "${compiled} sources compile without <ucontext.h>; no ucontext symbol in ${LIBRARIES}")
