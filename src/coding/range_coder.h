// Byte-oriented range coder with a 32-bit interval and carry propagation.
//
// The encoder keeps the bottom of its interval in 64 bits: bit 32 of `low` is
// a carry not yet applied to the held-back bytes (`cache` followed by
// `cacheSize` - 1 bytes of 0xFF). `range` is at least 2^24 whenever an
// operation returns, so a 16-bit probability split or a total below 65536
// always leaves every side at least 256 wide. Every width and rounding here
// is part of the file format.
//
// Both coders offer CodeBit with the same signature so that the model's
// decisions are written once: the encoder codes the bit it is given, the
// decoder ignores it and returns the bit it reads.
#ifndef TUVIK_CODING_RANGE_CODER_H_
#define TUVIK_CODING_RANGE_CODER_H_

#include <cassert>
#include <cstdint>

#include "coding/byte_io.h"
#include "common/errors.h"

namespace tuvik::coding {

inline constexpr std::uint32_t kTopValue = 1u << 24;

class RangeEncoder {
 public:
  static constexpr bool kDecoding = false;

  explicit RangeEncoder(ByteWriter& out) : out_(out) {}

  // bit 0 takes the bottom (range * p16) >> 16 of the interval.
  // Every estimator point lies in 1..65535, so both sides are non-empty.
  std::uint32_t CodeBit(std::uint32_t bit, std::uint32_t p16) {
    assert(p16 >= 1 && p16 <= 65535);
    std::uint32_t bound = static_cast<std::uint32_t>((std::uint64_t{range} * p16) >> 16);
    if (bit == 0) {
      range = bound;
    } else {
      low += bound;
      range -= bound;
    }
    Normalize();
    return bit;
  }
  void EncodeBit(std::uint32_t bit, std::uint32_t p16) { CodeBit(bit, p16); }

  // Codes [cum, cum + freq) of a division into `total` parts.
  void EncodeFreq(std::uint32_t cum, std::uint32_t freq, std::uint32_t total) {
    assert(total >= 1 && total <= 65535 && freq >= 1 && cum + freq <= total);
    std::uint32_t r = range / total;
    low += cum * r;
    range = freq * r;
    Normalize();
  }

  void ShiftLow() {
    if (static_cast<std::uint32_t>(low) < 0xFF000000u || (low >> 32) != 0) {
      std::uint8_t carry = static_cast<std::uint8_t>(low >> 32);
      out_.Put(static_cast<std::uint8_t>(cache + carry));
      for (; cacheSize > 1; --cacheSize) out_.Put(static_cast<std::uint8_t>(0xFF + carry));
      cache = static_cast<std::uint32_t>(low >> 24) & 0xFF;
      cacheSize = 0;
    }
    ++cacheSize;
    low = (low & 0x00FFFFFF) << 8;
  }

  // Ends the payload: the held-back bytes and the four bytes of `low`.
  void Flush() {
    for (int i = 0; i < 5; ++i) ShiftLow();
  }

  std::uint64_t low = 0;
  std::uint32_t range = 0xFFFFFFFF;
  std::uint32_t cache = 0;
  std::uint32_t cacheSize = 1;

 private:
  void Normalize() {
    while (range < kTopValue) {
      range <<= 8;
      ShiftLow();
    }
  }

  ByteWriter& out_;
};

class RangeDecoder {
 public:
  static constexpr bool kDecoding = true;

  explicit RangeDecoder(ByteReader& in) : in_(in) {}

  // Reads the first five payload bytes; the first (always 0) shifts out.
  void Init() {
    for (int i = 0; i < 5; ++i) code = (code << 8) | NextByte();
  }

  std::uint32_t CodeBit(std::uint32_t /*ignored*/, std::uint32_t p16) {
    assert(p16 >= 1 && p16 <= 65535);
    std::uint32_t bound = static_cast<std::uint32_t>((std::uint64_t{range} * p16) >> 16);
    std::uint32_t bit;
    if (code < bound) {
      range = bound;
      bit = 0;
    } else {
      code -= bound;
      range -= bound;
      bit = 1;
    }
    Normalize();
    return bit;
  }
  std::uint32_t DecodeBit(std::uint32_t p16) { return CodeBit(0, p16); }

  // The part of a division into `total` parts on which the code falls. A
  // result of `total` or more means the data is corrupt. The callers have
  // checked the total, which damaged data can make 0.
  std::uint32_t GetFreq(std::uint32_t total) {
    assert(total >= 1 && total <= 65535);
    range /= total;
    return code / range;
  }

  // Removes [cum, cum + freq) after a GetFreq with the same total.
  void DecodeFreq(std::uint32_t cum, std::uint32_t freq) {
    assert(freq >= 1);
    code -= cum * range;
    range *= freq;
    Normalize();
  }

  std::uint32_t range = 0xFFFFFFFF;
  std::uint32_t code = 0;

 private:
  void Normalize() {
    while (range < kTopValue) {
      range <<= 8;
      code = (code << 8) | NextByte();
    }
  }

  // A well-formed payload never needs a byte beyond its end (the check
  // follows it), so running out of input here is corruption, reported at
  // once rather than decoding garbage up to the announced size.
  std::uint32_t NextByte() {
    int c = in_.Get();
    if (c < 0) [[unlikely]] common::ThrowCorrupt(common::kUnexpectedEof);
    return static_cast<std::uint32_t>(c);
  }

  ByteReader& in_;
};

}  // namespace tuvik::coding

#endif  // TUVIK_CODING_RANGE_CODER_H_
