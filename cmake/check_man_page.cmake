# Checks man/tuvik.1: groff formats it without a single warning, and every
# message text of the program appears in the formatted page, so that a
# message changed in the code cannot leave the manual behind.
#
#   cmake -DGROFF=groff -DPAGE=man/tuvik.1 -DERRORS_H=src/common/errors.h
#         -DMAIN_CPP=src/cli/main.cpp -P cmake/check_man_page.cmake

execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "groff -man -ww -z ${PAGE} (status ${status}):\n${out}${err}")
endif()

# Plain text without hyphenation or adjustment, all white space as one blank.
execute_process(COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u -rHY=0 -rLL=200n ${PAGE}
  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff -Tascii ${PAGE}: ${err}")
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")

# The message texts: the string constants of errors.h, and the literals that
# main.cpp prints itself (fprintf to stderr, Fail, SystemError).
file(READ ${ERRORS_H} errors)
string(REGEX MATCHALL "k[A-Za-z]+ =[ \n]*\"[^\"]*\"" constants "${errors}")
file(READ ${MAIN_CPP} main)
string(REGEX MATCHALL "(fprintf\\(stderr, |fputs\\(|Fail\\(|SystemError\\()\"[^\"]*\"" printed "${main}")
set(count 0)
set(missing "")
foreach(item IN LISTS constants printed)
  string(REGEX REPLACE "^[^\"]*\"(.*)\"$" "\\1" message "${item}")
  string(REPLACE "\\n" "\n" message "${message}")
  string(REPLACE "\\r" "\n" message "${message}")
  # The fixed pieces between conversions and line ends; the numbers and
  # names filled in differ from example to example.
  string(REGEX REPLACE "%[-+ #0-9.]*(lld|llu|d|s|f|%)" "\n" message "${message}")
  string(REPLACE "\n" ";" pieces "${message}")
  foreach(piece IN LISTS pieces)
    string(STRIP "${piece}" piece)
    string(LENGTH "${piece}" length)
    if(length LESS 4)
      continue()
    endif()
    math(EXPR count "${count} + 1")
    string(FIND "${text}" "${piece}" at)
    if(at EQUAL -1)
      string(APPEND missing "\n  ${piece}")
    endif()
  endforeach()
endforeach()
if(count LESS 15)
  message(FATAL_ERROR "only ${count} message texts found in ${ERRORS_H} and ${MAIN_CPP}")
endif()
if(NOT missing STREQUAL "")
  message(FATAL_ERROR "not in ${PAGE}:${missing}")
endif()
message(STATUS "${PAGE}: groff is silent, all ${count} message texts present")
