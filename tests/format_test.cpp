// Known answers for every byte of the compressed format that can be stated
// without the model: the variable-length integers, the CRC-32C check, the
// range coder's byte sequences, the container around the payload and the
// decoder's verdict on damaged headers and trailers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "coding/coding_loops.h"
#include "coding/byte_io.h"
#include "coding/crc32c.h"
#include "coding/range_coder.h"
#include "common/errors.h"
#include "test_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::test {
namespace {

using coding::ByteReader;
using coding::ByteWriter;

// Turns bytes into text such as "80 1F", so a failed EXPECT_EQ prints both sequences in the
// notation of the tables below. Empty input gives an empty string.
std::string Hex(const Bytes& bytes) {
  std::string s;
  // Two hex digits, the space and the terminating zero fill the four characters exactly.
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// ---------------------------------------------------------------------------
// Variable-length integers

Bytes EncodeVarint(std::uint64_t v) {
  BytesSink sink;
  ByteWriter out(sink);
  coding::PutVarint(out, v);
  out.Flush();
  return sink.bytes;
}

struct VarintCase {
  std::uint64_t value;
  Bytes bytes;
};

// Each byte counts in full, continuation bit included, times 128 to the power of its position, low
// position first. So 4096 is 0x80 + 0x1F * 128 = 128 + 3968, and 16512 is 128 + 128 * 128 + 0. A
// byte below 0x80 ends the integer. The pairs 127/128, 16511/16512 and 2113663/2113664 sit on
// either side of a change of length.
const VarintCase kVarintCases[] = {
    {0, {0x00}},
    {5, {0x05}},
    {127, {0x7F}},
    {128, {0x80, 0x00}},
    {255, {0xFF, 0x00}},
    {256, {0x80, 0x01}},
    {4096, {0x80, 0x1F}},
    {4097, {0x81, 0x1F}},
    {16511, {0xFF, 0x7F}},
    {16512, {0x80, 0x80, 0x00}},
    {1048576, {0x80, 0xFF, 0x3E}},
    {2113663, {0xFF, 0xFF, 0x7F}},
    {2113664, {0x80, 0x80, 0x80, 0x00}},
    {std::uint64_t{std::numeric_limits<std::int64_t>::max()},
     {0xFF, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0x7E}},
};

TEST(Varint, KnownFormsBothWays) {
  for (const VarintCase& c : kVarintCases) {
    SCOPED_TRACE("value " + std::to_string(c.value));
    EXPECT_EQ(Hex(EncodeVarint(c.value)), Hex(c.bytes));

    // A byte behind the integer must stay unread.
    Bytes input = Concat({c.bytes, {0x55}});
    BytesSource source(input);
    ByteReader in(source);
    EXPECT_EQ(static_cast<std::uint64_t>(coding::GetVarint(in)), c.value);
    // Together with the extra 0x55 this proves that the reader stops at the terminating byte: 4096
    // must consume two bytes of the three supplied.
    EXPECT_EQ(in.Consumed(), c.bytes.size());
  }
}

// Every length begins right after the largest value of the length before, so
// each value has one form and nine bytes reach past 2^63.
TEST(Varint, LengthsFollowEachOtherWithoutGap) {
  // The first values run 0, 128, 16512, 2113664 and so on, each being the previous first value
  // plus the previous span. Two bytes thus cover 128 to 128 + 16384 - 1 = 16511.
  std::uint64_t first = 0;   // smallest value of `length` bytes
  std::uint64_t span = 128;  // 128^length
  for (std::size_t length = 1; length <= 9; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    for (std::uint64_t v : {first, first + 1, first + span - 1}) {
      // Nine bytes can express sums that no longer fit the signed result of GetVarint, so the
      // largest nine-byte value is left out here; DamagedForms covers such a sum.
      if (length == 9 && v > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) continue;
      Bytes form = EncodeVarint(v);
      EXPECT_EQ(form.size(), length) << v;
      BytesSource source(form);
      ByteReader in(source);
      EXPECT_EQ(static_cast<std::uint64_t>(coding::GetVarint(in)), v);
    }
    // The neighbour below must still use the shorter form, which together with the size check
    // above pins the boundary from both sides.
    if (length > 1) {
      EXPECT_EQ(EncodeVarint(first - 1).size(), length - 1);
    }
    first += span;
    // After the ninth length this wraps to zero, which is defined for unsigned integers and unused
    // because the loop ends there.
    span *= 128;
  }
}

// Two kinds of bad integer are told apart. A continuation bit in the ninth byte or a missing byte
// throws corrupt data with a fixed message, while nine well-formed bytes whose sum passes the
// signed range come back negative without an error. Callers therefore have to reject negative
// values themselves, as the order and size rows of HeaderAndTrailerChecks expect.
TEST(Varint, DamagedForms) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;  // nullptr: reads as a negative value
  };
  const Bytes eight80(8, 0x80);
  const Bytes eightFF(8, 0xFF);
  const Case cases[] = {
      {"ninth byte 0x80", Concat({eight80, {0x80}}), common::kIntegerOverflow},
      {"ninth byte 0xFF", Concat({eightFF, {0xFF}}), common::kIntegerOverflow},
      {"empty input", {}, common::kUnexpectedEof},
      {"ends after one continuation byte", {0x80}, common::kUnexpectedEof},
      {"ends after eight continuation bytes", eight80, common::kUnexpectedEof},
      {"sum beyond 2^63", Concat({eightFF, {0x7F}}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesSource source(c.bytes);
    ByteReader in(source);
    if (c.message == nullptr) {
      std::int64_t v = coding::GetVarint(in);
      EXPECT_LT(v, 0);
      // The wrapped bits are exact: 255 times the sum of 128^0 to 128^7, plus 127 * 2^56, gives
      // 0x810204081020407F, whose top bit makes the signed value negative.
      EXPECT_EQ(static_cast<std::uint64_t>(v), 0x810204081020407Full);
      continue;
    }
    try {
      coding::GetVarint(in);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kCorruptData);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// ---------------------------------------------------------------------------
// CRC-32C

std::uint32_t CrcByByte(std::uint32_t crc, const unsigned char* data, std::size_t n) {
  // Works on the raw register: the caller supplies the all-ones start and inverts the result. That
  // is what lets a run be continued from the register of an earlier one.
  for (std::size_t i = 0; i < n; ++i) crc = coding::Crc32cByte(crc, data[i]);
  return crc;
}

// 0xE3069283 is the published CRC-32C check value for these nine digits. Testing both routines
// against it matters because the next test only compares them with each other and would miss an
// error they share.
TEST(Crc32c, CheckValueOf123456789) {
  const unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(~CrcByByte(0xFFFFFFFFu, digits, 9), 0xE3069283u);
  EXPECT_EQ(~coding::Crc32cUpdate(0xFFFFFFFFu, digits, 9), 0xE3069283u);
}

// The block routine may take wide strides; it must agree with the byte
// table at every length, alignment, starting register and split.
TEST(Crc32c, BlockRoutineAgreesWithByteTable) {
  const std::uint32_t seed = 20240311;
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The longest read ends at offset 7 + length 4093 = 4100, well inside the 5000 bytes.
  Bytes data = RandomBytes(5000, seed);
  const std::size_t lengths[] = {0,  1,  2,  3,  5,  7,  8,   9,    15,
                                 16, 17, 31, 63, 64, 65, 255, 1001, 4093};
  for (std::uint32_t start : {0xFFFFFFFFu, 0u, 0x12345678u}) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (std::size_t n : lengths) {
        const unsigned char* p = data.data() + offset;
        std::uint32_t expected = CrcByByte(start, p, n);
        ASSERT_EQ(coding::Crc32cUpdate(start, p, n), expected)
            << "start " << start << " offset " << offset << " length " << n;
        // For lengths 0 to 2 the first part is empty, so an update over no bytes must return the
        // register unchanged. For 1001 the parts are 333 and 668 bytes, and the second one starts
        // at a different alignment.
        std::size_t cut = n / 3;
        ASSERT_EQ(coding::Crc32cUpdate(coding::Crc32cUpdate(start, p, cut), p + cut, n - cut),
                  expected)
            << "split at " << cut << " of " << n;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Range coder

struct Step {
  bool isBit;
  std::uint32_t bitOrCum;
  std::uint32_t pOrFreq;
  std::uint32_t total;  // frequency steps only
};
Step Bit(std::uint32_t bit, std::uint32_t p16) { return {true, bit, p16, 0}; }
Step Freq(std::uint32_t cum, std::uint32_t freq, std::uint32_t total) {
  return {false, cum, freq, total};
}

Bytes EncodeSteps(const std::vector<Step>& steps) {
  BytesSink sink;
  ByteWriter out(sink);
  coding::RangeEncoder enc(out);
  for (const Step& s : steps) {
    if (s.isBit) {
      enc.EncodeBit(s.bitOrCum, s.pOrFreq);
    } else {
      enc.EncodeFreq(s.bitOrCum, s.pOrFreq, s.total);
    }
  }
  // The coder's flush pushes its last bytes into the writer, so it has to come before the writer's
  // own flush; the other way round those bytes could miss the sink.
  enc.Flush();
  out.Flush();
  return sink.bytes;
}

// Decodes `steps` from `payload` followed by a few foreign bytes; returns how
// many bytes the decoder took. Every step must come back as encoded.
std::uint64_t DecodeSteps(const std::vector<Step>& steps, const Bytes& payload) {
  // The foreign bytes let a decoder that reads too far carry on, so that the overrun shows up in
  // the returned count and not as an end-of-input error.
  Bytes input = Concat({payload, {0xA5, 0x5A, 0xA5, 0x5A}});
  BytesSource source(input);
  ByteReader in(source);
  coding::RangeDecoder dec(in);
  dec.Init();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.isBit) {
      EXPECT_EQ(dec.DecodeBit(s.pOrFreq), s.bitOrCum) << "step " << i;
    } else {
      // GetFreq yields some count inside the encoded slot, not its start, hence the range check.
      // DecodeFreq must then be given the whole slot to move the decoder on before the next step;
      // DecodeBit does both in one call.
      std::uint32_t count = dec.GetFreq(s.total);
      EXPECT_GE(count, s.bitOrCum) << "step " << i;
      EXPECT_LT(count, s.bitOrCum + s.pOrFreq) << "step " << i;
      dec.DecodeFreq(s.bitOrCum, s.pOrFreq);
    }
  }
  return in.Consumed();
}

TEST(RangeCoder, KnownByteSequences) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Bytes payload;
  };
  // Flushing alone writes five bytes, the first being 0x00. Freq(97, 1, 256) adds 97 * 0xFFFFFF =
  // 0x60FFFF9F to low and shifts one more byte out, giving six. In the last case low starts with
  // 0x12 and a held-back 0xFF; the third step overflows 32 bits and turns them into 0x13 0x00, and
  // the fourth likewise raises 0x14 to 0x15.
  const Case cases[] = {
      {"no coding step", {}, {0x00, 0x00, 0x00, 0x00, 0x00}},
      {"one frequency step", {Freq(97, 1, 256)}, {0x00, 0x60, 0xFF, 0xFF, 0x9F, 0x00}},
      {"five even bits, 0xFF bytes held back to the end",
       {Bit(0, 32768), Bit(1, 32768), Bit(1, 32768), Bit(0, 32768), Bit(1, 32768)},
       {0x00, 0x67, 0xFF, 0xFF, 0xFF}},
      {"carries into held-back bytes",
       {Freq(19, 1, 256), Freq(0, 1, 256), Freq(21, 1, 256), Freq(56, 1, 256)},
       {0x00, 0x13, 0x00, 0x15, 0x24, 0xFF, 0xEA, 0xC8, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(EncodeSteps(c.steps)), Hex(c.payload));
    // Decoding starts from the table's payload, not from the encoder's output, so an error made
    // alike in both directions cannot cancel out.
    EXPECT_EQ(DecodeSteps(c.steps, c.payload), c.payload.size());
  }
}

// A long mixed sequence with extreme probabilities, large totals and runs of
// top-slot steps (which pile up held-back 0xFF bytes for a later carry):
// the decoder must follow every step and stop exactly at the payload's end.
TEST(RangeCoder, RandomStepsRoundTrip) {
  const std::uint32_t seed = 977;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<Step> steps;
  while (steps.size() < 50000) {
    switch (rng() % 5) {
      case 0:
        steps.push_back(Bit(rng() & 1, (rng() & 1) ? 1 : 65535));
        break;
      case 1:
        steps.push_back(Bit(rng() & 1, 1 + rng() % 65535));
        break;
      case 2: {
        // Keeps every slot non-empty and inside the total: with total 100 and cum 60, freq lies
        // between 1 and 40. A slot may also cover the whole total, when cum is 0.
        std::uint32_t total = 1 + rng() % 65535;
        std::uint32_t cum = rng() % total;
        std::uint32_t freq = 1 + rng() % (total - cum);
        steps.push_back(Freq(cum, freq, total));
        break;
      }
      case 3:
        for (int i = 0; i < 40; ++i) steps.push_back(Freq(255, 1, 256));
        break;
      default:
        for (int i = 0; i < 40; ++i) steps.push_back(Bit(1, 65535));
        break;
    }
  }

  // The encoder's interval invariants after every step.
  BytesSink sink;
  ByteWriter out(sink);
  coding::RangeEncoder enc(out);
  for (const Step& s : steps) {
    if (s.isBit) {
      enc.EncodeBit(s.bitOrCum, s.pOrFreq);
    } else {
      enc.EncodeFreq(s.bitOrCum, s.pOrFreq, s.total);
    }
    // Each encode call must renormalise before it returns, so the next step has enough range to
    // divide. Low may hold one bit above its 32, the pending carry, and nothing higher.
    ASSERT_GE(enc.range, coding::kTopValue);
    ASSERT_LT(enc.low, std::uint64_t{1} << 33);
  }
  enc.Flush();
  out.Flush();
  const Bytes& payload = sink.bytes;
  ASSERT_FALSE(payload.empty());
  // The interval starts at zero with a width below 2^32 and only ever shrinks inside itself, so no
  // carry can reach the first byte.
  EXPECT_EQ(payload[0], 0x00);
  EXPECT_EQ(DecodeSteps(steps, payload), payload.size());
}

// ---------------------------------------------------------------------------
// The container

const Bytes kMagicBytes = {0x5A, 0x49, 0x5A, 0x0A};
// Five bytes from a range coder flushed without a step, then the check of no data: the all-ones
// start inverted, which is zero.
const Bytes kEmptyBody = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // payload, check
// "a" at order 5: header, the payload of one order -1 step for 97 of 256, check.
const Bytes kFileA = {0x5A, 0x49, 0x5A, 0x0A, 0x05, 0x01, 0x00, 0x60,
                      0xFF, 0xFF, 0x9F, 0x00, 0x30, 0x43, 0xD0, 0xC1};

TEST(Container, KnownFiles) {
  struct Case {
    const char* name;
    Bytes input;
    int order;
    Bytes file;
  };
  // Order 300 is stored as 0xAC 0x01, that is 172 + 1 * 128. Only the order field differs from
  // kFileA, so everything from the payload at offset 6 is reused.
  const Case cases[] = {
      {"empty at order 5", {}, 5, Concat({kMagicBytes, {0x05, 0x00}, kEmptyBody})},
      {"empty at order 1", {}, 1, Concat({kMagicBytes, {0x01, 0x00}, kEmptyBody})},
      {"empty at order 4096", {}, 4096, Concat({kMagicBytes, {0x80, 0x1F, 0x00}, kEmptyBody})},
      {"a at order 5", {'a'}, 5, kFileA},
      // The first byte always goes through the order -1 code, whatever the order.
      {"a at order 300", {'a'}, 300,
       Concat({kMagicBytes, {0xAC, 0x01, 0x01}, Bytes(kFileA.begin() + 6, kFileA.end())})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = Compress(c.input, c.order);
    EXPECT_EQ(Hex(file), Hex(c.file));
    EXPECT_EQ(Decompress(c.file), c.input);
  }
}

// Header fields, payload start and trailer for inputs whose size fields take
// one to three bytes, and whose check spans one to three input buffers.
TEST(Container, FramingAroundThePayload) {
  const std::uint32_t seed = 4242;
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr std::size_t kBuffer = coding::kBufferSize;
  for (std::size_t size :
       {std::size_t{127}, std::size_t{128}, std::size_t{16511}, std::size_t{16512},
        kBuffer - 1, kBuffer, kBuffer + 1, 2 * kBuffer + 1}) {
    for (int order : {2, 128}) {
      // Order 128 is the smallest whose field takes two bytes; it runs only with sizes below one
      // buffer.
      if (size >= kBuffer && order != 2) continue;
      SCOPED_TRACE("size " + std::to_string(size) + " order " + std::to_string(order));
      Bytes data = RandomBytes(size, seed + static_cast<std::uint32_t>(size));
      for (std::size_t i = 0; i < size; i += 3) data[i] = 'x';  // some structure
      Bytes file = Compress(data, order);
      Bytes header = Concat(
          {kMagicBytes, EncodeVarint(static_cast<std::uint64_t>(order)), EncodeVarint(size)});
      // Five bytes of coder flush and four of check are the minimum even for empty input, so a
      // file holding data has to be longer. The slices below rely on this.
      ASSERT_GT(file.size(), header.size() + 5 + 4);
      EXPECT_EQ(Hex(Bytes(file.begin(), file.begin() + static_cast<long>(header.size()))),
                Hex(header));
      EXPECT_EQ(file[header.size()], 0x00) << "first payload byte";
      // The check covers the original data, not the compressed bytes, and is computed here with
      // the byte routine so that it does not depend on the block routine.
      std::uint32_t check = ~CrcByByte(0xFFFFFFFFu, data.data(), data.size());
      Bytes trailer(file.end() - 4, file.end());
      Bytes lsbFirst;
      for (int shift = 0; shift < 32; shift += 8) lsbFirst.push_back((check >> shift) & 0xFF);
      EXPECT_EQ(Hex(trailer), Hex(lsbFirst));
      EXPECT_EQ(Decompress(file), data);
    }
  }
}

// Drops bytes from the end; dropped must not exceed the file's size.
Bytes Cut(const Bytes& file, std::size_t dropped) {
  return Bytes(file.begin(), file.end() - static_cast<long>(dropped));
}
// Takes the file by value, so shared constants such as kFileA stay intact. A non-zero mask
// guarantees a changed byte.
Bytes Flip(Bytes file, std::size_t offset, unsigned char mask) {
  file[offset] ^= mask;
  return file;
}

// Stands for ErrorKind::kNotTuvik in the table below.
constexpr const char* kNotOurs = "(not a Tuvik file)";

TEST(Container, HeaderAndTrailerChecks) {
  struct Case {
    const char* name;
    Bytes file;
    const char* error;  // corrupt-data message, kNotOurs, or nullptr: decodes to `output`
    Bytes output = {};
  };
  const Bytes eight80(8, 0x80);
  const Bytes eightFF(8, 0xFF);
  const Bytes& magic = kMagicBytes;
  const Bytes& body = kEmptyBody;
  const char* order = common::kInvalidOrder;
  const char* size = common::kInvalidSize;
  const char* overflow = common::kIntegerOverflow;
  const char* eof = common::kUnexpectedEof;
  const char* crc = common::kCrcFailed;
  // Cuts of the 16-byte kFileA: dropping 5 loses the last payload byte, dropping 4 leaves the
  // payload whole but no check. A file shorter than the magic counts as truncated, not as foreign.
  // Bytes behind the check are ignored, so that row still decodes to "a".
  const Case cases[] = {
      {"order 0", Concat({magic, {0x00, 0x00}, body}), order},
      {"order 1", Concat({magic, {0x01, 0x00}, body}), nullptr},
      {"order 4096", Concat({magic, {0x80, 0x1F, 0x00}, body}), nullptr},
      {"order 4097", Concat({magic, {0x81, 0x1F, 0x00}, body}), order},
      {"order above 2^63 reads negative", Concat({magic, eightFF, {0x7F, 0x00}, body}), order},
      {"order with a ninth byte 0x80", Concat({magic, eight80, {0x80}, body}), overflow},
      {"size above 2^63 reads negative", Concat({magic, {0x05}, eightFF, {0x7F}, body}), size},
      {"size with a ninth byte 0x80", Concat({magic, {0x05}, eight80, {0x80}, body}), overflow},
      {"other letters", Concat({{0x5A, 0x49, 0x50, 0x0A, 0x05, 0x00}, body}), kNotOurs},
      {"other version", Concat({{0x5A, 0x49, 0x5A, 0x0B, 0x05, 0x00}, body}), kNotOurs},
      {"no bytes", {}, eof},
      {"three bytes", {0x5A, 0x49, 0x5A}, eof},
      {"ends after the version", magic, eof},
      {"ends inside the order", Concat({magic, {0x80}}), eof},
      {"ends before the size", Concat({magic, {0x05}}), eof},
      {"ends inside the size", Concat({magic, {0x05, 0x80}}), eof},
      {"ends inside the payload", Cut(kFileA, 5), eof},
      {"check missing", Cut(kFileA, 4), eof},
      {"check cut to one byte", Cut(kFileA, 3), eof},
      {"check cut to three bytes", Cut(kFileA, 1), eof},
      {"bytes after the check", Concat({kFileA, {0x00, 0xFF, 'Z', 'I', 'Z'}}), nullptr, {'a'}},
      {"check low byte wrong", Flip(kFileA, 12, 0x01), crc},
      {"check high byte wrong", Flip(kFileA, 15, 0x80), crc},
      {"check of an empty file wrong", Concat({magic, {0x05, 0x00}, Flip(body, 8, 0x10)}), crc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + Hex(c.file));
    if (c.error == nullptr) {
      EXPECT_EQ(Decompress(c.file), c.output);
      continue;
    }
    try {
      Bytes out = Decompress(c.file);
      ADD_FAILURE() << "decoded " << out.size() << " bytes without error";
    } catch (const Error& e) {
      // Compares pointers, not text, so a table row has to use kNotOurs itself. Real messages are
      // compared by content below.
      if (c.error == kNotOurs) {
        EXPECT_EQ(e.kind(), ErrorKind::kNotTuvik) << e.what();
      } else {
        EXPECT_EQ(e.kind(), ErrorKind::kCorruptData) << e.what();
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

// A damaged trailer is judged only after every byte was handed to the sink,
// and the decoder never reads behind the check.
TEST(Container, TrailerIsJudgedAfterTheOutput) {
  Bytes data(3000, 0);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Repeats a five-letter pattern that moves up one letter every 700 bytes: position 0 holds
    // 'a', position 2100 holds 'a' + 3 = 'd'.
    data[i] = static_cast<unsigned char>("abcab"[i % 5] + i / 700);
  }
  Bytes file = Compress(data, 3);
  // One copy ends halfway through the check, the other has a wrong low check byte. They fail for
  // different reasons, so only the shared error kind is tested.
  for (const Bytes& damaged : {Cut(file, 2), Flip(file, file.size() - 4, 0x40)}) {
    BytesSource source(damaged);
    // Declared outside the try block so that what was written before the throw can still be
    // compared afterwards.
    BytesSink sink;
    try {
      tuvik::Decompress(source, sink);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kCorruptData) << e.what();
    }
    EXPECT_EQ(sink.bytes, data);
  }

  Bytes longer = Concat({file, Bytes(100, 0xEE)});
  BytesSource source(longer);
  BytesSink sink;
  Stats stats = tuvik::Decompress(source, sink);
  EXPECT_EQ(sink.bytes, data);
  // bytesRead has to end at the check although the source holds 100 bytes more.
  EXPECT_EQ(stats.bytesRead, file.size());
  EXPECT_EQ(stats.bytesWritten, data.size());
}

}  // namespace
}  // namespace tuvik::test
