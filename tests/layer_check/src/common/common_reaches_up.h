#include "common/errors.h"
#include "tuvik/tuvik.h"
#include "coding/byte_io.h"
