# Runs cmake/check_layers.cmake on this fixture tree and passes only if it
# fails and names exactly the breaking lines below: a checker that missed one
# or flagged an allowed include would fail this test.
#
#   cmake -DCHECKER=cmake/check_layers.cmake -DFIXTURE=tests/layer_check -P expect_breaks.cmake

set(expected
  include/tuvik/public_reaches_src.h:3
  src/cli/cli_reaches_model.cpp:7
  src/cli/cli_reaches_model.cpp:8
  src/coding/coding_sees_all_below.cpp:9
  src/coding/coding_sees_all_below.cpp:10
  src/coding/coding_sees_all_below.cpp:11
  src/common/common_reaches_up.h:3
  src/coding/byte_io.h:3
  src/coding/byte_io.h:4
  src/model/model_reaches_up.h:6
  src/stray_file.cpp:1
)

execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${FIXTURE} -P "${CHECKER}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "the checker passed a tree that breaks the rule")
endif()

string(REGEX MATCHALL "(src|include)/[^:\n]+:[0-9]+:" reported "${err}")
list(TRANSFORM reported REPLACE ":$" "")
list(SORT reported)
list(SORT expected)
if(NOT reported STREQUAL expected)
  message(FATAL_ERROR "reported: ${reported}\nexpected: ${expected}")
endif()
