/*
 * Builds and throws the Error for a failure, pairing a fixed kind with the text handed in or, for
 * the two limits, with a message put together from the figures. Control never comes back to the
 * caller.
 */
#include "common/errors.h"

#include <string>

namespace tuvik::common {

void ThrowCorrupt(const char* message) { throw Error(ErrorKind::kCorruptData, message); }

void ThrowInternal(const char* message) { throw Error(ErrorKind::kInternal, message); }

void ThrowInvalidArgument(const char* message) {
  throw Error(ErrorKind::kInvalidArgument, message);
}

void ThrowNotTuvik() { throw Error(ErrorKind::kNotTuvik, kNotTuvikFormat); }

void ThrowOutputLimit(std::uint64_t announced, std::uint64_t limit) {
  // The announced size also goes in as a number, so a handler need not parse it out of the text.
  throw Error::OutputLimit("Output limit exceeded: the stream announces " +
                               std::to_string(announced) + " bytes, more than the " +
                               std::to_string(limit) + " allowed",
                           announced);
}

void ThrowMemoryLimit(std::uint64_t needed, std::uint64_t limit) {
  throw Error::MemoryLimit("Memory limit exceeded: the model needs at least " +
                               std::to_string(needed) + " bytes to go on, more than the " +
                               std::to_string(limit) + " allowed",
                           needed);
}

}  // namespace tuvik::common
