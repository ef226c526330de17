// The update after every byte: the first bytes of a new model, the initial
// frequencies and escape growth of the nodes passed, the suffix update, the
// context advance, the internal error, and the restart at the size limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coding/coding_loops.h"
#include "common/errors.h"
#include "model/model_store.h"
#include "recording_coder.h"
#include "test_support.h"

namespace tuvik::model {
namespace {

using test::FreqEvent;
using test::MakeBlock;
using test::MakeDeterministic;

// The inline frequency of a deterministic node, or the freq of the byte's
// entry in a multi-symbol node; -1 when absent.
int FreqOf(Model& m, std::uint32_t node, std::uint8_t symbol) {
  int slot = m.FindSymbol(node, symbol);
  if (slot == kAbsent) return -1;
  const Node& x = m.NodeAt(node);
  return x.last != 0 ? m.Slot(x, static_cast<std::uint32_t>(slot)).freq : x.total & 0xFF;
}

// The successor of `node` by `symbol` without creating anything; NONE when
// there is none.
std::uint32_t ExistingSuccessor(Model& m, std::uint32_t node, std::uint8_t symbol) {
  int slot = m.FindSymbol(node, symbol);
  if (slot == kAbsent) return NONE;
  const Node& x = m.NodeAt(node);
  return x.last != 0 ? m.Slot(x, static_cast<std::uint32_t>(slot)).successor : x.link;
}

TEST(Update, FirstBytesOfANewModel) {
  auto m = std::make_unique<Model>();
  m->maxOrder = 5;
  auto enc = std::make_unique<test::RecordingEncoder>();

  // The empty root is passed; the byte goes through the order -1 code.
  m->position = 0;
  test::CodeByte(*m, enc->coder, 0x61);
  EXPECT_EQ(enc->coder.log, test::EventLog{FreqEvent(0x61, 1, 256)});
  EXPECT_EQ(m->NodeAt(0).total, 0x61 << 8 | 8);
  EXPECT_EQ(m->NodeAt(0).escape, 4);
  EXPECT_EQ(m->NodeAt(0).link, 1u);
  EXPECT_EQ(m->NodeAt(0).last, 0);
  ASSERT_EQ(m->NodeCount(), 2u);
  EXPECT_EQ(m->EntryCount(), 0u);
  EXPECT_EQ(m->NodeAt(1).suffix, 0u);
  EXPECT_TRUE(IsEmpty(m->NodeAt(1)));
  EXPECT_EQ(m->current, 1u);
  EXPECT_EQ(m->order, 1);
  EXPECT_EQ(m->history, 0x61u);

  // Node 1 is passed, the root codes the byte and raises it to 16; node 1
  // learns it with 16 and escape 4.
  m->position = 1;
  test::CodeByte(*m, enc->coder, 0x61);
  ASSERT_EQ(enc->coder.log.size(), 2u);
  EXPECT_EQ(enc->coder.log[1].kind, test::CoderEvent::Kind::kBit);
  EXPECT_EQ(enc->coder.log[1].b, 1u);  // the root did not escape
  EXPECT_EQ(ModelProbe::Run(*m), 0);                // the first node tried did not code it
  EXPECT_EQ(m->NodeAt(0).total, 0x61 << 8 | 16);
  EXPECT_EQ(m->NodeAt(0).escape, 4);
  EXPECT_EQ(m->NodeAt(1).total, 0x61 << 8 | 16);
  EXPECT_EQ(m->NodeAt(1).escape, 4);
  EXPECT_EQ(m->NodeAt(1).link, 2u);
  ASSERT_EQ(m->NodeCount(), 3u);
  EXPECT_EQ(m->EntryCount(), 0u);
  EXPECT_EQ(m->NodeAt(2).suffix, 1u);
  EXPECT_EQ(m->current, 2u);
  EXPECT_EQ(m->order, 2);
  EXPECT_EQ(m->history, 0x161u);
}

// The chain current = A -> B -> C -> F -> root, coding 's': A is a
// multi-symbol node with total 100 in two symbols, B deterministic with
// another symbol at 10, C without statistics, F the found node.
enum class Found { kNone, kDeterministic40, kMulti16Of40, kMultiAllOf20 };

struct InitialCase {
  const char* name;
  Found found;
  int uA, uB, uC;     // the byte's initial frequency in A, B, C
  int escA, escB, escC;
};

void PrintTo(const InitialCase& c, std::ostream* os) { *os << c.name; }

class InitialFrequency : public ::testing::TestWithParam<InitialCase> {};

TEST_P(InitialFrequency, FollowsTheBytesStandingInTheFoundNode) {
  const InitialCase& k = GetParam();
  auto m = std::make_unique<Model>();
  std::uint32_t f = 0;
  switch (k.found) {
    case Found::kNone:
      f = m->AppendNode(Node{0, NONE, 0, 0, 0});
      break;
    case Found::kDeterministic40:
      f = MakeDeterministic(*m, 's', 40, 3, 0);
      break;
    case Found::kMulti16Of40:  // the coded entry is at the front, as coding leaves it
      f = MakeBlock(*m, {{'s', 16}, {'t', 20}, {'u', 4}}, 3, 0);
      break;
    case Found::kMultiAllOf20:
      f = MakeBlock(*m, {{'s', 20}, {'t', 0}, {'u', 0}}, 3, 0);
      break;
  }
  const std::uint32_t c = m->AppendNode(Node{f, NONE, 0, 0, 0});
  const std::uint32_t b = MakeDeterministic(*m, 'k', 10, 5, c);
  const std::uint32_t a = MakeBlock(*m, {{'m', 60}, {'n', 40}}, 6, b);
  m->current = a;
  m->order = 4;
  m->maxOrder = 5;
  m->Update('s', k.found == Found::kNone ? NONE : f);

  EXPECT_EQ(FreqOf(*m, a, 's'), k.uA);
  EXPECT_EQ(m->NodeAt(a).total, 100 + k.uA);
  EXPECT_EQ(m->NodeAt(a).last, 2);
  EXPECT_EQ(m->NodeAt(a).escape, k.escA);
  EXPECT_EQ(FreqOf(*m, b, 's'), k.uB);
  EXPECT_EQ(FreqOf(*m, b, 'k'), 10);
  EXPECT_EQ(m->NodeAt(b).total, 10 + k.uB);
  EXPECT_EQ(m->NodeAt(b).escape, k.escB);
  EXPECT_EQ(FreqOf(*m, c, 's'), k.uC);
  EXPECT_EQ(m->NodeAt(c).last, 0);
  EXPECT_EQ(m->NodeAt(c).escape, k.escC);
  if (k.found == Found::kNone) {
    EXPECT_EQ(FreqOf(*m, f, 's'), 8);  // every node down to the root
    EXPECT_EQ(FreqOf(*m, 0, 's'), 8);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FoundNodes, InitialFrequency,
    ::testing::Values(
        // n = 256: escapes grow by 4 everywhere.
        InitialCase{"None", Found::kNone, 8, 8, 8, 10, 9, 4},
        // n = 1: only the node without statistics grows its escape.
        InitialCase{"Deterministic", Found::kDeterministic40, 40, 40, 40, 6, 5, 4},
        // n = 3, e = 16, d = 40, g = 23: (16w + 11) / (23 + 2w) + 2 with
        // w = 100, 32, 16; B's single symbol is below half of n.
        InitialCase{"MultiSymbol", Found::kMulti16Of40, 9, 8, 6, 6, 7, 4},
        // g = 0: 20w / 2w + 2 whatever w.
        InitialCase{"MultiSymbolAllCounts", Found::kMultiAllOf20, 12, 12, 12, 6, 7, 4}),
    [](const ::testing::TestParamInfo<InitialCase>& c) { return c.param.name; });

TEST(Update, EscapeGrowthAgainstTheOrderMinusOneCode) {
  struct Case {
    int symbols, escape, after;
  };
  for (Case k : {Case{63, 10, 14}, Case{64, 10, 12}, Case{127, 10, 12}, Case{128, 10, 10},
                 Case{255, 10, 10}, Case{63, 253, 255}, Case{2, 254, 255}, Case{64, 254, 255}}) {
    SCOPED_TRACE(std::to_string(k.symbols) + " symbols, escape " + std::to_string(k.escape));
    auto m = std::make_unique<Model>();
    std::vector<test::Slot> slots;
    for (int i = 1; i <= k.symbols; ++i) slots.push_back({static_cast<std::uint8_t>(i), 1});
    std::uint32_t x = MakeBlock(*m, slots, static_cast<std::uint8_t>(k.escape), 0);
    m->current = x;
    m->order = 1;
    m->Update(0, NONE);
    EXPECT_EQ(m->NodeAt(x).escape, k.after);
    EXPECT_EQ(m->NodeAt(x).last, k.symbols);
    EXPECT_EQ(FreqOf(*m, x, 0), 8);
  }
}

// The byte already stands in a passed node only as a placeholder.
TEST(Update, PlaceholderInAPassedNodeTakesTheInitialFrequency) {
  auto m = std::make_unique<Model>();
  std::uint32_t multi = MakeBlock(*m, {{'p', 5}, {'q', 3}, {'s', 0, 0}}, 2, 0);
  std::uint32_t det = MakeDeterministic(*m, 's', 0, 0, multi);
  m->current = det;
  m->order = 2;
  m->Update('s', NONE);
  EXPECT_EQ(m->NodeAt(det).total, 's' << 8 | 8);
  EXPECT_EQ(m->NodeAt(det).escape, 4);
  // Set, not added; brought to the front; `last` unchanged.
  EXPECT_EQ(m->NodeAt(multi).last, 2);
  EXPECT_EQ(m->Slot(m->NodeAt(multi), 0).symbol, 's');
  EXPECT_EQ(m->Slot(m->NodeAt(multi), 0).freq, 8);
  EXPECT_EQ(std::uint32_t{m->Slot(m->NodeAt(multi), 0).successor}, 0u);
  EXPECT_EQ(m->Slot(m->NodeAt(multi), 1).symbol, 'p');
  EXPECT_EQ(m->Slot(m->NodeAt(multi), 2).symbol, 'q');
  EXPECT_EQ(m->NodeAt(multi).total, 16);
}

TEST(Update, CountedByteInAPassedDeterministicNodeIsAnInternalError) {
  auto m = std::make_unique<Model>();
  std::uint32_t det = MakeDeterministic(*m, 's', 12, 4, 0);
  m->current = det;
  m->order = 1;
  try {
    m->Update('s', NONE);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kInternal);
    EXPECT_STREQ(e.what(), "Internal error: AddSymbol() duplicate deterministic symbol");
  }
}

// The found node F (order 1, deterministic 'b' whose successor exists, so
// the advance touches nothing else) raises 'b' in its suffix, the root.
struct SuffixCase {
  const char* name;
  std::int64_t run;
  int freq;       // 'b' in the suffix's block at slot 1, between p:3 and q:7
  int after;      // 'b' afterwards, at slot 0
  bool halved;    // p and q halved, escape 9 -> 5
};

void PrintTo(const SuffixCase& c, std::ostream* os) { *os << c.name; }

class SuffixUpdate : public ::testing::TestWithParam<SuffixCase> {};

TEST_P(SuffixUpdate, RaisesTheByteAndHalvesNearTheTop) {
  const SuffixCase& k = GetParam();
  auto m = std::make_unique<Model>();
  const std::uint8_t freq = static_cast<std::uint8_t>(k.freq);
  m->NodeRef(0) = m->NodeAt(MakeBlock(*m, {{'p', 3}, {'b', freq}, {'q', 7}}, 9, NONE));
  std::uint32_t next = m->AppendNode(Node{0, NONE, 0, 0, 0});
  std::uint32_t f = m->AppendNode(Node{0, next, 'b' << 8 | 24, 2, 0});
  m->current = f;
  m->order = 1;
  ModelProbe::Run(*m) = k.run;
  m->Update('b', f);
  const Node& s = m->NodeAt(0);
  int p = k.halved ? 1 : 3, q = k.halved ? 3 : 7;
  EXPECT_EQ(m->Slot(s, 0).symbol, 'b');
  EXPECT_EQ(m->Slot(s, 0).freq, k.after);
  EXPECT_EQ(m->Slot(s, 1).symbol, 'p');
  EXPECT_EQ(m->Slot(s, 1).freq, p);
  EXPECT_EQ(m->Slot(s, 2).symbol, 'q');
  EXPECT_EQ(m->Slot(s, 2).freq, q);
  EXPECT_EQ(s.total, p + k.after + q);
  EXPECT_EQ(s.escape, k.halved ? 5 : 9);
  EXPECT_EQ(m->NodeAt(f).total, 'b' << 8 | 24);  // the found node is coding's business
  EXPECT_EQ(m->current, next);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, SuffixUpdate,
    ::testing::Values(SuffixCase{"Run3Freq251", 3, 251, 255, false},
                      SuffixCase{"Run3Freq252", 3, 252, 130, true},
                      SuffixCase{"Run0Freq100", 0, 100, 104, false},
                      SuffixCase{"Run4Freq253", 4, 253, 255, false},
                      SuffixCase{"Run4Freq254", 4, 254, 129, true},
                      SuffixCase{"Run50Freq0", 50, 0, 2, false}),
    [](const ::testing::TestParamInfo<SuffixCase>& c) { return c.param.name; });

TEST(Update, DeterministicSuffixSaturates) {
  struct Case {
    std::int64_t run;
    int freq, after;
  };
  for (Case k : {Case{3, 253, 255}, Case{4, 253, 255}, Case{3, 100, 104}, Case{4, 100, 102},
                 Case{4, 255, 255}}) {
    SCOPED_TRACE(std::to_string(k.run) + ", " + std::to_string(k.freq));
    auto m = std::make_unique<Model>();
    m->NodeRef(0) = Node{NONE, NONE, static_cast<std::uint16_t>('b' << 8 | k.freq), 3, 0};
    std::uint32_t next = m->AppendNode(Node{0, NONE, 0, 0, 0});
    m->NodeRef(0).link = next;
    std::uint32_t f = m->AppendNode(Node{0, next, 'b' << 8 | 24, 2, 0});
    m->current = f;
    m->order = 1;
    ModelProbe::Run(*m) = k.run;
    m->Update('b', f);
    EXPECT_EQ(m->NodeAt(0).total, 'b' << 8 | k.after);
    EXPECT_EQ(m->NodeAt(0).escape, 3);
  }
}

TEST(Update, SuffixWithoutTheByteOrWithoutStatisticsIsLeftAlone) {
  struct Case {
    const char* name;
    bool multi;
    std::uint8_t symbol;  // held by the suffix
    std::uint8_t escape;
  };
  for (Case k : {Case{"multi lacking b", true, 'x', 4}, Case{"deterministic other", false, 'x', 4},
                 Case{"multi placeholder, escape 0", true, 'b', 0},
                 Case{"deterministic placeholder, escape 0", false, 'b', 0}}) {
    SCOPED_TRACE(k.name);
    auto m = std::make_unique<Model>();
    if (k.multi) {
      m->NodeRef(0) = m->NodeAt(MakeBlock(*m, {{'p', 0}, {k.symbol, 0, 5}}, k.escape, NONE));
    } else {
      m->NodeRef(0) = Node{NONE, 5, static_cast<std::uint16_t>(k.symbol << 8), k.escape, 0};
    }
    std::uint32_t next = m->AppendNode(Node{0, NONE, 0, 0, 0});
    std::uint32_t f = m->AppendNode(Node{0, next, 'b' << 8 | 24, 2, 0});
    m->current = f;
    m->order = 1;
    test::Snapshot before(*m);
    m->Update('b', f);
    EXPECT_TRUE(test::Snapshot(*m) == before);
  }
}

TEST(Update, FoundRootHasNoSuffixToRaise) {
  auto m = std::make_unique<Model>();
  m->NodeRef(0) = m->NodeAt(MakeBlock(*m, {{'b', 30}, {'p', 3}}, 4, NONE));
  std::uint32_t next = m->AppendNode(Node{0, NONE, 0, 0, 0});
  m->Slot(m->NodeAt(0), 0).successor = next;
  test::Snapshot before(*m);
  m->Update('b', 0);
  EXPECT_TRUE(test::Snapshot(*m) == before);
  EXPECT_EQ(m->current, next);
  EXPECT_EQ(m->order, 1);
}

// After every byte `current` is the context of the last `order` bytes,
// reached from the root by existing successors, and `order` grows to the
// highest order and stays there, the advance then going through the suffix.
TEST(Update, AdvanceFollowsTheInput) {
  const std::vector<unsigned char> input =
      test::ReadFile(std::string(test::kFixturesDir) + "/prose.txt");
  ASSERT_GT(input.size(), 1000u);
  for (int maxOrder : {1, 3}) {
    SCOPED_TRACE(maxOrder);
    auto m = std::make_unique<Model>();
    m->maxOrder = maxOrder;
    auto enc = std::make_unique<test::RecordingEncoder>();
    for (std::size_t i = 0; i < 1000; ++i) {
      const std::uint32_t before = m->current;
      const int orderBefore = m->order;
      const std::uint32_t suffixBefore = m->NodeAt(before).suffix;
      m->position = static_cast<std::int64_t>(i);
      test::CodeByte(*m, enc->coder, input[i]);
      if (orderBefore == maxOrder) {
        ASSERT_EQ(m->order, maxOrder) << "byte " << i;
        ASSERT_EQ(m->current, ExistingSuccessor(*m, suffixBefore, input[i])) << "byte " << i;
      } else {
        ASSERT_EQ(m->order, orderBefore + 1) << "byte " << i;
        ASSERT_EQ(m->current, ExistingSuccessor(*m, before, input[i])) << "byte " << i;
      }
      ASSERT_EQ(m->order, std::min<int>(static_cast<int>(i) + 1, maxOrder));
      std::uint32_t walk = 0;
      for (std::size_t k = i + 1 - static_cast<std::size_t>(m->order); k <= i; ++k) {
        walk = ExistingSuccessor(*m, walk, input[k]);
        ASSERT_NE(walk, NONE) << "byte " << i;
      }
      ASSERT_EQ(m->current, walk) << "byte " << i;
      std::uint32_t h = input[i];
      if (i >= 1) h |= (input[i - 1] >> 6) << 8;
      if (i >= 2) h |= (input[i - 2] >> 6) << 10;
      ASSERT_EQ(m->history, h) << "byte " << i;
    }
  }
}

// The nodes an advance creates are passed, filled and given successors by
// loops over consecutive records; hiding them from those loops sends every
// byte along the suffix links instead. Both ways must code the same events
// and leave the same records, at low orders and at high ones, where runs
// of new nodes are long.
TEST(Update, NewNodesTakeTheSameStepsInPlaceAsAlongTheirLinks) {
  const std::vector<unsigned char> prose =
      test::ReadFile(std::string(test::kFixturesDir) + "/prose.txt");
  std::vector<unsigned char> input(prose.begin(), prose.begin() + 3000);
  input.insert(input.end(), prose.begin(), prose.begin() + 1000);  // long matches
  for (int maxOrder : {1, 2, 16, 300}) {
    SCOPED_TRACE(maxOrder);
    auto inPlace = std::make_unique<Model>();
    auto alongLinks = std::make_unique<Model>();
    inPlace->maxOrder = alongLinks->maxOrder = maxOrder;
    auto encInPlace = std::make_unique<test::RecordingEncoder>();
    auto encAlongLinks = std::make_unique<test::RecordingEncoder>();
    std::uint32_t longestRun = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
      longestRun = std::max(longestRun, ModelProbe::FreshCount(*inPlace));
      ModelProbe::HideFreshNodes(*alongLinks);
      inPlace->position = alongLinks->position = static_cast<std::int64_t>(i);
      test::CodeByte(*inPlace, encInPlace->coder, input[i]);
      test::CodeByte(*alongLinks, encAlongLinks->coder, input[i]);
      if (i % 97 == 0 || i + 1 == input.size()) {
        ASSERT_TRUE(test::SameModelState(*inPlace, *alongLinks)) << "byte " << i;
      }
    }
    EXPECT_EQ(encInPlace->coder.log, encAlongLinks->coder.log);
    // Orders above 2 make runs of new nodes the loops take in place.
    if (maxOrder > 2) {
      EXPECT_GT(longestRun, 8u);
    }
  }
}

// --- The restart at the size limit ---

// Notes every restart with the position of the byte whose update caused
// it, and checks that the model then is as new but for its tables.
class RestartWatch : public Observer {
 public:
  explicit RestartWatch(Model& m) : m_(m) {}

