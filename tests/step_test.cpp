// The step calls, the calls into a caller's buffer, the header query and
// the compressed-size bound.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coding/byte_io.h"
#include "coding/range_coder.h"
#include "recording_coder.h"
#include "test_support.h"
#include "tuvik/tuvik.h"

namespace tuvik {
namespace {

using test::Bytes;

// 110 KB of text that every clone has: the words of the committed prose
// fixture, each followed by a word that follows it somewhere there, chosen
// by a seeded generator, in lines of at most 72 characters: text to the
// model, with new contexts to the end, so that a stream at order 16 spans
// many steps and its model grows through several memory refusals.
const Bytes& Prose() {
  static const Bytes text = [] {
    const Bytes source = test::ReadFile(std::string(test::kFixturesDir) + "/prose.txt");
    std::vector<std::string> words;
    std::string word;
    for (unsigned char b : source) {
      if (b == ' ' || b == '\n' || b == '\t') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word.push_back(static_cast<char>(b));
      }
    }
    if (!word.empty()) words.push_back(word);
    std::map<std::string, std::vector<std::size_t>> where;
    for (std::size_t i = 0; i < words.size(); ++i) where[words[i]].push_back(i);
    std::mt19937 rng(2027);
    Bytes out;
    std::size_t line = 0;
    for (std::size_t i = 0; out.size() < 110000;) {
      const std::string& w = words[i];
      if (line != 0 && line + 1 + w.size() > 72) {
        out.push_back('\n');
        line = 0;
      } else if (line != 0) {
        out.push_back(' ');
        ++line;
      }
      out.insert(out.end(), w.begin(), w.end());
      line += w.size();
      // The word after another place where this one stands.
      const std::vector<std::size_t>& places = where[w];
      i = (places[rng() % places.size()] + 1) % words.size();
    }
    return out;
  }();
  return text;
}

// Runs `step(in, out, lastInput)` over `data` from `from`, with at most
// `piece` bytes of input and `roomPiece` (else `piece`) of room a call,
// until it reports the end; `used` receives the bytes it took.
template <class Step>
Bytes RunBySteps(Step step, const Bytes& data, std::size_t piece, std::size_t from,
                 std::size_t* used, std::size_t roomPiece = 0) {
  Bytes out;
  std::size_t taken = from;
  for (;;) {
    const std::size_t n = std::min(piece, data.size() - taken);
    InBuffer in{data.data() + taken, n, 0};
    std::vector<unsigned char> room(roomPiece != 0 ? roomPiece : piece);
    OutBuffer o{room.data(), room.size(), 0};
    const bool done = step(in, o, taken + n == data.size());
    taken += in.pos;
    out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(o.pos));
    if (done) break;
    // Every call makes progress: it takes a byte or gives one.
    if (in.pos == 0 && o.pos == 0) {
      ADD_FAILURE() << "no progress";
      break;
    }
  }
  if (used != nullptr) *used = taken - from;
  return out;
}

// Compresses `data` by steps of at most `piece` bytes of input and of room
// (`roomPiece` of room, if not 0).
Bytes CompressBySteps(Compressor& c, const Bytes& data, int order, std::size_t piece,
                      std::size_t roomPiece = 0) {
  c.StartStream(static_cast<std::int64_t>(data.size()), order);
  std::size_t taken = 0;
  Bytes out = RunBySteps(
      [&](InBuffer& in, OutBuffer& o, bool last) { return c.CompressStep(in, o, last); }, data,
      piece, 0, &taken, roomPiece);
  EXPECT_EQ(taken, data.size());
  return out;
}

// Decodes the stream at the start of `data` by steps of at most `piece`
// bytes; `used` receives the bytes it took.
Bytes DecompressBySteps(Decompressor& d, const Bytes& data, std::size_t piece,
                        std::size_t* used = nullptr, std::size_t from = 0,
                        std::size_t roomPiece = 0) {
  return RunBySteps(
      [&](InBuffer& in, OutBuffer& o, bool last) { return d.DecompressStep(in, o, last); }, data,
      piece, from, used, roomPiece);
}

