// Every folder below the loops is allowed; a bare name is not.
#include <vector>

#include "coding/coding_loops.h"
#include "common/errors.h"
#include "coding/range_coder.h"
#include "model/symbol_coding.h"
#include "tuvik/tuvik.h"
  #  include "errors.h"
#include "cli/platform.h"
#include "tests/test_support.h"
