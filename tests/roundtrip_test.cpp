// Round trips through the library: every corpus file at the everyday orders,
// small and synthetic inputs at the high orders, and damaged copies of the
// committed fixtures, which must fail with a damage report or, when the
// damage hit nothing the decoder needs, still give the exact original.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "test_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Corpus files at orders 1 to 16

struct CorpusCase {
  std::string file;  // path under the corpus folder
  int order = 0;
};

void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.file << " at order " << c.order; }

bool CorpusPresent() { return fs::is_directory(kCorpusDir); }

std::vector<CorpusCase> CorpusCases() {
  if (!CorpusPresent()) return {CorpusCase{"absent", 0}};
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kCorpusDir)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    files.push_back(fs::relative(entry.path(), kCorpusDir).string());
  }
  std::sort(files.begin(), files.end());
  std::vector<CorpusCase> cases;
  for (const std::string& f : files) {
    for (int order : {1, 2, 3, 5, 8, 16}) cases.push_back({f, order});
  }
  if (cases.empty()) cases.push_back({"empty corpus folder", 0});
  return cases;
}

class CorpusRoundTrip : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusRoundTrip, RestoresTheFile) {
  const CorpusCase& c = GetParam();
  if (!CorpusPresent()) GTEST_SKIP() << "corpus not found at " << kCorpusDir;
  ASSERT_GE(c.order, 1) << "no files under " << kCorpusDir;
  const std::string path = std::string(kCorpusDir) + "/" + c.file;
  if (AboveCorpusCap(path)) GTEST_SKIP() << c.file << " is above TUVIK_TEST_MAX_CORPUS_BYTES";
  const Bytes data = ReadFile(path);
  const Bytes packed = Compress(data, c.order);
  EXPECT_TRUE(SameBytes(Decompress(packed), data));
}

INSTANTIATE_TEST_SUITE_P(roundtrip_corpus, CorpusRoundTrip, ::testing::ValuesIn(CorpusCases()),
                         [](const ::testing::TestParamInfo<CorpusCase>& p) {
                           return TestName(p.param.file + "_o" + std::to_string(p.param.order));
                         });

// ---------------------------------------------------------------------------
// Small inputs at orders 64 to 4096