struct PieceCase {
  const char* name;
  std::size_t piece;  // of input, and of room unless `room` says; 0: the whole at once
  int order;
  std::size_t room = 0;
};

// By name: GoogleTest would print the row's bytes, padding included.
void PrintTo(const PieceCase& row, std::ostream* os) { *os << row.name; }

class Pieces : public ::testing::TestWithParam<PieceCase> {};

// Any piece size gives the bytes of the buffer calls both ways, on one
// context from stream to stream; the empty input and random bytes too.
TEST_P(Pieces, SameBytesAsTheBufferCalls) {
  const PieceCase& row = GetParam();
  Compressor c;
  Decompressor d;
  for (const Bytes& data : {Prose(), test::RandomBytes(20000, 7), Bytes{}}) {
    const Bytes expected = CompressBuffer(data.data(), data.size(), row.order);
    const std::size_t whole = std::max(expected.size(), data.size()) + 1;
    const std::size_t piece = row.piece != 0 ? row.piece : whole;
    const std::size_t room = row.room != 0 ? row.room : piece;
    const Bytes packed = CompressBySteps(c, data, row.order, piece, room);
    ASSERT_TRUE(test::SameBytes(packed, expected)) << data.size() << " bytes";
    std::size_t used = 0;
    const Bytes plain = DecompressBySteps(d, packed, piece, &used, 0, room);
    ASSERT_TRUE(test::SameBytes(plain, data));
    EXPECT_EQ(used, packed.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Step, Pieces,
                         ::testing::Values(PieceCase{"One", 1, 5}, PieceCase{"Seven", 7, 5},
                                           PieceCase{"Page", 4096, 5},
                                           PieceCase{"Whole", 0, 5},
                                           PieceCase{"SevenAtOrder1", 7, 1},
                                           PieceCase{"SevenAtOrder24", 7, 24},
                                           // The windows: output handed on
                                           // over many calls while input
                                           // comes in large pieces, and
                                           // input in bytes with room to
                                           // spare; room either side of
                                           // where the window takes over.
                                           PieceCase{"PagesIntoOneByteOfRoom", 4096, 5, 1},
                                           PieceCase{"BytesIntoPagesOfRoom", 1, 5, 4096},
                                           PieceCase{"RoomJustBelowTheWindow", 997, 5, 255},
                                           PieceCase{"RoomAtTheWindow", 997, 5, 256}),
                         [](const auto& row) { return std::string(row.param.name); });

// Streams back to back, and bytes after them: each call stops at the end of
// its stream's check, so the counts of input taken mark the boundaries.
TEST(Step, StreamsBackToBack) {
  const Bytes first = test::RandomBytes(3000, 1);
  const Bytes second = Prose();
  const Bytes a = CompressBuffer(first.data(), first.size(), 3);
  const Bytes b = CompressBuffer(second.data(), second.size(), 8);
  const Bytes all = test::Concat({a, b, test::Text("trailer")});
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, all.size()}) {
    SCOPED_TRACE(piece);
    Decompressor d;
    std::size_t used = 0;
    EXPECT_TRUE(test::SameBytes(DecompressBySteps(d, all, piece, &used), first));
    EXPECT_EQ(used, a.size());
    EXPECT_TRUE(test::SameBytes(DecompressBySteps(d, all, piece, &used, a.size()), second));
    EXPECT_EQ(used, b.size());
  }
}

// Output that stays in the caller's buffer: decoded bytes come out as they
// are decoded, not held back until a buffer fills.
TEST(Step, OutputIsNotHeldBack) {
  const Bytes data = Prose();
  const Bytes packed = CompressBuffer(data.data(), data.size(), 5);
  Decompressor d;
  std::vector<unsigned char> room(data.size());
  OutBuffer out{room.data(), room.size(), 0};
  InBuffer in{packed.data(), packed.size() / 2, 0};
  ASSERT_FALSE(d.DecompressStep(in, out));
  EXPECT_EQ(in.pos, in.size);
  // Half the payload holds well over a third of the text.
  EXPECT_GT(out.pos, data.size() / 3);
  EXPECT_TRUE(std::equal(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos),
                         data.begin()));
}

