#include "common/errors.h"
#include "tuvik/tuvik.h"
#include "entropy/byte_io.h"
