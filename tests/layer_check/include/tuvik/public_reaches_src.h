#include <cstdint>
#include "tuvik/tuvik.h"
#include "common/errors.h"
