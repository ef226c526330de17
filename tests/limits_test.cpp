// Bounded resources: a decoder capped in memory and output, and a model
// whose address space stays within 1.25 x its size statistic + 64 MB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "model/growing_array.h"
#include "model/model_store.h"
#include "recording_coder.h"
#include "test_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::test {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

bool IsPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// A Sink that counts its calls.
class CountingSink : public BytesSink {
 public:
  void Write(const unsigned char* data, std::size_t n) override {
    ++calls;
    BytesSink::Write(data, n);
  }
  int calls = 0;
};

struct Packed {
  Bytes original;
  Bytes archive;
  std::uint64_t modelMB = 0;  // the size statistic
  std::uint64_t tables = 0;   // what a refusal before the model's tables reports
  std::uint64_t need = 0;     // a limit that decodes it, within an eighth of the least
};

// A memory limit under which `archive` decodes, as a caller finds it: from
// `limit` up, by each refusal's figure or an eighth more, whichever is more,
// until one decodes. The least limit lies within an eighth below it.
std::uint64_t DecodingLimit(const Bytes& archive, std::uint64_t limit) {
  for (int tries = 0; tries < 100; ++tries) {
    try {
      DecompressBuffer(archive.data(), archive.size(), DecodeLimits().SetMaxMemory(limit));
      return limit;
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::kLimitExceeded || e.neededMemory() <= limit) throw;
      limit = std::max(e.neededMemory(), limit + limit / 8);
    }
  }
  ADD_FAILURE() << "no limit found";
  return 0;
}

// Random bytes at the highest order: a tiny archive whose model, by the
// size statistic, takes hundreds of megabytes, and whose nodes still take
// megabytes where nodes that never change cost no record.
const Packed& HighOrder() {
  static const Packed packed = [] {
    Packed p;
    p.original = RandomBytes(10000, 77);
    BytesSource in(p.original);
    BytesSink out;
    p.modelMB = Compress(in, static_cast<std::int64_t>(p.original.size()), out, 4096).modelSizeMB;
    p.archive = out.bytes;
    try {
      DecompressBuffer(p.archive.data(), p.archive.size(), DecodeLimits().SetMaxMemory(kMiB));
    } catch (const Error& e) {
      p.tables = e.neededMemory();
    }
    p.need = DecodingLimit(p.archive, p.tables);
    return p;
  }();
  return packed;
}

// Half of what the model needs beyond its tables, above them: refused.
std::uint64_t HalfTheArrays(const Packed& p) { return p.tables + (p.need - p.tables) / 2; }

// Limits are set by name: two numbers in a row, which could be swapped
// unseen, do not make one.
static_assert(!std::is_constructible_v<DecodeLimits, std::uint64_t, std::uint64_t>);

DecodeLimits Memory(std::uint64_t bytes) { return DecodeLimits().SetMaxMemory(bytes); }
DecodeLimits Output(std::uint64_t bytes) { return DecodeLimits().SetMaxOutput(bytes); }

struct LimitCase {
  const char* name;
  DecodeLimits limits;
  bool succeeds;
  const char* messageStart;  // of the kLimitExceeded error; nullptr where it succeeds
};

std::vector<LimitCase> LimitCases() {
  const Packed& p = HighOrder();
  const std::uint64_t need = p.need;
  const std::uint64_t n = p.original.size();
  return {
      {"MemoryHalf", Memory(HalfTheArrays(p)), false, "Memory limit exceeded"},
      {"MemoryBelowTables", Memory(kMiB), false, "Memory limit exceeded"},
      {"MemoryJustAbove", Memory(need + 2 * kMiB), true, nullptr},
      {"OutputOneShort", Output(n - 1), false, "Output limit exceeded"},
      {"OutputExact", Output(n), true, nullptr},
      {"BothAbove", Memory(need + 2 * kMiB).SetMaxOutput(n), true, nullptr},
  };
}

class LimitTable : public ::testing::TestWithParam<LimitCase> {};

