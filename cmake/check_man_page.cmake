# Checks man/tuvik.1: groff formats it without a single warning, and every
# message text of the program appears in the formatted page, so that a
# message changed or added in the code cannot leave the manual behind. The
# texts come from the code's own lists, printed by tuvik_list_messages.
#
#   cmake -DGROFF=groff -DPAGE=man/tuvik.1 -DLIST_MESSAGES=build/tuvik_list_messages
#         -P cmake/check_man_page.cmake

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

# The message texts, each followed by a line end; their own line ends
# (\n and \r) are printed as they are.
execute_process(COMMAND ${LIST_MESSAGES}
  RESULT_VARIABLE status OUTPUT_VARIABLE listed ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${LIST_MESSAGES} (status ${status}): ${err}")
endif()
# The fixed pieces between conversions and line ends; the numbers and names
# filled in differ from example to example.
string(REPLACE "\r" "\n" listed "${listed}")
string(REGEX REPLACE "%[-+ #0-9.]*(lld|llu|d|s|f|%)" "\n" listed "${listed}")
string(REPLACE "\n" ";" pieces "${listed}")
set(count 0)
set(missing "")
foreach(piece IN LISTS pieces)
  string(STRIP "${piece}" piece)
  string(REGEX REPLACE "[ \t]+" " " piece "${piece}")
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
if(count LESS 20)
  message(FATAL_ERROR "only ${count} message texts printed by ${LIST_MESSAGES}")
endif()
if(NOT missing STREQUAL "")
  message(FATAL_ERROR "not in ${PAGE}:${missing}")
endif()
message(STATUS "${PAGE}: groff is silent, all ${count} message texts present")