// Errors of the step calls: each names its cause, and each ends the stream
// so that the next call starts afresh.
TEST(Step, Errors) {
  const Bytes data = Prose();
  const Bytes packed = CompressBuffer(data.data(), data.size(), 5);
  std::vector<unsigned char> room(data.size() * 2);
  Compressor c;
  {
    InBuffer in{data.data(), data.size(), 0};
    OutBuffer out{room.data(), room.size(), 0};
    EXPECT_THROW(c.CompressStep(in, out, true), Error) << "no stream started";
    c.StartStream(static_cast<std::int64_t>(data.size()) - 1, 5);
    try {
      c.CompressStep(in, out, true);
      ADD_FAILURE() << "input beyond the size taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kInvalidArgument);
      EXPECT_EQ(in.pos, 0u);
    }
    // A later step given more than is left of the size: the first took
    // part of it, and the rest comes with one byte too many.
    c.StartStream(static_cast<std::int64_t>(data.size()), 5);
    InBuffer part{data.data(), 5000, 0};
    EXPECT_FALSE(c.CompressStep(part, out, false));
    ASSERT_GT(part.pos, 0u);
    const Bytes more = test::Concat({data, test::Text("!")});
    InBuffer rest{more.data() + part.pos, more.size() - part.pos, 0};
    try {
      c.CompressStep(rest, out, true);
      ADD_FAILURE() << "input beyond what is left of the size";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kInvalidArgument);
      EXPECT_EQ(rest.pos, 0u);
    }
    c.StartStream(static_cast<std::int64_t>(data.size()) + 1, 5);
    try {
      c.CompressStep(in, out, true);
      ADD_FAILURE() << "short input taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kInputChanged);
      EXPECT_EQ(in.pos, data.size());
    }
    // In small pieces, taken ahead: the size is never reached, so the piece
    // flagged last is what ends the input, at that very call; one byte
    // more than the size is refused at the piece that brings it, none of
    // it taken.
    for (const bool beyond : {false, true}) {
      SCOPED_TRACE(beyond ? "beyond" : "short");
      const Bytes first(data.begin(), data.begin() + 3001);
      c.StartStream(static_cast<std::int64_t>(first.size()) + (beyond ? -1 : 1), 5);
      std::size_t taken = 0;
      InBuffer piece;
      try {
        for (int calls = 0; calls < 100000; ++calls) {
          const std::size_t n = std::min<std::size_t>(7, first.size() - taken);
          piece = InBuffer{first.data() + taken, n, 0};
          OutBuffer all{room.data(), room.size(), 0};
          const bool done = c.CompressStep(piece, all, taken + n == first.size());
          taken += piece.pos;
          if (done) break;
        }
        ADD_FAILURE() << "refused nothing";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), beyond ? ErrorKind::kInvalidArgument : ErrorKind::kInputChanged);
        EXPECT_EQ(piece.size, 5u) << "not at the last piece";
        EXPECT_EQ(taken + piece.pos, beyond ? first.size() - 5 : first.size());
      }
    }
  }
  Decompressor d;
  const std::pair<Bytes, ErrorKind> cases[] = {
      {Bytes(packed.begin(), packed.end() - 1), ErrorKind::kCorruptData},
      {test::Text("PK\3\4 and more"), ErrorKind::kNotTuvik},
  };
  for (const auto& [bytes, kind] : cases) {
    InBuffer in{bytes.data(), bytes.size(), 0};
    OutBuffer out{room.data(), room.size(), 0};
    try {
      d.DecompressStep(in, out, /*lastInput=*/true);
      ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
    }
  }
  // The same stream without lastInput only waits for more.
  InBuffer cut{packed.data(), packed.size() - 1, 0};
  OutBuffer out{room.data(), room.size(), 0};
  EXPECT_FALSE(d.DecompressStep(cut, out));
  EXPECT_EQ(out.pos, data.size());
  d.ResetStream();
  EXPECT_TRUE(test::SameBytes(DecompressBySteps(d, packed, 999), data));
}

