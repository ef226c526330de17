#include "common/errors.h"
#include "entropy/byte_io.h"
#include "model/estimator_tables.h"
#include <coding/coding_loops.h>
