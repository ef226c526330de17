// The library's contract with the caller's objects, and reusable contexts:
// a Sink that failed hears nothing more, the caller's exceptions come back
// unchanged, damaged data is never an internal error, and a context gives
// the bytes of a fresh one after any earlier call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::test {
namespace {

struct SinkFailed {};  // the caller's own exception type

// Records every call; on call `failOn` (1-based) keeps `keep` bytes of it
// and throws.
class FailingSink : public Sink {
 public:
  FailingSink(int failOn, std::size_t keep) : failOn_(failOn), keep_(keep) {}
  void Write(const unsigned char* data, std::size_t n) override {
    calls.push_back(n);
    if (static_cast<int>(calls.size()) == failOn_) {
      bytes.insert(bytes.end(), data, data + std::min(n, keep_));
      throw SinkFailed{};
    }
    bytes.insert(bytes.end(), data, data + n);
  }
  std::vector<std::size_t> calls;
  Bytes bytes;

 private:
  int failOn_;
  std::size_t keep_;
};

// Text of a few hundred KB: its output, either way, is several blocks.
Bytes Lines(std::size_t n) {
  Bytes out;
  for (int i = 0; out.size() < n; ++i) {
    const std::string line = "line " + std::to_string(i * 7919 % 100003) + " of the log\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  return out;
}

bool IsPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

struct SinkCase {
  const char* name;
  bool decoding;
  int failOn;
  std::size_t keep;
};

class SinkFailure : public ::testing::TestWithParam<SinkCase> {};

TEST_P(SinkFailure, IsNeverCalledAgainAndTheCallerGetsItsException) {
  const SinkCase& c = GetParam();
  // Random bytes do not compress: both directions write 3 to 4 blocks.
  const Bytes original = RandomBytes(200000, 5);
  const Bytes archive = CompressBuffer(original.data(), original.size(), 2);
  const Bytes& expected = c.decoding ? original : archive;
  FailingSink sink(c.failOn, c.keep);
  BytesSource in(c.decoding ? archive : original);
  EXPECT_THROW(c.decoding ? Decompress(in, sink)
                          : Compress(in, static_cast<std::int64_t>(original.size()), sink, 2),
               SinkFailed);
  // Whole blocks until the one that failed; not one call after it.
  ASSERT_EQ(sink.calls.size(), static_cast<std::size_t>(c.failOn));
  for (std::size_t n : sink.calls) EXPECT_EQ(n, std::size_t{1} << 16);
  EXPECT_EQ(sink.bytes.size(), (std::size_t{1} << 16) * (c.failOn - 1) + c.keep);
  EXPECT_TRUE(IsPrefix(sink.bytes, expected));
}

INSTANTIATE_TEST_SUITE_P(Contract, SinkFailure,
                         ::testing::Values(SinkCase{"DecodeSecondCall", true, 2, 0},
                                           SinkCase{"DecodePartOfFirst", true, 1, 1000},
                                           SinkCase{"EncodeSecondCall", false, 2, 0},
                                           SinkCase{"EncodePartOfSecond", false, 2, 777}),
                         [](const ::testing::TestParamInfo<SinkCase>& row) {
                           return std::string(row.param.name);
                         });

// Any other failure still hands the sink what was produced before it: here
// the source fails after half the archive.
TEST(Contract, SourceFailureKeepsTheOutputDecodedSoFar) {
  const Bytes original = Lines(400000);
  const Bytes archive = CompressBuffer(original.data(), original.size(), 5);
  class HalfSource : public Source {
   public:
    explicit HalfSource(const Bytes& b) : bytes_(b) {}
    std::size_t Read(unsigned char* buffer, std::size_t n) override {
      if (pos_ >= bytes_.size() / 2) throw std::runtime_error("disk gone");
      n = std::min(n, bytes_.size() / 2 - pos_);
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer);
      pos_ += n;
      return n;
    }

   private:
    const Bytes& bytes_;
    std::size_t pos_ = 0;
  } in(archive);
  BytesSink sink;
  EXPECT_THROW(Decompress(in, sink), std::runtime_error);
  EXPECT_GT(sink.bytes.size(), original.size() / 4);
  EXPECT_TRUE(IsPrefix(sink.bytes, original));
}

// What the caller's Source, Sink or Observer throws comes back as it was:
// a std::bad_alloc is not the model running out of memory.
enum class Thrower { kSource, kSink, kObserver };
enum class What { kBadAlloc, kLengthError, kIoError };

struct CallerCase {
  const char* name;
  Thrower thrower;
  What what;
};

[[noreturn]] void ThrowIt(What what) {
  switch (what) {
    case What::kBadAlloc: throw std::bad_alloc();
    case What::kLengthError: throw std::length_error("caller's length");
    case What::kIoError: throw Error(ErrorKind::kIo, "caller's io", 28);
  }
  throw 0;
}

class CallerException : public ::testing::TestWithParam<CallerCase> {};

TEST_P(CallerException, PassesThroughUnchanged) {
  const CallerCase& c = GetParam();
  const Bytes original = Lines(1000);
  const Bytes archive = CompressBuffer(original.data(), original.size(), 5);
  struct ThrowingSource : Source {
    What what;
    std::size_t Read(unsigned char*, std::size_t) override { ThrowIt(what); }
  };
  struct ThrowingSink : Sink {
    What what;
    void Write(const unsigned char*, std::size_t) override { ThrowIt(what); }
  };
  struct ThrowingObserver : Observer {
    What what;
    void Progress(long long) override { ThrowIt(what); }
  };
  for (bool decoding : {false, true}) {
    SCOPED_TRACE(decoding ? "decoding" : "encoding");
    BytesSource goodIn(decoding ? archive : original);
    BytesSink goodOut;
    ThrowingSource badIn;
    ThrowingSink badOut;
    ThrowingObserver observer;
    badIn.what = badOut.what = observer.what = c.what;
    Source& in = c.thrower == Thrower::kSource ? static_cast<Source&>(badIn) : goodIn;
    Sink& out = c.thrower == Thrower::kSink ? static_cast<Sink&>(badOut) : goodOut;
    Observer* obs = c.thrower == Thrower::kObserver ? &observer : nullptr;
    auto run = [&] {
      if (decoding) {
        Decompress(in, out, obs);
      } else {
        Compress(in, static_cast<std::int64_t>(original.size()), out, 5, obs);
      }
    };
    try {
      run();
      ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
      EXPECT_EQ(c.what, What::kIoError) << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::kIo);
      EXPECT_STREQ(e.what(), "caller's io");
      EXPECT_EQ(e.errnum(), 28);
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(c.what, What::kBadAlloc);
    } catch (const std::length_error& e) {
      EXPECT_EQ(c.what, What::kLengthError);
      EXPECT_STREQ(e.what(), "caller's length");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Contract, CallerException,
    ::testing::Values(CallerCase{"SourceBadAlloc", Thrower::kSource, What::kBadAlloc},
                      CallerCase{"SourceLengthError", Thrower::kSource, What::kLengthError},
                      CallerCase{"SinkBadAlloc", Thrower::kSink, What::kBadAlloc},
                      CallerCase{"SinkLengthError", Thrower::kSink, What::kLengthError},
                      CallerCase{"SinkIoError", Thrower::kSink, What::kIoError},
                      CallerCase{"ObserverLengthError", Thrower::kObserver, What::kLengthError}),
    [](const ::testing::TestParamInfo<CallerCase>& row) { return std::string(row.param.name); });

// The damaged stream that reaches the duplicate-symbol check: corrupt data
// for a library caller, the same text and exit status 1 from the command.
TEST(Contract, DuplicateSymbolWhileDecodingIsCorruptData) {
  const std::string path =
      std::string(kFixturesDir) + "/../../fuzz/regressions/decode/duplicate-deterministic-symbol.ziz";
  const Bytes archive = ReadFile(path);
  ASSERT_FALSE(archive.empty()) << path;
  const char* text = "Internal error: AddSymbol() duplicate deterministic symbol";
  try {
    DecompressBuffer(archive.data(), archive.size());
    ADD_FAILURE() << "decoded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kCorruptData);
    EXPECT_STREQ(e.what(), text);
  }
  TempDir dir;
  WriteFile(dir / "bad.ziz", archive);
  RunOptions options;
  options.cwd = dir.path();
  RunResult r = RunTuvik({"d", "bad.ziz", "out"}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Decompressing 'bad.ziz'...\n  0%\r\n" + std::string(text) + "\n");
}

// --- Contexts ---------------------------------------------------------------

// One context through a sequence of calls, each compared with a fresh
// one-shot call: after successes of every size and after each kind of
// failure (a Sink exception, corrupt data, a limit), the next call gives
// the same bytes.
TEST(Context, ReuseEqualsFreshAfterSuccessAndFailure) {
  const Bytes big = Lines(300000);
  const Bytes small = Lines(3000);
  // Enough that its nodes pass 13 MiB with the tables even where nodes that
  // never change cost no record.
  const Bytes noise = RandomBytes(40000, 9);
  const Bytes empty;
  struct Step {
    const Bytes* data;
    int order;
    bool sinkFails;
  };
  const Step steps[] = {{&big, 16, false},  {&small, 5, false}, {&big, 5, true},
                        {&small, 5, false}, {&noise, 64, true}, {&empty, 5, false},
                        {&noise, 64, false}, {&small, 2, false}};
  Compressor compressor;
  Decompressor decompressor;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.data->size()) + " bytes at order " + std::to_string(s.order) +
                 (s.sinkFails ? ", sink fails" : ""));
    const Bytes fresh = CompressBuffer(s.data->data(), s.data->size(), s.order);
    if (s.sinkFails) {
      FailingSink sink(1, 10);
      BytesSource in(*s.data);
      EXPECT_THROW(
          compressor.Compress(in, static_cast<std::int64_t>(s.data->size()), sink, s.order),
          SinkFailed);
      FailingSink out(1, 10);
      BytesSource packed(fresh);
      EXPECT_THROW(decompressor.Decompress(packed, out), SinkFailed);
      // Damaged data and a limit fail the decompressor too.
      Bytes damaged = fresh;
      damaged[damaged.size() / 2] ^= 0x55;
      EXPECT_THROW(decompressor.DecompressBuffer(damaged.data(), damaged.size()), Error);
      decompressor.SetLimits(DecodeLimits().SetMaxMemory(std::uint64_t{13} << 20));
      EXPECT_THROW(decompressor.DecompressBuffer(fresh.data(), fresh.size()), Error);
      decompressor.SetLimits({});
      continue;
    }
    EXPECT_TRUE(compressor.CompressBuffer(s.data->data(), s.data->size(), s.order) == fresh);
    EXPECT_TRUE(decompressor.DecompressBuffer(fresh.data(), fresh.size()) == *s.data);
  }
}

// A moved context keeps working, and a moved-from one starts afresh.
TEST(Context, MovedContextsStillWork) {
  const Bytes data = Lines(20000);
  const Bytes fresh = CompressBuffer(data.data(), data.size(), 8);
  Compressor a;
  EXPECT_TRUE(a.CompressBuffer(data.data(), data.size(), 8) == fresh);
  Compressor b = std::move(a);
  EXPECT_TRUE(b.CompressBuffer(data.data(), data.size(), 8) == fresh);
  EXPECT_TRUE(a.CompressBuffer(data.data(), data.size(), 8) == fresh);  // NOLINT(bugprone-use-after-move)
  Decompressor d(DecodeLimits().SetMaxOutput(data.size()));
  Decompressor e = std::move(d);
  EXPECT_EQ(e.Limits().maxOutput(), data.size());
  EXPECT_TRUE(e.DecompressBuffer(fresh.data(), fresh.size()) == data);
}

}  // namespace
}  // namespace tuvik::test
