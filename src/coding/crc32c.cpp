/*
 * Folds runs of bytes into a CRC-32C register by one of two routines, picked at the first call and
 * kept for the rest of the process. Neither inverts the register, so a long run may be split
 * between calls at any byte.
 */
#include "coding/crc32c.h"

#include <cstring>

namespace tuvik::coding {
namespace {

std::uint32_t Crc32cPortable(std::uint32_t crc, const unsigned char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = Crc32cByte(crc, data[i]);
  return crc;
}

#if defined(__x86_64__) && !defined(TUVIK_PORTABLE)
[[gnu::target("sse4.2")]] std::uint32_t Crc32cHardware(std::uint32_t crc, const unsigned char* data,
                                                        std::size_t n) {
  std::uint64_t c = crc;
  for (; n >= 8; n -= 8, data += 8) {
    std::uint64_t word;
    // The copy allows any alignment, and x86 stores words low byte first, so bytes fold in memory
    // order as in the byte loop.
    std::memcpy(&word, data, 8);
    c = __builtin_ia32_crc32di(c, word);
  }
  std::uint32_t c32 = static_cast<std::uint32_t>(c);
  for (; n > 0; --n) c32 = __builtin_ia32_crc32qi(c32, *data++);
  return c32;
}
#endif

using Crc32cFn = std::uint32_t (*)(std::uint32_t, const unsigned char*, std::size_t);

Crc32cFn PickCrc32c() {
#if defined(__x86_64__) && !defined(TUVIK_PORTABLE)
  if (__builtin_cpu_supports("sse4.2")) return Crc32cHardware;
#endif
  return Crc32cPortable;
}

}  // namespace

std::uint32_t Crc32cUpdate(std::uint32_t crc, const unsigned char* data, std::size_t n) {
  static const Crc32cFn fn = PickCrc32c();
  return fn(crc, data, n);
}

}  // namespace tuvik::coding
