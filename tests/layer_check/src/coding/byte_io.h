#include "common/errors.h"
#include "coding/byte_io.h"
#include "model/estimator_tables.h"
#include <coding/coding_loops.h>
