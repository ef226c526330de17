#include "common/errors.h"

namespace tuvik::coding {

void ThrowCorrupt(const char* message) { throw Error(ErrorKind::kCorruptData, message); }

void ThrowInternal(const char* message) { throw Error(ErrorKind::kInternal, message); }

}  // namespace tuvik::coding