Bytes AllByteValuesTwice() {
  Bytes out;
  for (int pass = 0; pass < 2; ++pass) {
    for (int v = 0; v < 256; ++v) out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

// Runs around the lengths where counts saturate and blocks halve.
Bytes LongRuns() {
  struct Run {
    unsigned char byte;
    std::size_t length;
  };
  const Run runs[] = {{'a', 1},   {'b', 2},    {'a', 255},   {0x00, 256}, {'b', 257},
                      {0xFF, 1000}, {'a', 5000}, {0x00, 70000}, {'c', 3},   {'a', 300}};
  Bytes out;
  for (const Run& r : runs) out.insert(out.end(), r.length, r.byte);
  return out;
}

struct SmallCase {
  std::string name;
  std::function<std::optional<Bytes>()> data;  // nullopt: not available here
  std::vector<int> orders;
};

std::function<std::optional<Bytes>()> Given(Bytes (*make)()) {
  return [make] { return std::optional<Bytes>(make()); };
}

std::function<std::optional<Bytes>()> Artificial(const char* name) {
  return [name]() -> std::optional<Bytes> {
    std::string path = std::string(kCorpusDir) + "/artificial/" + name;
    if (!fs::is_regular_file(path)) return std::nullopt;
    return ReadFile(path);
  };
}

// Novel data at order 4096 makes the model grow with order times length:
// 64 KB of random bytes would take some 3 GB and 12 s each way, so the random
// inputs use 4 KB (about 110 MB) at that order.
const std::vector<SmallCase>& SmallCases() {
  static const std::vector<SmallCase> cases = {
      {"empty", Given([] { return Bytes{}; }), {64, 256, 4096}},
      {"one_byte", Given([] { return Bytes{0xA7}; }), {64, 256, 4096}},
      {"all_byte_values", Given(AllByteValuesTwice), {64, 256, 4096}},
      {"random_64k", Given([] { return RandomBytes(65536, 1234); }), {64, 256}},
      {"random_4k", Given([] { return RandomBytes(4096, 4321); }), {4096}},
      {"long_runs", Given(LongRuns), {64, 256, 4096}},
      {"artificial_a_txt", Artificial("a.txt"), {64, 256, 4096}},
      {"artificial_aaa_txt", Artificial("aaa.txt"), {64, 256, 4096}},
      {"artificial_alphabet_txt", Artificial("alphabet.txt"), {64, 256, 4096}},
      // 100 KB of random text: 300 MB of model at order 256, 4.6 GB at 4096.
      {"artificial_random_txt", Artificial("random.txt"), {64, 256}},
  };
  return cases;
}

struct SmallParam {
  std::size_t index;  // into SmallCases()
  int order;
};

void PrintTo(const SmallParam& p, std::ostream* os) {
  *os << SmallCases()[p.index].name << " at order " << p.order;
}

std::vector<SmallParam> SmallParams() {
  std::vector<SmallParam> params;
  for (std::size_t i = 0; i < SmallCases().size(); ++i) {
    for (int order : SmallCases()[i].orders) params.push_back({i, order});
  }
  return params;
}

class HighOrderRoundTrip : public ::testing::TestWithParam<SmallParam> {};

TEST_P(HighOrderRoundTrip, RestoresTheInput) {
  const SmallCase& c = SmallCases()[GetParam().index];
  std::optional<Bytes> data = c.data();
  if (!data) GTEST_SKIP() << c.name << ": corpus not found at " << kCorpusDir;
  const Bytes packed = Compress(*data, GetParam().order);
  EXPECT_TRUE(SameBytes(Decompress(packed), *data));
}

INSTANTIATE_TEST_SUITE_P(roundtrip_small, HighOrderRoundTrip, ::testing::ValuesIn(SmallParams()),
                         [](const ::testing::TestParamInfo<SmallParam>& p) {
                           return SmallCases()[p.param.index].name + "_o" +
                                  std::to_string(p.param.order);
                         });

// ---------------------------------------------------------------------------
// Damaged data

// The offset where the payload starts: magic, version and two varints.
std::size_t PayloadStart(const Bytes& file) {
  std::size_t i = 4;
  for (int field = 0; field < 2; ++field) {
    while (file.at(i) >= 128) ++i;
    ++i;
  }
  return i;
}

// What damaged data may end in. Besides the corrupt-data messages, a damaged
// payload can steer the decoder's model into a state no encoder produces (a
// symbol excluded above and counted again below through a placeholder),
// which the update reports with the duplicate-symbol text; a decoder gives
// it the corrupt-data kind, since only damaged data gets there.
::testing::AssertionResult IsDamageReport(const Error& e) {
  const std::string m = e.what();
  if (e.kind() == ErrorKind::kCorruptData &&
      (m == common::kRcError || m == common::kUnexpectedEof || m == common::kCrcFailed ||
       m == common::kDuplicateSymbol)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "unexpected report (kind " << static_cast<int>(e.kind())
                                       << "): " << m;
}

struct Damage {
  std::string name;
  Bytes file;
  const char* required;  // the one acceptable message, or nullptr for any damage report
};

// Flips spread over the whole payload (its first byte, which the decoder
// shifts out unread, included), cuts inside it, and cuts inside the check.
std::vector<Damage> DamagesOf(const Bytes& good) {
  std::vector<Damage> out;
  const std::size_t start = PayloadStart(good);
  const std::size_t end = good.size() - 4;  // the check follows the payload
  const std::size_t length = end - start;
  for (std::size_t k = 0; k < 24; ++k) {
    std::size_t offset = start + k * (length - 1) / 23;
    for (unsigned char mask : {0x01, 0x80, 0xFF}) {
      Bytes file = good;
      file[offset] ^= mask;
      out.push_back({"flip payload byte " + std::to_string(offset - start) + " with mask " +
                         std::to_string(mask),
                     file, nullptr});
    }
  }
  for (std::size_t keep : {std::size_t{5}, length / 2, length - 1}) {
    out.push_back({"payload cut to " + std::to_string(keep) + " bytes",
                   Bytes(good.begin(), good.begin() + static_cast<long>(start + keep)), nullptr});
  }
  for (std::size_t keep : {0, 1, 3}) {
    out.push_back({"check cut to " + std::to_string(keep) + " bytes",
                   Bytes(good.begin(), good.begin() + static_cast<long>(end + keep)),
                   common::kUnexpectedEof});
  }
  return out;
}

class DamagedFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(DamagedFixture, FailsAsCorruptOrRestoresExactly) {
  const std::string packedPath = std::string(kFixturesDir) + "/good-" + GetParam() + ".ziz";
  const Bytes good = ReadFile(packedPath);
  ASSERT_GT(good.size(), 40u) << packedPath;
  const Bytes original = Decompress(good);
  for (const Damage& d : DamagesOf(good)) {
    SCOPED_TRACE(d.name);
    try {
      Bytes out = Decompress(d.file);
      EXPECT_EQ(d.required, nullptr) << "decoded without error";
      EXPECT_TRUE(SameBytes(out, original)) << "damage gave wrong output without an error";
    } catch (const Error& e) {
      EXPECT_TRUE(IsDamageReport(e));
      if (d.required != nullptr) {
        EXPECT_STREQ(e.what(), d.required);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(roundtrip_damaged, DamagedFixture,
                         ::testing::Values("prose.o5", "records.o64", "repeat.o1"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return TestName(p.param);
                         });

}  // namespace
}  // namespace tuvik::test
