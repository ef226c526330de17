// The front end sees the public header and its own folder only.
#include <cstdio>
#include <tuvik/tuvik.h>

#include "cli/cli_own.h"
#include "tuvik/tuvik.h"
#include "model/model_store.h"
#include "common/errors.h"
