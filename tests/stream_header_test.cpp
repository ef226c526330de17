// ReadStreamHeader judges a header as Decompress does: on the same bytes it
// throws the same kind with the same message, and what it accepts it reads
// as the encoder wrote it. DecompressBuffer reads the header with it, so the
// streaming decoder, which reads its header as it goes, is the one that
// must agree.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "test_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::test {
namespace {

// The kind and message of a failure, or "" when there was none.
template <class Call>
std::string FailureOf(Call call) {
  try {
    call();
  } catch (const Error& e) {
    return std::to_string(static_cast<int>(e.kind())) + " " + e.what();
  }
  return "";
}

// The failure of decoding the first `n` bytes of `data` as a stream.
std::string StreamFailureOf(const unsigned char* data, std::size_t n) {
  const Bytes bytes(data, data + n);
  return FailureOf([&] {
    BytesSource in(bytes);
    BytesSink out;
    Decompress(in, out);
  });
}

TEST(StreamHeader, ReadsWhatTheEncoderWrote) {
  for (int order : {1, 5, 127, 128, 4096}) {
    for (std::size_t size : {0u, 1u, 127u, 128u, 16511u, 16512u}) {
      const Bytes data(size, 'a');
      const Bytes archive = CompressBuffer(data.data(), data.size(), order);
      const std::size_t length = 4 + (order < 128 ? 1 : 2) +
                                 (size < 128     ? 1
                                  : size < 16512 ? 2
                                                 : 3);
      const StreamHeader h =
          ReadStreamHeader(archive.data(), std::min(archive.size(), kMaxHeaderSize));
      EXPECT_EQ(h.order, order);
      EXPECT_EQ(h.size, static_cast<std::int64_t>(size));
      EXPECT_EQ(h.length, length);
      // Cut anywhere inside the header, it fails exactly as decompression.
      for (std::size_t n = 0; n < length; ++n) {
        std::string header = FailureOf([&] { ReadStreamHeader(archive.data(), n); });
        EXPECT_NE(header, "") << n;
        EXPECT_EQ(header, FailureOf([&] { DecompressBuffer(archive.data(), n); })) << n;
        EXPECT_EQ(header, StreamFailureOf(archive.data(), n)) << n;
      }
    }
  }
}

// Headers of random bytes, most of them broken: the magic letters or a
// near miss, then bytes with and without the continuation bit.
TEST(StreamHeader, FailsAsDecompressionOnRandomHeaders) {
  std::mt19937 rng(20241218);
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    Bytes bytes(kMagic, kMagic + 4);
    if (rng() % 16 == 0) bytes[rng() % 4] ^= static_cast<unsigned char>(1 + rng() % 255);
    // Now and then a valid order and a size field at its longest, whose
    // last byte decides between a size too large and an overflow.
    if (rng() % 8 == 0)
      bytes.insert(bytes.end(), {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const std::size_t extra = rng() % 20;
    for (std::size_t k = 0; k < extra; ++k) {
      const unsigned pick = rng() % 4;
      bytes.push_back(static_cast<unsigned char>(pick == 0   ? rng() % 256
                                                 : pick == 1 ? 0xFF
                                                 : pick == 2 ? 0x80
                                                             : rng() % 128));
    }
    std::string header = FailureOf([&] { ReadStreamHeader(bytes.data(), bytes.size()); });
    if (header.empty()) continue;
    seen.insert(header);
    EXPECT_EQ(header, FailureOf([&] { DecompressBuffer(bytes.data(), bytes.size()); }))
        << "case " << i;
    EXPECT_EQ(header, StreamFailureOf(bytes.data(), bytes.size())) << "case " << i;
  }
  // Every way a header can fail came up: a foreign start, an early end, an
  // overflowing field, an order and a size out of range.
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace tuvik::test
