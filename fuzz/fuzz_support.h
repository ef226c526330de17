// Helpers shared by the fuzz targets: memory sources and sinks with caps,
// the list of failures a damaged stream may end with, and the abort that
// turns a broken expectation into a finding.
//
// The targets only use the library's public header: they see what a user of
// the library sees.
#ifndef TUVIK_FUZZ_FUZZ_SUPPORT_H_
#define TUVIK_FUZZ_FUZZ_SUPPORT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tuvik/tuvik.h"

namespace tuvik::fuzz {

// Prints why the input is a finding and aborts, which libFuzzer and the
// replay driver both report with the input that caused it.
[[noreturn]] inline void Finding(const std::string& what) {
  std::fprintf(stderr, "FINDING: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline const char* KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kCorruptData: return "kCorruptData";
    case ErrorKind::kNotTuvik: return "kNotTuvik";
    case ErrorKind::kIo: return "kIo";
    case ErrorKind::kInputChanged: return "kInputChanged";
    case ErrorKind::kOutOfMemory: return "kOutOfMemory";
    case ErrorKind::kTooLarge: return "kTooLarge";
    case ErrorKind::kInternal: return "kInternal";
    case ErrorKind::kLimitExceeded: return "kLimitExceeded";
    case ErrorKind::kInvalidArgument: return "kInvalidArgument";
    case ErrorKind::kBufferTooSmall: return "kBufferTooSmall";
  }
  return "unknown kind";
}

// The messages damaged or truncated data may end with, written out here
// rather than taken from the library so that a changed text shows up.
inline bool IsCorruptDataMessage(const char* message) {
  static const char* const kMessages[] = {
      "Corrupt data: Unexpected end of file", "Corrupt data: Integer overflow",
      "Corrupt header: Invalid model order",  "Corrupt header: Invalid file size",
      "Corrupt data: RC error",               "Corrupt data: CRC check failed",
  };
  for (const char* m : kMessages) {
    if (std::strcmp(m, message) == 0) return true;
  }
  return false;
}

// The memory a fuzz run's decoder may take. The coded bytes are bounded
// (MaxCodedBytes), so a model within them stays far below this; the limit
// is what a service decoding files from others would set, and makes sure
// that no single input can take the machine.
inline constexpr std::uint64_t kFuzzMemory = std::uint64_t{64} << 20;

// One context per process for each direction, as a program decoding many
// small inputs would keep them: each run saves building a model.
inline Compressor& SharedCompressor() {
  static Compressor compressor;
  return compressor;
}
inline Decompressor& SharedDecompressor() {
  static Decompressor decompressor;
  return decompressor;
}

// Hands out a buffer in pieces of varying size, so that the library's
// buffering sees short reads at every alignment. A `step` of 0 gives the
// whole rest at once.
class PieceSource : public Source {
 public:
  PieceSource(const unsigned char* data, std::size_t size, std::size_t step = 0)
      : data_(data), left_(size), step_(step) {}

  std::size_t Read(unsigned char* buffer, std::size_t n) override {
    if (n == 0) Finding("Source::Read asked for 0 bytes");
    if (step_ != 0) {
      n = std::min(n, 1 + (calls_ * step_) % 4099);
      ++calls_;
    }
    n = std::min(n, left_);
    if (n != 0) std::memcpy(buffer, data_, n);
    data_ += n;
    left_ -= n;
    given_ += n;
    return n;
  }

  std::size_t Given() const { return given_; }

 private:
  const unsigned char* data_;
  std::size_t left_;
  std::size_t step_;
  std::size_t calls_ = 0;
  std::size_t given_ = 0;
};

// Thrown by CappedSink once the output passes its cap; private to the
// fuzzers, so it cannot be confused with anything the library throws.
struct OutputCapReached {};

// Keeps what it is given, up to a cap. Past the cap it throws
// OutputCapReached, which ends a decode of a stream that announces (and
// might deliver) far more than a fuzz run should hold in memory.
class CappedSink : public Sink {
 public:
  explicit CappedSink(std::size_t cap) : cap_(cap) {}

  void Write(const unsigned char* data, std::size_t n) override {
    if (n > cap_ - bytes.size()) throw OutputCapReached{};
    bytes.insert(bytes.end(), data, data + n);
  }

  std::vector<unsigned char> bytes;

 private:
  std::size_t cap_;
};

// The most bytes a fuzz run codes at `order`. Coding a byte costs about
// min(position, order) model steps (every level of the context chain is
// visited, and at high orders created), so the bound keeps
// length * min(length, order) within a fixed budget: 64 KiB at the lowest
// orders, a few hundred bytes at the highest.
inline std::size_t MaxCodedBytes(std::size_t order, std::size_t cap) {
  constexpr std::size_t kBudget = std::size_t{1} << 19;
  std::size_t n = order * order >= kBudget ? 724 : kBudget / order;  // 724^2 < 2^19
  return std::min(n, cap);
}

// The variable-length integer of the header: base 128, bijective digits,
// least significant group first, at most nine bytes.
inline void PutVarint(std::vector<unsigned char>& out, std::uint64_t v) {
  while (v >= 128) {
    out.push_back(static_cast<unsigned char>((v & 127) + 128));
    v = (v - 128) >> 7;
  }
  out.push_back(static_cast<unsigned char>(v));
}

}  // namespace tuvik::fuzz

#endif  // TUVIK_FUZZ_FUZZ_SUPPORT_H_