// Each case through the three ways in: the buffer convenience, the
// streaming one-shot function, and a reused context. A refusal carries what
// the stream needs: the output it announces, or memory beyond the limit,
// and says it.
TEST_P(LimitTable, RefusesPastTheLimitAndDecodesWithin) {
  const LimitCase& c = GetParam();
  const Packed& p = HighOrder();
  ASSERT_GT(p.modelMB, 300u) << "the fixture should need a large model";
  ASSERT_GT(p.tables, 13000000u);
  ASSERT_GT(p.need, p.tables + 4 * kMiB) << "the arrays should need megabytes";
  Decompressor context(c.limits);
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    CountingSink sink;
    try {
      if (way == 0) {
        sink.bytes = DecompressBuffer(p.archive.data(), p.archive.size(), c.limits);
      } else {
        BytesSource in(p.archive);
        if (way == 1) Decompress(in, sink, c.limits);
        if (way == 2) context.Decompress(in, sink);
      }
      EXPECT_TRUE(c.succeeds) << "decoded past the limit";
      EXPECT_TRUE(sink.bytes == p.original);
    } catch (const Error& e) {
      if (c.succeeds) {
        ADD_FAILURE() << "refused within the limits: " << e.what();
        continue;
      }
      EXPECT_EQ(e.kind(), ErrorKind::kLimitExceeded) << e.what();
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(c.messageStart, 0), 0u) << what;
      const bool memory = e.neededMemory() != 0;
      EXPECT_NE(memory, e.neededOutput() != 0) << "exactly one need is set";
      if (memory) {
        EXPECT_GT(e.neededMemory(), c.limits.maxMemory());
        EXPECT_GE(e.neededMemory(), sizeof(model::Model));
      } else {
        EXPECT_EQ(e.neededOutput(), p.original.size());
      }
      const std::uint64_t needed = memory ? e.neededMemory() : e.neededOutput();
      EXPECT_NE(what.find(" " + std::to_string(needed) + " bytes"), std::string::npos) << what;
      EXPECT_TRUE(IsPrefix(sink.bytes, p.original));
      EXPECT_LE(sink.bytes.size(), c.limits.maxOutput());
      // An announced size over the limit is refused before any output.
      if (c.limits.maxOutput() < p.original.size()) {
        EXPECT_EQ(sink.calls, 0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, LimitTable, ::testing::ValuesIn(LimitCases()),
                         [](const ::testing::TestParamInfo<LimitCase>& row) {
                           return std::string(row.param.name);
                         });

// A header promising 2^62 bytes: refused by its announcement, before the
// buffer convenience allocates or the sink hears of it.
TEST(Limits, HugeAnnouncementIsRefusedFirst) {
  Bytes archive = {0x5A, 0x49, 0x5A, 0x0A, 0x05};
  std::uint64_t v = std::uint64_t{1} << 62;
  while (v >= 128) {
    archive.push_back(static_cast<unsigned char>((v & 127) + 128));
    v = (v - 128) >> 7;
  }
  archive.push_back(static_cast<unsigned char>(v));
  archive.insert(archive.end(), 16, 0);
  const DecodeLimits limits = Output(std::uint64_t{1} << 30);
  try {
    DecompressBuffer(archive.data(), archive.size(), limits);
    ADD_FAILURE() << "decoded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kLimitExceeded);
    EXPECT_STREQ(e.what(),
                 "Output limit exceeded: the stream announces 4611686018427387904 bytes, more "
                 "than the 1073741824 allowed");
    EXPECT_EQ(e.neededOutput(), std::uint64_t{1} << 62);
  }
}

// The memory a refusal reports is exact: with one byte less the decoder
// stops at the very same byte, and with the figure itself it gets past that
// growth (any later refusal needs more). The bytes decoded before a refusal
// are all handed to the sink.
TEST(Limits, MemoryNeededIsExactWhereTheDecoderStopped) {
  const Packed& p = HighOrder();
  struct Outcome {
    bool refused = false;
    std::uint64_t needed = 0;
    std::size_t decoded = 0;
  };
  auto run = [&](std::uint64_t limit) {
    Outcome o;
    BytesSource in(p.archive);
    BytesSink sink;
    try {
      Decompress(in, sink, Memory(limit));
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kLimitExceeded) << e.what();
      o.refused = true;
      o.needed = e.neededMemory();
    }
    o.decoded = sink.bytes.size();
    return o;
  };
  const Outcome first = run(HalfTheArrays(p));
  ASSERT_TRUE(first.refused);
  ASSERT_GT(first.decoded, 0u);
  const Outcome below = run(first.needed - 1);
  EXPECT_TRUE(below.refused);
  EXPECT_EQ(below.decoded, first.decoded);
  const Outcome at = run(first.needed);
  EXPECT_GE(at.decoded, first.decoded);
  if (at.refused) {
    EXPECT_GT(at.needed, first.needed);
  }
}

// A context that decoded a large model without a limit keeps its mapping;
// a lower limit set afterwards must still hold.
TEST(Limits, KeptReservationDoesNotEscapeALaterLimit) {
  const Packed& p = HighOrder();
  Decompressor context;
  EXPECT_TRUE(context.DecompressBuffer(p.archive.data(), p.archive.size()) == p.original);
  context.SetLimits(Memory(HalfTheArrays(p)));
  try {
    context.DecompressBuffer(p.archive.data(), p.archive.size());
    ADD_FAILURE() << "decoded past the limit";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kLimitExceeded) << e.what();
  }
}