// A stream abandoned part way, by a new stream or by the context's end,
// frees what its loops held (the sanitizer build sees a leak otherwise).
TEST(Step, AbandonedStreams) {
  const Bytes data = Prose();
  const Bytes packed = CompressBuffer(data.data(), data.size(), 5);
  std::vector<unsigned char> room(100);
  for (int round = 0; round < 2; ++round) {
    Compressor c;
    Decompressor d;
    c.StartStream(static_cast<std::int64_t>(data.size()), 5);
    InBuffer in{data.data(), 5000, 0};
    OutBuffer out{room.data(), room.size(), 0};
    EXPECT_FALSE(c.CompressStep(in, out, false));
    InBuffer pin{packed.data(), 500, 0};
    OutBuffer pout{room.data(), room.size(), 0};
    EXPECT_FALSE(d.DecompressStep(pin, pout));
    if (round == 0) {
      // A new stream, and a call of another kind, on the same contexts.
      EXPECT_TRUE(test::SameBytes(CompressBySteps(c, data, 5, 4096), packed));
      EXPECT_TRUE(test::SameBytes(c.CompressBuffer(data.data(), data.size(), 5), packed));
      d.ResetStream();
      EXPECT_TRUE(test::SameBytes(DecompressBySteps(d, packed, 4096), data));
    }
  }
}

// A memory refusal in the middle of a stream: the caller raises the limit
// and calls again, and the stream goes on where it stopped, with no input
// taken twice and no output lost or repeated. The first answer raises the
// limit too little: the next call is refused again where the stream stands,
// taking and giving nothing, with the same need. From below the model's
// tables, the first refusal comes before the model is made. With little
// room, the bytes decoded before a refusal reach the caller before it.
TEST(Step, MemoryLimitResumes) {
  const Bytes data = Prose();
  const Bytes packed = CompressBuffer(data.data(), data.size(), 16);
  const struct {
    const char* name;
    std::uint64_t limit;
    std::size_t room;
  } cases[] = {
      {"below the tables", std::uint64_t{1} << 20, 501},
      {"the tables and 64 KiB", sizeof(model::Model) + (64 << 10), 501},
      {"the tables and 64 KiB, 3 bytes of room", sizeof(model::Model) + (64 << 10), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decompressor d(DecodeLimits().SetMaxMemory(c.limit));
    Bytes plain;
    std::size_t taken = 0;
    int refusals = 0;
    std::uint64_t shortOf = 0;  // the need after a raise too little, else 0
    for (;;) {
      const std::size_t n = std::min<std::size_t>(997, packed.size() - taken);
      InBuffer in{packed.data() + taken, n, 0};
      unsigned char room[501];
      OutBuffer out{room, c.room, 0};
      bool done = false;
      try {
        done = d.DecompressStep(in, out);
        EXPECT_EQ(shortOf, 0u) << "went on under a limit below its need";
      } catch (const Error& e) {
        ASSERT_EQ(e.kind(), ErrorKind::kLimitExceeded) << e.what();
        const std::uint64_t limit = d.Limits().maxMemory();
        ASSERT_GT(e.neededMemory(), limit);
        ASSERT_LT(++refusals, 100) << "the limit raised is not the stream's";
        if (shortOf != 0) {
          EXPECT_EQ(e.neededMemory(), shortOf);
          EXPECT_EQ(in.pos, 0u);
          EXPECT_EQ(out.pos, 0u);
          shortOf = 0;
        } else if (refusals == 1) {
          shortOf = e.neededMemory();
        }
        const std::uint64_t raised = shortOf != 0 ? limit + (e.neededMemory() - limit) / 2
                                                  : e.neededMemory() + e.neededMemory() / 64;
        d.SetLimits(DecodeLimits().SetMaxMemory(raised));
      }
      taken += in.pos;
      plain.insert(plain.end(), room, room + out.pos);
      if (done) break;
    }
    EXPECT_GE(refusals, 3);
    EXPECT_EQ(taken, packed.size());
    EXPECT_TRUE(test::SameBytes(plain, data));
  }
}

// A stream that waits after a refusal is abandoned like any other: by a new
// stream after ResetStream, by a call of another kind, by the context's end.
TEST(Step, RefusedStreamAbandoned) {
  const Bytes data = Prose();
  const Bytes packed = CompressBuffer(data.data(), data.size(), 16);
  const DecodeLimits tight = DecodeLimits().SetMaxMemory(sizeof(model::Model) + (64 << 10));
  // Steps until the first refusal.
  const auto refuse = [&](Decompressor& d) {
    d.SetLimits(tight);
    InBuffer in{packed.data(), packed.size(), 0};
    std::vector<unsigned char> room(data.size());
    OutBuffer out{room.data(), room.size(), 0};
    try {
      d.DecompressStep(in, out);
      ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kLimitExceeded);
    }
    d.SetLimits(DecodeLimits());
  };
  Decompressor d;
  refuse(d);
  d.ResetStream();
  EXPECT_TRUE(test::SameBytes(DecompressBySteps(d, packed, 4096), data));
  refuse(d);
  EXPECT_TRUE(test::SameBytes(d.DecompressBuffer(packed.data(), packed.size()), data));
  Decompressor waiting;
  refuse(waiting);
}

