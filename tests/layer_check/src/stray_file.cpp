#include "tuvik/tuvik.h"