  void Restart() override {
    positions.push_back(m_.position);
    SCOPED_TRACE("restart after byte " + std::to_string(m_.position));
    EXPECT_EQ(m_.NodeCount(), 1u);
    EXPECT_EQ(m_.EntryCount(), 0u);
    EXPECT_EQ(m_.ModelSizeMB(), 12u);
    const Node root = m_.NodeAt(0);
    EXPECT_EQ(std::memcmp(&root, &kRoot, sizeof kRoot), 0);
    EXPECT_EQ(m_.current, 0u);
    EXPECT_EQ(m_.order, 0);
    EXPECT_EQ(m_.history, 0u);
    EXPECT_EQ(ModelProbe::Masked(m_), 0);
    EXPECT_EQ(ModelProbe::Run(m_), 0);
    for (int s = 0; s < 256; ++s) EXPECT_EQ(ModelProbe::Excluded(m_)[s], kCounted) << s;
    // What the tables learned carries over.
    EXPECT_FALSE(test::ChangedRows(m_.detEscapeTable).empty());
    EXPECT_FALSE(test::ChangedRows(m_.escapeTable).empty());
    EXPECT_FALSE(test::ChangedRows(m_.maskedEscapeTable).empty());
    EXPECT_FALSE(test::ChangedRows(m_.firstEntryTable).empty());
  }