TEST(Into, CallersBuffer) {
  const Bytes data = Prose();
  const Bytes packed = CompressBuffer(data.data(), data.size(), 5);
  Compressor c;
  Decompressor d;
  Bytes dst(CompressBound(data.size(), 5));
  dst.resize(c.CompressInto(data.data(), data.size(), dst.data(), dst.size(), 5));
  EXPECT_TRUE(test::SameBytes(dst, packed));
  Bytes exact(packed.size());
  EXPECT_EQ(c.CompressInto(data.data(), data.size(), exact.data(), exact.size(), 5),
            packed.size());
  try {
    c.CompressInto(data.data(), data.size(), exact.data(), exact.size() - 1, 5);
    ADD_FAILURE() << "fitted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kBufferTooSmall);
  }

  Bytes plain(data.size());
  EXPECT_EQ(d.DecompressInto(packed.data(), packed.size(), plain.data(), plain.size()),
            data.size());
  EXPECT_TRUE(test::SameBytes(plain, data));
  std::fill(plain.begin(), plain.end(), 0xAA);
  try {
    d.DecompressInto(packed.data(), packed.size(), plain.data(), plain.size() - 1);
    ADD_FAILURE() << "fitted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kBufferTooSmall);
    EXPECT_EQ(e.neededOutput(), data.size());
    EXPECT_EQ(plain[0], 0xAA) << "written before refusing";
  }
}

// The header of a stream from each of its prefixes: more bytes needed up to
// its length, the fields from there on; foreign or broken bytes as soon as
// they show.
TEST(Header, FromEveryPrefix) {
  const Bytes data = test::RandomBytes(20000, 3);
  const Bytes packed = CompressBuffer(data.data(), data.size(), 300);
  const StreamHeader full = ReadStreamHeader(packed.data(), packed.size());
  ASSERT_EQ(full.length, 4u + 2u + 3u);
  for (std::size_t n = 0; n <= kMaxHeaderSize; ++n) {
    SCOPED_TRACE(n);
    StreamHeader h;
    const bool complete = TryReadStreamHeader(packed.data(), n, h);
    EXPECT_EQ(complete, n >= full.length);
    if (complete) {
      EXPECT_EQ(h.order, 300);
      EXPECT_EQ(h.size, 20000);
      EXPECT_EQ(h.length, full.length);
    }
  }
  struct Broken {
    Bytes bytes;
    std::size_t failsFrom;
    ErrorKind kind;
  };
  const Broken broken[] = {
      {test::Text("ZIY\n\5\0"), 3, ErrorKind::kNotTuvik},
      {test::Text("Q"), 1, ErrorKind::kNotTuvik},
      {Bytes{'Z', 'I', 'Z', 0x0A, 0x00, 0x00}, 5, ErrorKind::kCorruptData},  // order 0
      {Bytes{'Z', 'I', 'Z', 0x0A, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80},
       14, ErrorKind::kCorruptData},  // an overflowing size
  };
  for (const Broken& b : broken) {
    for (std::size_t n = 0; n <= b.bytes.size(); ++n) {
      StreamHeader h;
      if (n < b.failsFrom) {
        EXPECT_FALSE(TryReadStreamHeader(b.bytes.data(), n, h)) << n;
        continue;
      }
      try {
        TryReadStreamHeader(b.bytes.data(), n, h);
        ADD_FAILURE() << n << " bytes accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), b.kind) << n;
      }
    }
  }
}

