// The system's failure messages and the helpers that throw them.
//
// Messages are printed by the front end exactly as they stand here, followed
// by a newline. Throwing helpers are out of line so that the checks on the
// per-byte path stay a compare and a rarely taken branch.
#ifndef TUVIK_COMMON_ERRORS_H_
#define TUVIK_COMMON_ERRORS_H_

#include <cstdint>

#include "tuvik/tuvik.h"

namespace tuvik::common {

inline constexpr const char* kUnexpectedEof = "Corrupt data: Unexpected end of file";
inline constexpr const char* kIntegerOverflow = "Corrupt data: Integer overflow";
inline constexpr const char* kInvalidOrder = "Corrupt header: Invalid model order";
inline constexpr const char* kInvalidSize = "Corrupt header: Invalid file size";
inline constexpr const char* kRcError = "Corrupt data: RC error";
inline constexpr const char* kCrcFailed = "Corrupt data: CRC check failed";
inline constexpr const char* kOutOfMemory = "Out of memory";
inline constexpr const char* kTooLarge = "Allocation/request is too large";
inline constexpr const char* kDuplicateSymbol =
    "Internal error: AddSymbol() duplicate deterministic symbol";
inline constexpr const char* kInputChanged = "Input ended early (the file shrank while being read)";
inline constexpr const char* kNotTuvikFormat = "Not in Tuvik v0.10 format";
// A caller's arguments; the command checks its own before it calls.
inline constexpr const char* kOrderArgument = "Invalid argument: model order outside 1..4096";
inline constexpr const char* kSizeArgument = "Invalid argument: negative input size";

// Every message above the command can print, for whatever must list them
// all (the manual page's check, say).
inline constexpr const char* kAllMessages[] = {
    kUnexpectedEof, kIntegerOverflow, kInvalidOrder,    kInvalidSize,  kRcError,
    kCrcFailed,     kOutOfMemory,     kDuplicateSymbol, kInputChanged, kNotTuvikFormat,
    kTooLarge,
};

[[noreturn, gnu::noinline, gnu::cold]] void ThrowCorrupt(const char* message);
[[noreturn, gnu::noinline, gnu::cold]] void ThrowInternal(const char* message);
[[noreturn, gnu::noinline, gnu::cold]] void ThrowInvalidArgument(const char* message);
// kNotTuvik, with kNotTuvikFormat.
[[noreturn, gnu::noinline, gnu::cold]] void ThrowNotTuvik();
// kLimitExceeded: a header announcing more output than allowed, and a model
// that would need more memory than allowed to go on (`needed`, its tables
// included, above `limit`). Both figures are carried by the Error.
[[noreturn, gnu::noinline, gnu::cold]] void ThrowOutputLimit(std::uint64_t announced,
                                                             std::uint64_t limit);
[[noreturn, gnu::noinline, gnu::cold]] void ThrowMemoryLimit(std::uint64_t needed,
                                                             std::uint64_t limit);

}  // namespace tuvik::common

#endif  // TUVIK_COMMON_ERRORS_H_