  std::vector<std::int64_t> positions;

 private:
  static constexpr Node kRoot{NONE, NONE, 0, 0, 0};

  Model& m_;
};

struct Coded {
  std::vector<unsigned char> stream;
  std::vector<std::int64_t> restarts;
  std::unique_ptr<Model> model;
};

Coded CompressWithLimit(const std::vector<unsigned char>& input, std::uint32_t limit, int order) {
  Coded c{{}, {}, std::make_unique<Model>(limit)};
  RestartWatch watch(*c.model);
  test::BytesSource source(input);
  test::BytesSink sink;
  coding::CompressWith(*c.model, source, static_cast<std::int64_t>(input.size()), sink, order,
                       &watch);
  c.stream = std::move(sink.bytes);
  c.restarts = watch.positions;
  return c;
}

Coded DecompressWithLimit(const std::vector<unsigned char>& stream, std::uint32_t limit) {
  Coded c{{}, {}, std::make_unique<Model>(limit)};
  RestartWatch watch(*c.model);
  // The loops start behind the magic letters.
  const std::vector<unsigned char> payload(stream.begin() + 4, stream.end());
  test::BytesSource source(payload);
  test::BytesSink sink;
  coding::DecompressWith(*c.model, source, sink, &watch);
  c.stream = std::move(sink.bytes);
  c.restarts = watch.positions;
  return c;
}

constexpr std::uint32_t kSmallLimit = 3000;

std::vector<unsigned char> Prose() {
  return test::ReadFile(std::string(test::kFixturesDir) + "/prose.txt");
}

// Prefixes of the text around its restarts, with and without the limit: the
// encoder restarts where expected, and the decoder restores the input and
// restarts at the same bytes.
TEST(Restart, HappensAtTheLimitAndTheStreamStillRoundTrips) {
  const std::vector<unsigned char> full = Prose();
  const std::vector<std::int64_t> at = CompressWithLimit(full, kSmallLimit, 5).restarts;
  ASSERT_GE(at.size(), 2u);
  const auto upTo = [](std::int64_t byte) { return static_cast<std::size_t>(byte); };
  struct Case {
    const char* name;
    std::size_t length;  // of the text's prefix
    std::uint32_t limit;
    std::optional<std::vector<std::int64_t>> restarts;  // nullopt: two or more
  };
  const Case cases[] = {
      {"the whole text", full.size(), kSmallLimit, std::nullopt},
      {"up to the byte before the second restart", upTo(at[1]), kSmallLimit,
       std::vector<std::int64_t>{at[0]}},
      {"up to the byte before the first restart", upTo(at[0]), kSmallLimit,
       std::vector<std::int64_t>{}},
      {"up to the first restart's byte", upTo(at[0]) + 1, kSmallLimit,
       std::vector<std::int64_t>{at[0]}},
      {"the whole text without the limit", full.size(), kRestartLimit,
       std::vector<std::int64_t>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> input(full.begin(),
                                           full.begin() + static_cast<long>(c.length));
    Coded packed = CompressWithLimit(input, c.limit, 5);
    if (c.restarts) {
      EXPECT_EQ(packed.restarts, *c.restarts);
    } else {
      EXPECT_GE(packed.restarts.size(), 2u);
    }
    Coded unpacked = DecompressWithLimit(packed.stream, c.limit);
    EXPECT_TRUE(unpacked.stream == input);
    EXPECT_EQ(unpacked.restarts, packed.restarts);
  }
  // The restarts change the stream.
  EXPECT_FALSE(CompressWithLimit(full, kRestartLimit, 5).stream ==
               CompressWithLimit(full, kSmallLimit, 5).stream);
}

// The first restart comes with the first byte after whose update either
// array holds the limit or more, as a model without the limit shows.
TEST(Restart, ComesWithTheFirstByteThatReachesTheLimit) {
  const std::vector<unsigned char> input = Prose();
  auto unlimited = std::make_unique<Model>();
  unlimited->maxOrder = 5;
  auto enc = std::make_unique<test::RecordingEncoder>();
  std::vector<std::uint64_t> largest;  // the larger array after each byte
  for (std::size_t i = 0; i < input.size(); ++i) {
    unlimited->position = static_cast<std::int64_t>(i);
    test::CodeByte(*unlimited, enc->coder, input[i]);
    largest.push_back(std::max(unlimited->NodeCount(), unlimited->EntryCount()));
  }
  for (std::uint32_t limit : {1000u, 2345u, kSmallLimit}) {
    SCOPED_TRACE(limit);
    std::int64_t first = 0;
    while (largest[static_cast<std::size_t>(first)] < limit) ++first;
    std::vector<std::int64_t> restarts = CompressWithLimit(input, limit, 5).restarts;
    ASSERT_FALSE(restarts.empty());
    EXPECT_EQ(restarts[0], first);
  }
}

// After a restart the model grows exactly as a new model fed the rest of the
// input: same records, same context, same next restart.
TEST(Restart, LeavesTheModelAsNew) {
  const std::vector<unsigned char> full = Prose();
  Coded whole = CompressWithLimit(full, kSmallLimit, 5);
  ASSERT_GE(whole.restarts.size(), 2u);
  const std::size_t from = static_cast<std::size_t>(whole.restarts[0]) + 1;
  Coded rest = CompressWithLimit(std::vector<unsigned char>(full.begin() + from, full.end()),
                                 kSmallLimit, 5);
  ASSERT_FALSE(rest.restarts.empty());
  EXPECT_EQ(rest.restarts[0] + static_cast<std::int64_t>(from), whole.restarts[1]);
  EXPECT_EQ(rest.restarts.size() + 1, whole.restarts.size());
  EXPECT_TRUE(test::SameModelState(*whole.model, *rest.model));
}

}  // namespace
}  // namespace tuvik::model