// --- The bound ---

// The coder's half: steps all at the least probability, each side, and
// frequency codes of 1 in 65535, lose at most 16.006 bits a step, and the
// bound's 2 * S + S / 1024 + 6 bytes hold them, with little to spare.
TEST(Bound, CoderAtItsLeastProbabilities) {
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    test::BytesSink sink;
    auto writer = std::make_unique<coding::ByteWriter>(sink);
    coding::RangeEncoder coder(*writer);
    constexpr std::uint64_t kSteps = 200000;
    for (std::uint64_t i = 0; i < kSteps; ++i) {
      if (kind == 0) coder.EncodeBit(0, 1);          // the low side at 1/65536
      if (kind == 1) coder.EncodeBit(1, 65535);      // the high side at 1/65536
      if (kind == 2) coder.EncodeFreq(65534, 1, 65535);
    }
    coder.Flush();
    writer->Flush();
    const std::uint64_t payload = sink.bytes.size();
    EXPECT_LE(payload, 2 * kSteps + kSteps / 1024 + 1 + 5);
    EXPECT_GE(payload, 2 * kSteps - kSteps / 100) << "the bound is far from the worst case";
  }
}

// The model's half: a byte makes at most order + 3 steps, on random bytes
// and on inputs built to escape through long context chains; and every
// stream stays within CompressBound.
TEST(Bound, StepsPerByteAndStreams) {
  Bytes runThenNoise(30000, 'a');
  const Bytes noise = test::RandomBytes(30000, 11);
  runThenNoise.insert(runThenNoise.end(), noise.begin(), noise.end());
  // A block repeated until deep contexts are sure of it, then the same
  // block with every byte changed: each byte escapes the whole chain.
  const Bytes block = test::RandomBytes(500, 5);
  Bytes repeatedThenChanged;
  for (int i = 0; i < 20; ++i) repeatedThenChanged.insert(repeatedThenChanged.end(), block.begin(), block.end());
  for (unsigned char b : block) repeatedThenChanged.push_back(static_cast<unsigned char>(b ^ 0x5A));
  Bytes allValues;
  for (int round = 0; round < 64; ++round) {
    for (int v = 0; v < 256; ++v) allValues.push_back(static_cast<unsigned char>((v * 97 + round) & 0xFF));
  }
  const std::pair<const char*, Bytes> inputs[] = {
      {"random", test::RandomBytes(60000, 9)}, {"run then noise", runThenNoise},
      {"repeated then changed", repeatedThenChanged}, {"all values", allValues},
      {"one byte", Bytes{0x61}}, {"empty", Bytes{}}};
  for (int order : {1, 5, 16, 64}) {
    for (const auto& [name, data] : inputs) {
      SCOPED_TRACE(std::string(name) + " at order " + std::to_string(order));
      auto m = std::make_unique<model::Model>();
      m->maxOrder = order;
      auto enc = std::make_unique<test::RecordingEncoder>();
      std::size_t most = 0;
      for (std::size_t i = 0; i < data.size(); ++i) {
        const std::size_t before = enc->coder.log.size();
        m->position = static_cast<std::int64_t>(i);
        test::CodeByte(*m, enc->coder, data[i]);
        most = std::max(most, enc->coder.log.size() - before);
      }
      EXPECT_LE(most, static_cast<std::size_t>(order) + 3);
      const Bytes packed = CompressBuffer(data.data(), data.size(), order);
      EXPECT_LE(packed.size(), CompressBound(data.size(), order));
    }
  }
  EXPECT_EQ(CompressBound(0, 5), 15u + 1u);
  EXPECT_EQ(CompressBound(10, 0), 0u);
  EXPECT_EQ(CompressBound(UINT64_MAX / 4, 5), 0u) << "overflow";
}

