// Masked characters must not shift the line count: a;b [c] \ "d"
#include "common/errors.h"
#include "coding/range_coder.h"
#include "model/model_store.h"

#include "coding/coding_loops.h"
const char* kText = "#include \"coding/coding_loops.h\" inside a string is not an include";
