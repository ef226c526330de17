// Coding one byte in one node: what each kind of node codes (observed through
// a recording coder), how the node's counts change, exclusion marks, the
// estimator rows chosen, and encoder/decoder lockstep over whole inputs.
//
// Each single-node case is run both ways: encoded on one model, decoded on
// an identical one, with equal logs, results and final states required.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coding/coding_loops.h"
#include "model/model_store.h"
#include "model/symbol_coding.h"
#include "recording_coder.h"
#include "test_support.h"

namespace tuvik::model {
namespace {

using test::BitEvent;
using test::EventLog;
using test::FreqEvent;
using test::MakeBlock;
using test::MakeDeterministic;
using test::Slot;

// The block of a multi-symbol node as (symbol, freq) pairs, slot 0 first.
std::vector<std::pair<int, int>> Block(Model& m, std::uint32_t node) {
  std::vector<std::pair<int, int>> out;
  const Node& x = m.NodeAt(node);
  for (std::uint32_t i = 0; i <= x.last; ++i) {
    out.emplace_back(m.Slot(x, i).symbol, m.Slot(x, i).freq);
  }
  return out;
}

std::vector<std::pair<int, int>> Pairs(std::initializer_list<std::pair<int, int>> list) {
  return list;
}

// Builds the model state the case starts from and returns the node to code in.
using Setup = std::function<std::uint32_t(Model&)>;

struct Coded {
  std::unique_ptr<Model> model;  // the encoder's model, afterwards
  bool escaped;
  EventLog log;
};

// Encodes `symbol` in the node `setup` builds, decodes it again on a second
// model built the same way, and requires both sides to agree on everything.
Coded CodeBothWays(const Setup& setup, std::uint8_t symbol) {
  Coded result{std::make_unique<Model>(), false, {}};
  Model& em = *result.model;
  std::uint32_t node = setup(em);
  auto enc = std::make_unique<test::RecordingEncoder>();
  result.escaped = em.EncodeSymbol(enc->coder, symbol, node);
  result.log = enc->coder.log;

  auto dm = std::make_unique<Model>();
  EXPECT_EQ(setup(*dm), node);
  test::RecordingDecoder dec(enc->Finish());
  std::uint8_t decoded = 0xEE;
  bool decEscaped = dm->DecodeSymbol(dec.coder, decoded, node);
  EXPECT_EQ(decEscaped, result.escaped);
  EXPECT_EQ(decoded, result.escaped ? 0xEE : symbol) << "decoded byte";
  EXPECT_TRUE(test::SameEvents(result.log, dec.coder.log));
  EXPECT_TRUE(test::SameModelState(em, *dm));
  return result;
}

// The probability a fresh row gives for n of d (the identity up to 61440).
std::uint32_t FreshEstimate(std::uint32_t n, std::uint32_t d) {
  std::uint32_t p16 = (n << 16) / d;
  return p16 == 0 ? 1 : p16 <= 61440 ? p16 : p16 - 1;
}

TEST(SymbolCoding, NodeWithoutStatisticsIsPassed) {
  for (int maskedBefore : {0, 1}) {
    Coded c = CodeBothWays(
        [&](Model& m) {
          ModelProbe::Masked(m) = maskedBefore;
          ModelProbe::Excluded(m)[int{'q'}] = maskedBefore ? kExcluded : kCounted;
          return MakeBlock(m, {{'a', 0}, {'b', 0}}, 0, 0);
        },
        'a');
    Model& m = *c.model;
    EXPECT_TRUE(c.escaped);
    EXPECT_TRUE(c.log.empty());
    EXPECT_EQ(ModelProbe::Masked(m), maskedBefore);
    EXPECT_EQ(ModelProbe::Excluded(m)[int{'q'}], maskedBefore ? kExcluded : kCounted);
    EXPECT_EQ(ModelProbe::Excluded(m)[int{'a'}], kCounted);
    EXPECT_EQ(ModelProbe::Excluded(m)[int{'b'}], kCounted);
    EXPECT_EQ(Block(m, 1), Pairs({{'a', 0}, {'b', 0}}));
  }
}

TEST(SymbolCoding, DeterministicNodeWithExcludedSymbolIsPassed) {
  Coded c = CodeBothWays(
      [](Model& m) {
        ModelProbe::Masked(m) = 1;
        ModelProbe::Excluded(m)[int{'d'}] = kExcluded;
        return MakeDeterministic(m, 'd', 30, 5, 0);
      },
      'e');
  EXPECT_TRUE(c.escaped);
  EXPECT_TRUE(c.log.empty());
  EXPECT_EQ(ModelProbe::Masked(*c.model), 1);
  EXPECT_EQ(c.model->NodeAt(1).total, 'd' << 8 | 30);
  EXPECT_EQ(c.model->NodeAt(1).escape, 5);
}

TEST(SymbolCoding, DeterministicHitRaisesTheInlineFrequency) {
  struct Case {
    std::uint8_t before, after;
  };
  for (Case k : {Case{240, 248}, Case{247, 255}, Case{250, 255}, Case{255, 255}, Case{1, 9}}) {
    Coded c = CodeBothWays(
        [&](Model& m) {
          ModelProbe::Masked(m) = 1;  // a higher node escaped
          ModelProbe::Excluded(m)[int{'q'}] = kExcluded;
          return MakeDeterministic(m, 'd', k.before, 7, 0);
        },
        'd');
    SCOPED_TRACE(k.before);
    EXPECT_FALSE(c.escaped);
    EXPECT_EQ(c.log, EventLog{BitEvent(FreshEstimate(7, 7 + k.before), 1)});
    EXPECT_EQ(c.model->NodeAt(1).total, 'd' << 8 | k.after);
    EXPECT_EQ(c.model->NodeAt(1).escape, 7);
    EXPECT_EQ(ModelProbe::Masked(*c.model), 0);
  }
}

TEST(SymbolCoding, DeterministicEscapeExcludesItsSymbol) {
  Coded c = CodeBothWays(
      [](Model& m) {
        return MakeDeterministic(m, 'd', 20, 6, 0);
      },
      'e');
  EXPECT_TRUE(c.escaped);
  EXPECT_EQ(c.log, EventLog{BitEvent(FreshEstimate(6, 26), 0)});
  EXPECT_EQ(ModelProbe::Excluded(*c.model)[int{'d'}], kExcluded);
  EXPECT_EQ(ModelProbe::Masked(*c.model), 1);
  EXPECT_EQ(c.model->NodeAt(1).total, 'd' << 8 | 20);
}

TEST(SymbolCoding, CodedEntryAboveTwoFortySevenHalvesTheBlockFirst) {
  Coded c = CodeBothWays(
      [](Model& m) {
        return MakeBlock(m, {{'a', 248}, {'b', 10}, {'c', 0}, {'d', 3}}, 9, 0);
      },
      'a');
  Model& m = *c.model;
  EXPECT_FALSE(c.escaped);
  // Escape decision (high side), then the first-entry decision (low side).
  EXPECT_EQ(c.log, (EventLog{BitEvent(FreshEstimate(9, 9 + 261), 1),
                             BitEvent(FreshEstimate(248, 261), 0)}));
  // Halved to 124, 5, 0, 1 (total 130, escape 5), then the entry gets 8.
  EXPECT_EQ(Block(m, 1), Pairs({{'a', 132}, {'b', 5}, {'c', 0}, {'d', 1}}));
  EXPECT_EQ(m.NodeAt(1).total, 138);
  EXPECT_EQ(m.NodeAt(1).escape, 5);
}

TEST(SymbolCoding, CodedEntryAtTwoFortySevenIsNotHalved) {
  Coded c = CodeBothWays(
      [](Model& m) { return MakeBlock(m, {{'a', 3}, {'b', 247}}, 9, 0); }, 'b');
  EXPECT_EQ(Block(*c.model, 1), Pairs({{'b', 255}, {'a', 3}}));
  EXPECT_EQ(c.model->NodeAt(1).total, 258);
  EXPECT_EQ(c.model->NodeAt(1).escape, 9);
}

TEST(SymbolCoding, EntryBeyondTheFirstGoesThroughTheFrequencyCode) {
  Coded c = CodeBothWays(
      [](Model& m) {
        return MakeBlock(m, {{'x', 10, 100}, {'y', 0, 101}, {'z', 6, 102}}, 3, 0);
      },
      'z');
  Model& m = *c.model;
  EXPECT_FALSE(c.escaped);
  EXPECT_EQ(c.log, (EventLog{BitEvent(10347, 1), BitEvent(40960, 1), FreqEvent(0, 6, 6)}));
  EXPECT_EQ(Block(m, 1), Pairs({{'z', 14}, {'x', 10}, {'y', 0}}));
  EXPECT_EQ(m.NodeAt(1).total, 24);
  EXPECT_EQ(m.NodeAt(1).escape, 3);
  // Entries move whole, successors with them.
  EXPECT_EQ(std::uint32_t{m.Slot(m.NodeAt(1), 0).successor}, 102u);
  EXPECT_EQ(std::uint32_t{m.Slot(m.NodeAt(1), 1).successor}, 100u);
  EXPECT_EQ(std::uint32_t{m.Slot(m.NodeAt(1), 2).successor}, 101u);
  EXPECT_EQ(ModelProbe::Masked(m), 0);
}

TEST(SymbolCoding, FrequencyCodeSkipsPlaceholdersAndCountsFromSlotOne) {
  // Slots 1..4 hold 5, 0, 7, 2: the fourth slot's interval starts at 12.
  Coded c = CodeBothWays(
      [](Model& m) {
        return MakeBlock(m, {{'a', 20}, {'b', 5}, {'c', 0}, {'d', 7}, {'e', 2}}, 4, 0);
      },
      'e');
  ASSERT_EQ(c.log.size(), 3u);
  EXPECT_EQ(c.log[2], FreqEvent(12, 2, 14));
  EXPECT_EQ(Block(*c.model, 1), Pairs({{'e', 10}, {'a', 20}, {'b', 5}, {'c', 0}, {'d', 7}}));
}

// In a large block the interval's start is summed a group of slots at a
// time: slots on both sides of each group's edge, placeholders among them,
// must start where the counts before them say.
TEST(SymbolCoding, FrequencyCodeFarIntoALargeBlockStartsAtTheCountsBefore) {
  std::vector<Slot> slots;
  for (int i = 0; i < 40; ++i) {
    const bool placeholder = i == 3 || i == 12 || i == 13 || i == 20 || i == 30;
    const int freq = i == 0 ? 30 : placeholder ? 0 : 1 + (i * 37) % 11;
    slots.push_back({static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(freq)});
  }
  std::uint32_t total = 0;
  for (const Slot& slot : slots) total += slot.freq;
  for (std::uint32_t k : {1u, 2u, 6u, 7u, 8u, 9u, 10u, 15u, 16u, 17u, 24u, 25u, 39u}) {
    SCOPED_TRACE(k);
    ASSERT_NE(slots[k].freq, 0);
    std::uint32_t cum = 0;
    for (std::uint32_t i = 1; i < k; ++i) cum += slots[i].freq;
    Coded c = CodeBothWays([&](Model& m) { return MakeBlock(m, slots, 3, 0); }, slots[k].symbol);
    ASSERT_EQ(c.log.size(), 3u);
    EXPECT_EQ(c.log[2], FreqEvent(cum, slots[k].freq, total - slots[0].freq));
  }
}

TEST(SymbolCoding, SlotZeroHoldingEveryCountCodesOnlyTheEscapeDecision) {
  Coded c = CodeBothWays(
      [](Model& m) { return MakeBlock(m, {{'x', 12}, {'y', 0}}, 2, 0); }, 'x');
  EXPECT_FALSE(c.escaped);
  EXPECT_EQ(c.log, EventLog{BitEvent(FreshEstimate(2, 14), 1)});
  EXPECT_EQ(Block(*c.model, 1), Pairs({{'x', 20}, {'y', 0}}));
  EXPECT_EQ(c.model->NodeAt(1).total, 20);
}

TEST(SymbolCoding, EscapeExcludesCountedSymbolsAndNotPlaceholders) {
  for (std::uint8_t byte : {std::uint8_t{'b'}, std::uint8_t{'z'}}) {  // placeholder, absent
    Coded c = CodeBothWays(
        [](Model& m) {
          return MakeBlock(m, {{'a', 5}, {'b', 0}, {'c', 3}}, 4, 0);
        },
        byte);
    Model& m = *c.model;
    EXPECT_TRUE(c.escaped);
    EXPECT_EQ(c.log, EventLog{BitEvent(FreshEstimate(4, 12), 0)});
    EXPECT_EQ(ModelProbe::Excluded(m)[int{'a'}], kExcluded);
    EXPECT_EQ(ModelProbe::Excluded(m)[int{'b'}], kCounted);
    EXPECT_EQ(ModelProbe::Excluded(m)[int{'c'}], kExcluded);
    EXPECT_EQ(ModelProbe::Excluded(m)[int{'z'}], kCounted);
    EXPECT_EQ(ModelProbe::Masked(m), 1);
    EXPECT_EQ(Block(m, 1), Pairs({{'a', 5}, {'b', 0}, {'c', 3}}));
  }
}

// a:5, b:0, c:3 with a and b excluded by a higher node.
std::uint32_t ExclusionNode(Model& m) {
  ModelProbe::Masked(m) = 1;
  ModelProbe::Excluded(m)[int{'a'}] = kExcluded;
  ModelProbe::Excluded(m)[int{'b'}] = kExcluded;
  return MakeBlock(m, {{'a', 5}, {'b', 0}, {'c', 3}}, 2, 0);
}

TEST(SymbolCoding, ExclusionCodesAmongTheSymbolsLeft) {
  Coded c = CodeBothWays(ExclusionNode, 'c');
  Model& m = *c.model;
  EXPECT_FALSE(c.escaped);
  EXPECT_EQ(c.log, (EventLog{BitEvent(FreshEstimate(2, 5), 1), FreqEvent(0, 3, 3)}));
  EXPECT_EQ(Block(m, 1), Pairs({{'c', 11}, {'a', 5}, {'b', 0}}));
  EXPECT_EQ(m.NodeAt(1).total, 16);
  // Coding the byte ends its exclusion: what the marks hold now is for the
  // loop to clear (ExclusionEndsWithTheByte), not for a lower node to read.
  EXPECT_EQ(ModelProbe::Masked(m), 0);
}

TEST(SymbolCoding, ExclusionEscapeStillClearsPlaceholders) {
  Coded c = CodeBothWays(ExclusionNode, 'z');
  Model& m = *c.model;
  EXPECT_TRUE(c.escaped);
  EXPECT_EQ(c.log, EventLog{BitEvent(FreshEstimate(2, 5), 0)});
  EXPECT_EQ(ModelProbe::Masked(m), 1);
  EXPECT_EQ(ModelProbe::Excluded(m)[int{'a'}], kExcluded);
  EXPECT_EQ(ModelProbe::Excluded(m)[int{'b'}], kCounted);
  EXPECT_EQ(ModelProbe::Excluded(m)[int{'c'}], kExcluded);
  EXPECT_EQ(Block(m, 1), Pairs({{'a', 5}, {'b', 0}, {'c', 3}}));
}

TEST(SymbolCoding, ExclusionWithEveryCountExcludedIsPassed) {
  Coded c = CodeBothWays(
      [](Model& m) {
        std::uint32_t node = ExclusionNode(m);
        ModelProbe::Excluded(m)[int{'c'}] = kExcluded;
        return node;
      },
      'z');
  EXPECT_TRUE(c.escaped);
  EXPECT_TRUE(c.log.empty());
  EXPECT_EQ(ModelProbe::Masked(*c.model), 1);
  EXPECT_EQ(ModelProbe::Excluded(*c.model)[int{'b'}], kCounted);  // the placeholder counts again below
  EXPECT_EQ(ModelProbe::Excluded(*c.model)[int{'a'}], kExcluded);
  EXPECT_EQ(ModelProbe::Excluded(*c.model)[int{'c'}], kExcluded);
}

TEST(SymbolCoding, ExclusionFrequencyCodeUsesUnmaskedIntervals) {
  // p:4 excluded, q:6, r:0, s:9: s sits at 6 of 15.
  Coded c = CodeBothWays(
      [](Model& m) {
        ModelProbe::Masked(m) = 1;
        ModelProbe::Excluded(m)[int{'p'}] = kExcluded;
        return MakeBlock(m, {{'p', 4}, {'q', 6}, {'r', 0}, {'s', 9}}, 3, 0);
      },
      's');
  EXPECT_EQ(c.log, (EventLog{BitEvent(FreshEstimate(3, 18), 1), FreqEvent(6, 9, 15)}));
  EXPECT_EQ(Block(*c.model, 1), Pairs({{'s', 17}, {'p', 4}, {'q', 6}, {'r', 0}}));
}

TEST(SymbolCoding, ExclusionEndsWithTheByte) {
  auto m = std::make_unique<Model>();
  auto enc = std::make_unique<test::RecordingEncoder>();
  test::CodeByte(*m, enc->coder, 'a');
  // The root holds a and escapes: the order -1 code leaves a out...
  test::CodeByte(*m, enc->coder, 'b');
  EXPECT_EQ(enc->coder.log.back(), FreqEvent('b' - 1, 1, 255));
  // ...and the next byte starts with nothing excluded.
  for (int s = 0; s < 256; ++s) EXPECT_EQ(ModelProbe::Excluded(*m)[s], kCounted) << s;
  EXPECT_EQ(ModelProbe::Masked(*m), 0);
  // The same after every byte of a text, whichever node coded it: among
  // them are bytes coded by a node with exclusion in force, which leaves
  // its marks for the loop to clear.
  const test::Bytes text = test::ReadFile(std::string(test::kFixturesDir) + "/prose.txt");
  ASSERT_GT(text.size(), 2000u);
  for (std::size_t i = 0; i < 2000; ++i) {
    test::CodeByte(*m, enc->coder, text[i]);
    const unsigned char* marks = ModelProbe::Excluded(*m);
    ASSERT_TRUE(std::all_of(marks, marks + 256, [](unsigned char v) { return v == kCounted; }))
        << "after byte " << i;
    ASSERT_EQ(ModelProbe::Masked(*m), 0);
  }
}

// --- Which estimator row each decision uses ---

enum class Shape { kDeterministic, kMulti, kMasked };

struct RowCase {
  const char* name;
  Shape shape;
  int suffixLast;  // -1: the coded node is the root (no suffix)
  std::int64_t run;
  std::uint32_t history;
  // Expected row of each table, or -1 when the table is not used.
  std::int64_t det, esc, masked, first;
};

std::vector<std::int64_t> Expected(std::int64_t row) {
  return row < 0 ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{row};
}

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class EstimatorRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(EstimatorRows, AreBuiltFromTheContext) {
  const RowCase& k = GetParam();
  Coded c = CodeBothWays(
      [&](Model& m) {
        ModelProbe::Run(m) = k.run;
        m.history = k.history;
        std::uint32_t suffix = NONE;
        if (k.suffixLast == 0) {
          suffix = MakeDeterministic(m, 'w', 5, 1, 0);
        } else if (k.suffixLast > 0) {
          std::vector<Slot> slots;
          for (int i = 0; i <= k.suffixLast; ++i) {
            slots.push_back({static_cast<std::uint8_t>(i), 1});
          }
          suffix = MakeBlock(m, slots, 1, 0);
        }
        if (k.shape == Shape::kDeterministic) {
          if (suffix == NONE) {
            m.NodeRef(0) = Node{NONE, NONE, 0xC3 << 8 | 20, 3, 0};
            return 0u;
          }
          return MakeDeterministic(m, 0xC3, 20, 3, suffix);
        }
        if (k.shape == Shape::kMasked) {
          ModelProbe::Masked(m) = 1;
          ModelProbe::Excluded(m)[0x10] = kExcluded;
        }
        std::vector<Slot> slots = {{0x45, 7}, {0x10, 4}, {0x11, 1}, {0x12, 2}, {0x13, 3}};
        if (suffix == NONE) {
          std::uint32_t node = MakeBlock(m, slots, 2, NONE);
          m.NodeRef(0) = m.NodeAt(node);  // the root itself
          return 0u;
        }
        return MakeBlock(m, slots, 2, suffix);
      },
      k.shape == Shape::kDeterministic ? 0xC3 : 0x45);
  EXPECT_FALSE(c.escaped);
  EXPECT_EQ(test::ChangedRows(c.model->detEscapeTable), Expected(k.det));
  EXPECT_EQ(test::ChangedRows(c.model->escapeTable), Expected(k.esc));
  EXPECT_EQ(test::ChangedRows(c.model->maskedEscapeTable), Expected(k.masked));
  EXPECT_EQ(test::ChangedRows(c.model->firstEntryTable), Expected(k.first));
}

constexpr std::int64_t kH = 0xABC;  // history
INSTANTIATE_TEST_SUITE_P(
    Tables, EstimatorRows,
    ::testing::Values(
        // Deterministic: suffix deterministic, run >= 3, history, own symbol >> 5.
        RowCase{"DetAllFlags", Shape::kDeterministic, 0, 3, kH,
                1 << 16 | 1 << 15 | kH << 3 | 6, -1, -1, -1},
        RowCase{"DetSuffixTwoSymbols", Shape::kDeterministic, 1, 2, 1, 1 << 3 | 6, -1, -1, -1},
        RowCase{"DetRoot", Shape::kDeterministic, -1, 100, 0, 1 << 15 | 6, -1, -1, -1},
        // Multi-symbol, nothing excluded: last 4 (bucket 1) below the
        // suffix's last, run >= 17; the first entry's symbol 0x45 >> 5.
        RowCase{"MultiAllFlags", Shape::kMulti, 6, 17, kH, -1,
                1 << 16 | 1 << 15 | kH << 3 | 1, -1, 1 << 15 | kH << 3 | 2},
        RowCase{"MultiSuffixSameSize", Shape::kMulti, 4, 16, kH, -1, kH << 3 | 1, -1,
                1 << 15 | kH << 3 | 2},
        RowCase{"MultiSuffixDeterministic", Shape::kMulti, 0, 2, kH, -1, kH << 3 | 1, -1,
                kH << 3 | 2},
        RowCase{"MultiRoot", Shape::kMulti, -1, 3, 0, -1, 1, -1, 1 << 15 | 2},
        // Exclusion in force: 16-bit rows, the suffix flag in bit 15, no run.
        RowCase{"MaskedSuffixLarger", Shape::kMasked, 6, 100, kH, -1, -1,
                1 << 15 | kH << 3 | 1, -1},
        RowCase{"MaskedRoot", Shape::kMasked, -1, 100, kH, -1, -1, kH << 3 | 1, -1}),
    [](const ::testing::TestParamInfo<RowCase>& row) { return row.param.name; });

// --- Encoder and decoder in lockstep over whole inputs ---

struct LockstepCase {
  const char* name;
  const char* fixture;  // under tests/fixtures; empty: random bytes
  int order;
  std::uint32_t restartLimit;
};

std::vector<unsigned char> Input(const LockstepCase& k) {
  if (k.fixture[0] == '\0') return test::RandomBytes(3000, 99);
  return test::ReadFile(std::string(test::kFixturesDir) + "/" + k.fixture);
}

// The payload CompressWith writes for `input`: its stream without the header
// and the four check bytes.
std::vector<unsigned char> ReferencePayload(const std::vector<unsigned char>& input, int order,
                                            std::uint32_t restartLimit) {
  auto m = std::make_unique<Model>(restartLimit);
  test::BytesSource source(input);
  test::BytesSink stream;
  coding::CompressWith(*m, source, static_cast<std::int64_t>(input.size()), stream, order,
                       nullptr);
  test::BytesSink header;
  {
    auto out = std::make_unique<coding::ByteWriter>(header);
    for (unsigned char b : kMagic) out->Put(b);
    coding::PutVarint(*out, static_cast<std::uint64_t>(order));
    coding::PutVarint(*out, input.size());
    out->Flush();
  }
  EXPECT_TRUE(std::equal(header.bytes.begin(), header.bytes.end(), stream.bytes.begin()));
  return std::vector<unsigned char>(stream.bytes.begin() + header.bytes.size(),
                                    stream.bytes.end() - 4);
}

void PrintTo(const LockstepCase& c, std::ostream* os) { *os << c.name; }

class Lockstep : public ::testing::TestWithParam<LockstepCase> {};

TEST_P(Lockstep, DecoderMakesTheEncodersCallsEventByEvent) {
  const LockstepCase& k = GetParam();
  const std::vector<unsigned char> input = Input(k);
  ASSERT_FALSE(input.empty()) << k.fixture;

  auto em = std::make_unique<Model>(k.restartLimit);
  em->maxOrder = k.order;
  auto enc = std::make_unique<test::RecordingEncoder>();
  std::vector<unsigned char> payload = test::EncodeAll(*em, *enc, input);
  // This loop is the coding loops' own road: the same bytes come out.
  ASSERT_EQ(payload, ReferencePayload(input, k.order, k.restartLimit));
  const EventLog& encoded = enc->coder.log;
  EXPECT_GT(encoded.size(), input.size());

  auto dm = std::make_unique<Model>(k.restartLimit);
  dm->maxOrder = k.order;
  auto dec = std::make_unique<test::RecordingDecoder>(payload);
  std::vector<unsigned char> output = test::DecodeAll(*dm, *dec, input.size());
  EXPECT_TRUE(test::SameEvents(encoded, dec->coder.log));
  EXPECT_TRUE(output == input) << "decoded bytes differ";
  EXPECT_TRUE(test::SameModelState(*em, *dm));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Lockstep,
    ::testing::Values(LockstepCase{"ProseOrder1", "prose.txt", 1, kRestartLimit},
                      LockstepCase{"ProseOrder5", "prose.txt", 5, kRestartLimit},
                      LockstepCase{"ProseOrder64", "prose.txt", 64, kRestartLimit},
                      LockstepCase{"RecordsOrder1", "records.bin", 1, kRestartLimit},
                      LockstepCase{"RecordsOrder5", "records.bin", 5, kRestartLimit},
                      LockstepCase{"RecordsOrder64", "records.bin", 64, kRestartLimit},
                      LockstepCase{"RepeatOrder5", "repeat.txt", 5, kRestartLimit},
                      LockstepCase{"RepeatOrder64", "repeat.txt", 64, kRestartLimit},
                      LockstepCase{"RandomOrder5", "", 5, kRestartLimit},
                      LockstepCase{"ProseOrder5Restarting", "prose.txt", 5, 2000}),
    [](const ::testing::TestParamInfo<LockstepCase>& c) { return c.param.name; });

}  // namespace
}  // namespace tuvik::model