// Two arrays sharing a budget, grown in turns until it refuses: what one
// reserved ahead must not starve the other, so the refusal comes only when
// the records themselves fill the limit (to a page and the read slack each),
// and the reservations never pass it. A trim must not leave an array
// believing it still has room: every append is backed by the reservation.
TEST(Limits, BudgetRefusesOnlyWhenTheRecordsFill) {
  constexpr std::uint64_t kLimit = 40 * kMiB;
  model::MemoryBudget budget(kLimit);
  model::GrowingArray<std::uint64_t> a;
  model::GrowingArray<std::uint32_t> b;
  a.JoinBudget(&budget);
  b.JoinBudget(&budget);
  bool refused = false;
  try {
    for (int i = 0; i < 1 << 24; ++i) {
      a.Append(300);
      b.Append(1000);
      ASSERT_LE(budget.reserved(), kLimit);
      ASSERT_GE(a.ReservedBytes(), std::uint64_t{a.size()} * 8 + model::kReadSlack) << i;
      ASSERT_GE(b.ReservedBytes(), std::uint64_t{b.size()} * 4 + model::kReadSlack) << i;
    }
  } catch (const model::MemoryLimitReached&) {
    refused = true;
  }
  ASSERT_TRUE(refused);
  const std::uint64_t records = std::uint64_t{a.size()} * 8 + std::uint64_t{b.size()} * 4;
  EXPECT_LE(budget.reserved(), kLimit);
  EXPECT_GE(records + 4000 * 2 + 2 * 4096 + 2 * 64, kLimit);
}

// The budget's total is what its members hold reserved: every array of a
// model, each of the chain store's included, charged from the start and as
// it grows, none left out and none twice.
TEST(Limits, BudgetHoldsEveryArrayOfTheModel) {
  const Bytes input = Concat({ReadFile(std::string(kFixturesDir) + "/prose.txt"),
                              RandomBytes(60000, 8),
                              ReadFile(std::string(kFixturesDir) + "/repeat.txt")});
  for (const bool chainStore : {false, true}) {
    SCOPED_TRACE(chainStore ? "chain store" : "record store");
    auto m = std::make_unique<model::Model>();
    m->maxOrder = 24;
    m->UseChainStore(chainStore);
    model::MemoryBudget budget(std::uint64_t{1} << 40);
    m->JoinBudget(&budget);
    const auto members = [&] {
      return std::uint64_t{m->nodes.ReservedBytes()} + m->entries.ReservedBytes() +
             m->chains.ReservedBytes();
    };
    EXPECT_EQ(budget.reserved(), members());
    const std::uint64_t before = members();
    auto enc = std::make_unique<RecordingEncoder>();
    EncodeAll(*m, *enc, input);
    EXPECT_GT(members(), before + kMiB) << "the arrays did not grow";
    EXPECT_EQ(budget.reserved(), members());
  }
}

// --- Address space: 1.25 x the model's size statistic + 64 MB -------------

struct CorpusCase {
  std::string folder;
  int order;
};

class AddressSpaceRule : public ::testing::TestWithParam<CorpusCase> {};

// Compresses and decompresses each file of the folder (up to the corpus cap,
// where one is set) with the real binary under RLIMIT_AS of 1.25 x M + 64 MB,
// M being the file's "Model = M MB".
TEST_P(AddressSpaceRule, CorpusFitsItsLimit) {
#if defined(TUVIK_TEST_ASAN)
  GTEST_SKIP() << "AddressSanitizer cannot run under RLIMIT_AS";
#elif defined(TUVIK_PORTABLE_MEMORY)
  GTEST_SKIP() << "the copying growth holds two ranges while it copies";
#else
  const CorpusCase& c = GetParam();
  const std::string dir = std::string(kCorpusDir) + "/" + c.folder;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) GTEST_SKIP() << "no corpus at " << dir;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file() && !AboveCorpusCap(e.path().string())) {
      files.push_back(e.path().filename().string());
    }
  }
  if (files.empty()) GTEST_SKIP() << "every file is above TUVIK_TEST_MAX_CORPUS_BYTES";
  std::sort(files.begin(), files.end());
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const Bytes original = ReadFile(dir + "/" + name);
    WriteFile(tmp / "in", original);
    BytesSource in(original);
    BytesSink expected;
    const std::uint64_t m =
        Compress(in, static_cast<std::int64_t>(original.size()), expected, c.order).modelSizeMB;
    RunOptions options;
    options.cwd = tmp.path();
    options.addressSpace = (m * 5 / 4 + 64) * kMiB;
    RunResult r = RunTuvik({"c" + std::to_string(c.order), "in", "in.ziz"}, options);
    ASSERT_EQ(r.exitCode, 0) << "Model = " << m << " MB, limit " << options.addressSpace << ": "
                             << r.err;
    EXPECT_NE(r.err.find("Model = " + std::to_string(m) + " MB"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFile(tmp / "in.ziz") == expected.bytes);
    r = RunTuvik({"d", "in.ziz", "out"}, options);
    ASSERT_EQ(r.exitCode, 0) << "Model = " << m << " MB, limit " << options.addressSpace << ": "
                             << r.err;
    EXPECT_TRUE(ReadFile(tmp / "out") == original);
  }
#endif
}

std::vector<CorpusCase> CorpusCases() {
  std::vector<CorpusCase> out;
  for (int order : {5, 16}) {
    for (const char* folder : {"artificial", "calgary", "canterbury", "large", "misc"}) {
      out.push_back({folder, order});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Corpus, AddressSpaceRule, ::testing::ValuesIn(CorpusCases()),
                         [](const ::testing::TestParamInfo<CorpusCase>& row) {
                           return row.param.folder + "_o" + std::to_string(row.param.order);
                         });

}  // namespace
}  // namespace tuvik::test