// --- The caller's side of a step call ---

// What a handler of these tests saw, and whether a step call ran then.
std::atomic<int> handled{0};
std::atomic<int> handledInsideStep{0};
std::atomic<bool> insideStep{false};

void CountSignal(int) {
  handled.fetch_add(1);
  if (insideStep.load()) handledInsideStep.fetch_add(1);
}

// A handler's own signal set and mask, restored when the test ends.
class HandlerFor {
 public:
  HandlerFor(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_, &action, &old_);
  }
  // Ignoring it first discards one still pending (a timer's last).
  ~HandlerFor() {
    signal(signal_, SIG_IGN);
    sigaction(signal_, &old_, nullptr);
  }
  HandlerFor(const HandlerFor&) = delete;
  HandlerFor& operator=(const HandlerFor&) = delete;

 private:
  int signal_;
  struct sigaction old_ {};
};

// How each step call of a stream is made, from its second on: `call` runs
// the step call itself, `index` counts the calls from 0.
struct CallerCase {
  const char* name;
  std::function<void(int index, const std::function<void()>& call)> around;
};

void PrintTo(const CallerCase& row, std::ostream* os) { *os << row.name; }

class Caller : public ::testing::TestWithParam<CallerCase> {};

// The loops run on a stack of their own, but as part of the caller's call:
// with the caller's signal mask (changed after the stream started) and on
// whichever of its threads calls. Both ways, the bytes are the buffer
// calls'.
TEST_P(Caller, StreamsAsTheCallerMakesThem) {
  const CallerCase& row = GetParam();
  const Bytes data = Prose();
  const Bytes packed = CompressBuffer(data.data(), data.size(), 5);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  handled = 0;
  handledInsideStep = 0;
  {
    const HandlerFor usr1(SIGUSR1, CountSignal);
    const HandlerFor alrm(SIGALRM, CountSignal);
    int index = 0;
    const auto made = [&](auto step) {
      return [&, step](InBuffer& in, OutBuffer& out, bool last) {
        bool done = false;
        std::exception_ptr failure;
        row.around(index++, [&] {
          try {
            done = step(in, out, last);
          } catch (...) {
            failure = std::current_exception();
          }
        });
        if (failure) std::rethrow_exception(failure);
        return done;
      };
    };
    Compressor c;
    Decompressor d;
    c.StartStream(static_cast<std::int64_t>(data.size()), 5);
    std::size_t taken = 0;
    const Bytes mine = RunBySteps(
        made([&](InBuffer& in, OutBuffer& out, bool last) { return c.CompressStep(in, out, last); }),
        data, 997, 0, &taken);
    EXPECT_EQ(taken, data.size());
    EXPECT_TRUE(test::SameBytes(mine, packed));
    index = 0;
    const Bytes plain = RunBySteps(
        made([&](InBuffer& in, OutBuffer& out, bool last) { return d.DecompressStep(in, out, last); }),
        packed, 997, 0, &taken);
    EXPECT_EQ(taken, packed.size());
    EXPECT_TRUE(test::SameBytes(plain, data));
    EXPECT_EQ(handledInsideStep.load(), 0) << "a signal the caller blocked ran inside a step call";
    // What the caller blocked and raised arrives once the caller unblocks it.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  if (std::string(row.name) == "SignalsBlockedAfterTheFirstCall") {
    EXPECT_EQ(handled.load(), 2) << "SIGUSR1 and SIGALRM, pending, once each";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Step, Caller,
    ::testing::Values(
        // From the second call on, SIGUSR1 and SIGALRM are blocked and
        // raised before each call: they stay pending through every call, and
        // each call leaves the mask as the caller set it.
        CallerCase{"SignalsBlockedAfterTheFirstCall",
                   [](int index, const std::function<void()>& call) {
                     if (index == 0) {
                       call();
                       sigset_t block;
                       sigemptyset(&block);
                       sigaddset(&block, SIGUSR1);
                       sigaddset(&block, SIGALRM);
                       pthread_sigmask(SIG_BLOCK, &block, nullptr);
                       return;
                     }
                     sigset_t expected;
                     pthread_sigmask(SIG_SETMASK, nullptr, &expected);
                     raise(SIGUSR1);
                     raise(SIGALRM);
                     insideStep = true;
                     call();
                     insideStep = false;
                     sigset_t now;
                     pthread_sigmask(SIG_SETMASK, nullptr, &now);
                     for (int signal : {SIGUSR1, SIGALRM, SIGINT, SIGTERM}) {
                       EXPECT_EQ(sigismember(&now, signal), sigismember(&expected, signal))
                           << "signal " << signal << " after call " << index;
                     }
                   }},
        // Every call on a thread of its own.
        CallerCase{"EachCallOnAnotherThread",
                   [](int, const std::function<void()>& call) { std::thread(call).join(); }}),
    [](const auto& row) { return std::string(row.param.name); });

// A signal handler that needs more than a megabyte of stack, run while the
// loops run on theirs (a timer every 2 ms through streams in 1-byte pieces).
constexpr std::size_t kHandlerStack = (std::size_t{11} << 20) / 10;

void HandleOnAMegabyte(int) {
  volatile unsigned char frame[kHandlerStack];
  // From the top down, as a deep call chain would touch it.
  for (std::size_t i = kHandlerStack; i >= 4096; i -= 4096) frame[i - 1] = 1;
  frame[0] = 1;
  handled.fetch_add(frame[0]);
  if (insideStep.load()) handledInsideStep.fetch_add(1);
}

TEST(Step, LargeSignalHandlerDuringAStep) {
  const Bytes all = Prose();
  const Bytes data(all.begin(), all.begin() + 20000);
  const Bytes packed = CompressBuffer(data.data(), data.size(), 5);
  handled = 0;
  handledInsideStep = 0;
  const HandlerFor alrm(SIGALRM, HandleOnAMegabyte);
  itimerval timer{};
  timer.it_interval.tv_usec = 2000;
  timer.it_value.tv_usec = 2000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  Compressor c;
  Decompressor d;
  const auto inside = [](auto step) {
    return [step](InBuffer& in, OutBuffer& out, bool last) {
      insideStep = true;
      const bool done = step(in, out, last);
      insideStep = false;
      return done;
    };
  };
  for (int round = 0; round < 100 && handledInsideStep.load() < 5; ++round) {
    c.StartStream(static_cast<std::int64_t>(data.size()), 5);
    EXPECT_TRUE(test::SameBytes(
        RunBySteps(inside([&](InBuffer& in, OutBuffer& out, bool last) {
                     return c.CompressStep(in, out, last);
                   }),
                   data, 1, 0, nullptr),
        packed));
    EXPECT_TRUE(test::SameBytes(
        RunBySteps(inside([&](InBuffer& in, OutBuffer& out, bool last) {
                     return d.DecompressStep(in, out, last);
                   }),
                   packed, 1, 0, nullptr),
        data));
  }
  timer = {};
  setitimer(ITIMER_REAL, &timer, nullptr);
  EXPECT_GE(handledInsideStep.load(), 5) << "the timer hardly ever ran during a step call";
}

}  // namespace
}  // namespace tuvik
