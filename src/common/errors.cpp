#include "common/errors.h"

#include <string>

namespace tuvik::coding {

void ThrowCorrupt(const char* message) { throw Error(ErrorKind::kCorruptData, message); }

void ThrowInternal(const char* message) { throw Error(ErrorKind::kInternal, message); }

void ThrowOutputLimit(std::uint64_t announced, std::uint64_t limit) {
  throw Error(ErrorKind::kLimitExceeded, "Output limit exceeded: the stream announces " +
                                             std::to_string(announced) + " bytes, more than the " +
                                             std::to_string(limit) + " allowed");
}

void ThrowMemoryLimit(std::uint64_t limit) {
  throw Error(ErrorKind::kLimitExceeded, "Memory limit exceeded: the model needs more than the " +
                                             std::to_string(limit) + " bytes allowed");
}

}  // namespace tuvik::coding
