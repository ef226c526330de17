// The model store: node kinds, block growth and relocation, the block
// operations, the size statistic, the reset, and successor creation with the
// context tree it builds.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coding/coding_loops.h"
#include "model/model_store.h"
#include "model/symbol_coding.h"
#include "recording_coder.h"
#include "test_support.h"

namespace tuvik::model {
namespace {

using test::Snapshot;

bool SameEntry(const SymbolEntry& e, std::uint32_t successor, int symbol, int freq) {
  return e.successor == successor && e.symbol == symbol && e.freq == freq;
}

std::string Describe(const SymbolEntry& e) {
  std::string text = "{";
  text += e.successor == NONE ? std::string("NONE") : std::to_string(e.successor);
  text += ", " + std::to_string(e.symbol);
  text += ", " + std::to_string(e.freq);
  text += "}";
  return text;
}

void ExpectNode(const Node& x, std::uint32_t suffix, std::uint32_t link, int total, int escape,
                int last) {
  EXPECT_EQ(x.suffix, suffix);
  EXPECT_EQ(x.link, link);
  EXPECT_EQ(x.total, total);
  EXPECT_EQ(x.escape, escape);
  EXPECT_EQ(x.last, last);
}

TEST(ModelStore, NewModelHoldsOnlyTheEmptyRoot) {
  auto m = std::make_unique<Model>();
  EXPECT_EQ(m->NodeCount(), 1u);
  EXPECT_EQ(m->EntryCount(), 0u);
  EXPECT_EQ(m->ModelSizeMB(), 12u);  // (12 + 13,369,344) >> 20
  ExpectNode(m->NodeAt(0), NONE, NONE, 0, 0, 0);
  EXPECT_TRUE(IsEmpty(m->NodeAt(0)));
  EXPECT_EQ(m->FindSymbol(0, 0), kAbsent);
  EXPECT_EQ(ModelProbe::Run(*m), 0);
  EXPECT_EQ(m->current, 0u);
  EXPECT_EQ(m->order, 0);
  EXPECT_EQ(m->history, 0u);
  EXPECT_EQ(ModelProbe::Masked(*m), 0);
  for (int s = 0; s < 256; ++s) EXPECT_EQ(ModelProbe::Excluded(*m)[s], kCounted) << s;
}

TEST(ModelStore, FindSymbolByNodeKind) {
  auto m = std::make_unique<Model>();
  // Deterministic placeholder, symbol 0 with freq 0 but a successor: not empty.
  std::uint32_t zero = m->AppendNode(Node{0, 7, 0, 0, 0});
  std::uint32_t det = m->AppendNode(Node{0, NONE, 'a' << 8 | 3, 1, 0});
  // p:0, q:3, r:0 in a block of 4; the free slot reads as symbol 0.
  std::uint32_t link = m->AppendEntries(4);
  m->entries[link + 0] = SymbolEntry{NONE, 'p', 0};
  m->entries[link + 1] = SymbolEntry{NONE, 'q', 3};
  m->entries[link + 2] = SymbolEntry{NONE, 'r', 0};
  std::uint32_t multi = m->AppendNode(Node{0, link, 3, 1, 2});

  EXPECT_EQ(m->FindSymbol(0, 0), kAbsent);  // the empty root
  EXPECT_FALSE(IsEmpty(m->NodeAt(zero)));
  EXPECT_EQ(m->FindSymbol(zero, 0), 0);
  EXPECT_EQ(m->FindSymbol(zero, 1), kAbsent);
  EXPECT_EQ(m->FindSymbol(det, 'a'), 0);
  EXPECT_EQ(m->FindSymbol(det, 3), kAbsent);
  EXPECT_EQ(m->FindSymbol(multi, 'p'), 0);
  EXPECT_EQ(m->FindSymbol(multi, 'q'), 1);
  EXPECT_EQ(m->FindSymbol(multi, 'r'), 2);
  EXPECT_EQ(m->FindSymbol(multi, 's'), kAbsent);
  EXPECT_EQ(m->FindSymbol(multi, 0), kAbsent);  // not in the free slot
}

// A deterministic node grows to six symbols, each added with freq 5, from an
// entry count of 100. The block doubles and moves when full; the caller adds
// to `total` itself.
TEST(ModelStore, BlockGrowsByDoublingAndMoving) {
  auto m = std::make_unique<Model>();
  m->AppendEntries(100);
  const std::uint32_t successor = 77;
  const std::uint32_t x = m->AppendNode(Node{0, successor, 'A' << 8 | 12, 3, 0});

  struct Step {
    char symbol;
    int last;
    std::uint32_t link;
    const char* block;  // slot 0 first; '-' is a free slot
    std::uint32_t entryCount;
  };
  const Step steps[] = {{'B', 1, 100, "BA", 102},
                        {'C', 2, 102, "CBA-", 106},
                        {'D', 3, 102, "DCBA", 106},
                        {'E', 4, 106, "EDCBA---", 114},
                        {'F', 5, 106, "FEDCBA--", 114}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.symbol);
    if (step.symbol == 'B') {
      m->ExpandDeterministic(x, 'B', 5, 12);
    } else {
      m->InsertFront(x, static_cast<std::uint8_t>(step.symbol), 5);
    }
    const Node& n = m->NodeAt(x);
    EXPECT_EQ(n.last, step.last);
    EXPECT_EQ(n.link, step.link);
    EXPECT_EQ(m->EntryCount(), step.entryCount);
    EXPECT_EQ(n.total, 17);  // set by the expansion, not by InsertFront
    EXPECT_EQ(n.escape, 3);
    for (std::uint32_t i = 0; step.block[i] != '\0'; ++i) {
      const SymbolEntry& e = m->entries[n.link + i];
      char want = step.block[i];
      bool ok = want == '-'   ? SameEntry(e, NONE, 0, 0)
                : want == 'A' ? SameEntry(e, successor, 'A', 12)
                              : SameEntry(e, NONE, want, 5);
      EXPECT_TRUE(ok) << "slot " << i << " holds " << Describe(e) << ", wanted " << want;
    }
  }
}

// From one symbol to all 256: the block moves exactly when `last` is 1, 3,
// 7, ..., 127, appending twice its capacity, and is filled in place
// otherwise, up to `last` 255 in the 256-entry block. Guard entries behind
// each new block show that an insertion in place stays within its block.
TEST(ModelStore, InsertFrontMovesOnlyFullBlocks) {
  auto m = std::make_unique<Model>();
  const std::uint32_t x = m->AppendNode(Node{0, NONE, 0 << 8 | 1, 1, 0});
  auto freqOf = [](int symbol) { return symbol < 2 ? symbol + 1 : symbol; };
  std::vector<std::uint32_t> guards;
  auto addGuard = [&] {
    std::uint32_t g = m->AppendEntries(1);
    m->entries[g] = SymbolEntry{0xABCDEF, 0xEE, 0xEE};
    guards.push_back(g);
  };

  m->ExpandDeterministic(x, 1, 2, 1);
  EXPECT_TRUE(SameEntry(m->entries[m->NodeAt(x).link + 1], NONE, 0, 1));  // successor was NONE
  m->entries[m->NodeAt(x).link].successor = 1001;
  addGuard();
  for (int s = 2; s <= 255; ++s) {
    SCOPED_TRACE("inserting " + std::to_string(s));
    const std::uint32_t lastBefore = m->NodeAt(x).last;
    const std::uint32_t linkBefore = m->NodeAt(x).link;
    const std::uint64_t countBefore = m->EntryCount();
    const bool full = lastBefore == 1 || lastBefore == 3 || lastBefore == 7 ||
                      lastBefore == 15 || lastBefore == 31 || lastBefore == 63 ||
                      lastBefore == 127;
    m->InsertFront(x, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s));
    const Node& n = m->NodeAt(x);
    ASSERT_EQ(n.last, lastBefore + 1);
    if (full) {
      ASSERT_EQ(m->EntryCount(), countBefore + 2 * (lastBefore + 1));
      ASSERT_EQ(n.link, countBefore);
    } else {
      ASSERT_EQ(m->EntryCount(), countBefore);
      ASSERT_EQ(n.link, linkBefore);
    }
    m->entries[n.link].successor = 1000 + static_cast<std::uint32_t>(s);
    for (std::uint32_t i = 0; i <= n.last; ++i) {
      int symbol = s - static_cast<int>(i);
      std::uint32_t succ = symbol == 0 ? NONE : 1000 + static_cast<std::uint32_t>(symbol);
      ASSERT_TRUE(SameEntry(m->entries[n.link + i], succ, symbol, freqOf(symbol)))
          << "slot " << i << " holds " << Describe(m->entries[n.link + i]);
    }
    for (std::uint32_t i = n.last + 1; i <= BlockMask(n.last); ++i) {
      ASSERT_TRUE(SameEntry(m->entries[n.link + i], NONE, 0, 0)) << "free slot " << i;
    }
    if (full) addGuard();
  }
  EXPECT_EQ(m->NodeAt(x).last, 255);
  EXPECT_EQ(m->EntryCount(), 2u + 4 + 8 + 16 + 32 + 64 + 128 + 256 + guards.size());
  for (std::uint32_t g : guards) {
    EXPECT_TRUE(SameEntry(m->entries[g], 0xABCDEF, 0xEE, 0xEE)) << "guard " << g;
  }
}

// a..f (successors 10..15, freqs 1..6) in a block of 8 whose free slots
// hold leftovers.
std::uint32_t SixInEight(Model& m) {
  std::uint32_t link = m.AppendEntries(8);
  for (std::uint32_t i = 0; i < 6; ++i) {
    m.entries[link + i] =
        SymbolEntry{10 + i, static_cast<std::uint8_t>('a' + i), static_cast<std::uint8_t>(1 + i)};
  }
  m.entries[link + 6] = SymbolEntry{0x1234, 'y', 9};
  m.entries[link + 7] = SymbolEntry{0x5678, 'z', 8};
  return m.AppendNode(Node{0, link, 21, 6, 5});
}

TEST(ModelStore, MoveToFrontShiftsTheSlotsBeforeIt) {
  struct Case {
    std::uint32_t slot;
    const char* order;  // symbols afterwards, slot 0 first
  };
  for (Case c : {Case{5, "fabcde"}, Case{1, "bacdef"}, Case{3, "dabcef"}}) {
    SCOPED_TRACE(c.slot);
    auto m = std::make_unique<Model>();
    std::uint32_t x = SixInEight(*m);
    m->MoveToFront(x, c.slot);
    ExpectNode(m->NodeAt(x), 0, 0, 21, 6, 5);
    for (std::uint32_t i = 0; i < 6; ++i) {
      int symbol = c.order[i];
      EXPECT_TRUE(SameEntry(m->entries[i], 10 + static_cast<std::uint32_t>(symbol - 'a'), symbol,
                            1 + symbol - 'a'))
          << "slot " << i << " holds " << Describe(m->entries[i]);
    }
    EXPECT_TRUE(SameEntry(m->entries[6], 0x1234, 'y', 9));
    EXPECT_TRUE(SameEntry(m->entries[7], 0x5678, 'z', 8));
  }
}

// Every slot of a full block of 256 and a guard record behind it: the slot
// comes first, the ones before it follow in their order, nothing after it
// changes. The moves differ by length (one or two slots, up to ten, longer).
TEST(ModelStore, MoveToFrontOfAnySlotRotatesOnlyUpToIt) {
  auto m = std::make_unique<Model>();
  const std::uint32_t link = m->AppendEntries(257);
  const auto entryOf = [](std::uint32_t i) {
    return SymbolEntry{0x01020304u * (i + 1), static_cast<std::uint8_t>(i * 7 + 3),
                       static_cast<std::uint8_t>(255 - i)};
  };
  for (std::uint32_t slot = 1; slot <= 255; ++slot) {
    SCOPED_TRACE(slot);
    for (std::uint32_t i = 0; i <= 256; ++i) m->entries[link + i] = entryOf(i);
    MoveSlotToFront(&m->entries[link], slot);
    for (std::uint32_t i = 0; i <= 256; ++i) {
      const SymbolEntry e = entryOf(i == 0 ? slot : i <= slot ? i - 1 : i);
      ASSERT_TRUE(SameEntry(m->entries[link + i], e.successor, e.symbol, e.freq))
          << "slot " << i << " holds " << Describe(m->entries[link + i]);
    }
  }
}

// The search over blocks of every length, each the last in the array, so
// that the vector search reads past the array's end: every byte value is
// found at its slot or absent, whatever the slots past `last` and the bytes
// beyond the array hold (here the other values, and zeros).
TEST(ModelStore, FindInBlockFindsEverySlotAndNothingPastTheLast) {
  auto m = std::make_unique<Model>();
  const auto symbolOf = [](std::uint32_t i) { return static_cast<std::uint8_t>(i * 7 + 3); };
  for (std::uint32_t last = 1; last <= 255; ++last) {
    SCOPED_TRACE(last);
    const std::uint32_t cap = BlockMask(last) + 1;
    const std::uint32_t link = m->AppendEntries(cap);
    ASSERT_EQ(link + cap, m->entries.size());
    for (std::uint32_t i = 0; i < cap; ++i) {
      m->entries[link + i] = SymbolEntry{NONE, symbolOf(i), static_cast<std::uint8_t>(i)};
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      const int expected = i <= last ? static_cast<int>(i) : kAbsent;
      ASSERT_EQ(FindInBlock(&m->entries[link], last, symbolOf(i)), expected) << "slot " << i;
    }
  }
}

// The encoder's sum of the counts in slots [from, k), over every range in
// blocks of 2 to 32 slots, each the last in the array: the one-step sums
// within the first eight slots, the step edges (k = 8, 9, 16, 17) and the
// steps that read past the array's end count the freq of each slot asked
// for and nothing else, placeholders (0) included, whatever the other
// fields hold (here all bits set).
TEST(ModelStore, FreqSumAddsTheSlotsAskedAndNoOthers) {
  auto m = std::make_unique<Model>();
  for (std::uint32_t cap : {2u, 8u, 16u, 32u}) {
    SCOPED_TRACE(cap);
    const std::uint32_t link = m->AppendEntries(cap);
    ASSERT_EQ(link + cap, m->entries.size());
    for (std::uint32_t i = 0; i < cap; ++i) {
      m->entries[link + i] =
          SymbolEntry{0xFFFFFFFFu, 0xFF, static_cast<std::uint8_t>(i % 5 == 3 ? 0 : 250 - i)};
    }
    for (std::uint32_t k = 1; k <= cap; ++k) {
      std::uint32_t expected = 0;
      for (std::uint32_t from = k; from >= 1; --from) {
        ASSERT_EQ(FreqSum(&m->entries[link], from, k), expected) << "from " << from << " k " << k;
        expected += m->entries[link + from - 1].freq;
      }
    }
  }
}

TEST(ModelStore, HalveBlockHalvesEveryFreqAndTheEscape) {
  struct Case {
    int escape, after;
  };
  for (Case c : {Case{255, 128}, Case{1, 1}, Case{2, 2}, Case{9, 5}, Case{128, 65}}) {
    SCOPED_TRACE(c.escape);
    auto m = std::make_unique<Model>();
    const int freqs[] = {1, 255, 0, 2, 3, 128, 254};
    const int halved[] = {0, 127, 0, 1, 1, 64, 127};
    std::uint32_t link = m->AppendEntries(8);
    int total = 0;
    for (std::uint32_t i = 0; i < 7; ++i) {
      m->entries[link + i] = SymbolEntry{20 + i, static_cast<std::uint8_t>('a' + i),
                                         static_cast<std::uint8_t>(freqs[i])};
      total += freqs[i];
    }
    m->entries[link + 7] = SymbolEntry{0x1234, 'y', 9};  // free slot leftover
    std::uint32_t x = m->AppendNode(
        Node{0, link, static_cast<std::uint16_t>(total), static_cast<std::uint8_t>(c.escape), 6});
    m->HalveBlock(x);
    ExpectNode(m->NodeAt(x), 0, link, 320, c.after, 6);
    for (std::uint32_t i = 0; i < 7; ++i) {
      EXPECT_TRUE(SameEntry(m->entries[link + i], 20 + i, 'a' + static_cast<int>(i), halved[i]))
          << "slot " << i << " holds " << Describe(m->entries[link + i]);
    }
    EXPECT_TRUE(SameEntry(m->entries[link + 7], 0x1234, 'y', 9));
  }
}

// Long blocks are halved sixteen records at a time, then eight, the rest one
// by one: every count, whatever its neighbours' bits, is halved alone, the
// other fields and the records past the block's last slot are left as they
// were.
TEST(ModelStore, HalveBlockOfAnyLengthTouchesOnlyTheFreqs) {
  for (std::uint32_t last : {7u, 8u, 15u, 22u, 23u, 31u, 39u, 100u, 255u}) {
    SCOPED_TRACE(last);
    auto m = std::make_unique<Model>();
    const std::uint32_t cap = BlockMask(last) + 1;
    const std::uint32_t link = m->AppendEntries(cap + 1);  // one guard record behind
    const auto slotOf = [](std::uint32_t i) {
      return SymbolEntry{0xFFFFFFFFu - 0x01010101u * (i % 3), static_cast<std::uint8_t>(255 - i),
                         static_cast<std::uint8_t>(i * 37 + 255)};
    };
    int total = 0;
    for (std::uint32_t i = 0; i <= cap; ++i) {
      m->entries[link + i] = slotOf(i);
      if (i <= last) total += slotOf(i).freq;
    }
    const std::uint32_t x = m->AppendNode(
        Node{0, link, static_cast<std::uint16_t>(total), 9, static_cast<std::uint8_t>(last)});
    m->HalveBlock(x);
    int halvedTotal = 0;
    for (std::uint32_t i = 0; i <= cap; ++i) {
      const SymbolEntry e = slotOf(i);
      const int freq = i <= last ? e.freq >> 1 : e.freq;
      if (i <= last) halvedTotal += freq;
      ASSERT_TRUE(SameEntry(m->entries[link + i], e.successor, e.symbol, freq))
          << "slot " << i << " holds " << Describe(m->entries[link + i]);
    }
    ExpectNode(m->NodeAt(x), 0, link, halvedTotal, 5, static_cast<int>(last));
  }
}

// Whole megabytes of 12 bytes per node, 6 per entry and the tables' 13,369,344,
// rounded down: the next megabyte starts 262,144 bytes above the tables.
TEST(ModelStore, ModelSizeCountsRecordsAndTables) {
  {
    auto m = std::make_unique<Model>();
    m->AppendEntries(43688);  // 12 + 262,128
    EXPECT_EQ(m->ModelSizeMB(), 12u);
    m->AppendEntries(1);
    EXPECT_EQ(m->ModelSizeMB(), 13u);
  }
  {
    auto m = std::make_unique<Model>();
    m->nodes.Append(21844);  // 21,845 nodes: 262,140
    EXPECT_EQ(m->ModelSizeMB(), 12u);
    m->nodes.Append(1);
    EXPECT_EQ(m->ModelSizeMB(), 13u);
  }
  {
    auto m = std::make_unique<Model>();
    m->nodes.Append(999999);
    m->AppendEntries(2000000);
    EXPECT_EQ(m->NodeCount(), 1000000u);
    EXPECT_EQ(m->ModelSizeMB(), (12000000u + 12000000u + 13369344u) >> 20);
  }
}

// The growth example again, placed so that only the abandoned blocks carry
// the size into the next megabyte: 6 of the 14 entries it adds are in use.
TEST(ModelStore, ModelSizeCountsAbandonedEntries) {
  auto m = std::make_unique<Model>();
  const std::uint32_t pad = 43673;  // 2 nodes + (pad + 14) entries = 262,146 bytes
  m->AppendEntries(pad);
  std::uint32_t x = m->AppendNode(Node{0, NONE, 'A' << 8 | 12, 3, 0});
  m->ExpandDeterministic(x, 'B', 5, 12);
  for (std::uint8_t s : {'C', 'D', 'E', 'F'}) m->InsertFront(x, s, 5);
  EXPECT_EQ(m->EntryCount(), pad + 14u);
  EXPECT_EQ(m->NodeAt(x).last + 1, 6);
  EXPECT_EQ(m->ModelSizeMB(), 13u);  // without the 8 abandoned entries: 12
}

// The slots a moved block leaves go to the next block of their size, and
// the entry count still counts them as appended: a second node expanded
// after the growth example takes the two slots its first move left.
TEST(ModelStore, MovedBlocksLeaveTheirSlotsForTheNextBlockOfTheirSize) {
  auto m = std::make_unique<Model>();
  std::uint32_t x = m->AppendNode(Node{0, NONE, 'A' << 8 | 12, 3, 0});
  m->ExpandDeterministic(x, 'B', 5, 12);   // entries 0, 1
  m->InsertFront(x, 'C', 5);               // moves to 2..5, leaving 0, 1
  std::uint32_t y = m->AppendNode(Node{0, 77, 'P' << 8 | 9, 3, 0});
  m->ExpandDeterministic(y, 'Q', 4, 9);
  EXPECT_EQ(m->NodeAt(y).link, 0u);
  EXPECT_EQ(m->entries.size(), 6u);
  EXPECT_EQ(m->EntryCount(), 8u);
  EXPECT_TRUE(SameEntry(m->entries[0], NONE, 'Q', 4));
  EXPECT_TRUE(SameEntry(m->entries[1], 77, 'P', 9));
  EXPECT_EQ(m->NodeAt(x).link, 2u);  // the other block is untouched
  EXPECT_TRUE(SameEntry(m->entries[2], NONE, 'C', 5));
  EXPECT_TRUE(SameEntry(m->entries[3], NONE, 'B', 5));
  EXPECT_TRUE(SameEntry(m->entries[4], NONE, 'A', 12));
  // A block of another size comes from the end.
  m->InsertFront(y, 'R', 4);
  EXPECT_EQ(m->NodeAt(y).link, 6u);
  EXPECT_EQ(m->EntryCount(), 12u);
  EXPECT_TRUE(SameEntry(m->entries[9], NONE, 0, 0));  // the new block's free slot
  // After a restart no slot is left for reuse.
  m->ResetModel();
  std::uint32_t z = m->AppendNode(Node{0, NONE, 'A' << 8 | 1, 3, 0});
  m->ExpandDeterministic(z, 'B', 1, 1);
  EXPECT_EQ(m->NodeAt(z).link, 0u);
  EXPECT_EQ(m->entries.size(), 2u);
  EXPECT_EQ(m->EntryCount(), 2u);
}

// The entry count, and so the restart, are those of a store that appends
// every block: the figures below come from such a store. At order 2 the
// text's entries outgrow its nodes, so the lowered limit restarts on them.
TEST(ModelStore, EntryCountAndRestartIgnoreReuse) {
  const std::vector<unsigned char> input =
      test::ReadFile(std::string(test::kFixturesDir) + "/prose.txt");
  struct Case {
    int order;
    std::uint32_t limit;
    std::uint64_t nodes, entries;
    std::vector<std::int64_t> restarts;
  };
  const Case cases[] = {
      {2, kRestartLimit, 565, 3836, {}},
      {2, 3000, 385, 1648, {2278}},
      {5, kRestartLimit, 6554, 7346, {}},
      {5, 3000, 2384, 1996, {1186, 2381}},
      {16, kRestartLimit, 40998, 8362, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.order) + ", limit " + std::to_string(c.limit));
    auto m = std::make_unique<Model>(c.limit);
    struct Watch : Observer {
      explicit Watch(Model& model) : m(model) {}
      void Restart() override { at.push_back(m.position); }
      Model& m;
      std::vector<std::int64_t> at;
    } watch(*m);
    test::BytesSource source(input);
    test::BytesSink sink;
    coding::CompressWith(*m, source, static_cast<std::int64_t>(input.size()), sink, c.order,
                         &watch);
    EXPECT_EQ(m->NodeCount(), c.nodes);
    EXPECT_EQ(m->EntryCount(), c.entries);
    EXPECT_EQ(watch.at, c.restarts);
    if (c.restarts.empty()) {
      EXPECT_LT(m->entries.size(), m->EntryCount());  // slots were reused
    }
  }
}

TEST(ModelStore, ResetAfterGrowthKeepsOnlyTheTables) {
  auto m = std::make_unique<Model>();
  const std::vector<unsigned char> input =
      test::ReadFile(std::string(test::kFixturesDir) + "/prose.txt");
  ASSERT_FALSE(input.empty());
  test::BytesSource source(input);
  test::BytesSink sink;
  coding::CompressWith(*m, source, static_cast<std::int64_t>(input.size()), sink, 5, nullptr);
  ASSERT_GT(m->NodeCount(), 1000u);
  ModelProbe::Masked(*m) = 1;
  ModelProbe::Excluded(*m)[int{'e'}] = kExcluded;
  std::vector<std::uint16_t> learned(&m->escapeTable.points[0][0],
                                     &m->escapeTable.points[0][0] + 131072 * 17);
  EstimatorTable<131072>* initial = new EstimatorTable<131072>;
  initial->Init();
  ASSERT_FALSE(std::equal(learned.begin(), learned.end(), &initial->points[0][0]));
  delete initial;

  m->ResetModel();
  EXPECT_EQ(m->NodeCount(), 1u);
  EXPECT_EQ(m->EntryCount(), 0u);
  EXPECT_EQ(m->ModelSizeMB(), 12u);
  ExpectNode(m->NodeAt(0), NONE, NONE, 0, 0, 0);
  EXPECT_EQ(ModelProbe::Run(*m), 0);
  EXPECT_EQ(m->current, 0u);
  EXPECT_EQ(m->order, 0);
  EXPECT_EQ(m->history, 0u);
  EXPECT_EQ(ModelProbe::Masked(*m), 0);
  for (int s = 0; s < 256; ++s) EXPECT_EQ(ModelProbe::Excluded(*m)[s], kCounted) << s;
  EXPECT_EQ(m->countBucket, test::ExpectedCountBucket());
  EXPECT_TRUE(std::equal(learned.begin(), learned.end(), &m->escapeTable.points[0][0]));
  // The arrays start again from index 0.
  EXPECT_EQ(m->AppendNode(Node{0, NONE, 0, 0, 0}), 1u);
  EXPECT_EQ(m->AppendEntries(3), 0u);
  EXPECT_TRUE(SameEntry(m->entries[2], NONE, 0, 0));
}

// --- Successor creation ---

TEST(SuccessorOf, FirstCallsOnANewModel) {
  auto m = std::make_unique<Model>();
  const std::uint8_t b = 'b', c = 'c';
  EXPECT_EQ(m->SuccessorOf(0, b), 1u);
  ExpectNode(m->NodeAt(0), NONE, 1, b << 8, 0, 0);
  ExpectNode(m->NodeAt(1), 0, NONE, 0, 0, 0);
  EXPECT_EQ(m->NodeCount(), 2u);
  EXPECT_EQ(m->EntryCount(), 0u);
  Snapshot before(*m);
  EXPECT_EQ(m->SuccessorOf(0, b), 1u);
  EXPECT_TRUE(Snapshot(*m) == before);

  // Node 1 is empty and takes c inline; the root, deterministic with b and
  // escape 0, expands to {3, c, 0}, {1, b, 0} with total 0.
  EXPECT_EQ(m->SuccessorOf(1, c), 2u);
  EXPECT_EQ(m->NodeCount(), 4u);
  EXPECT_EQ(m->EntryCount(), 2u);
  ExpectNode(m->NodeAt(0), NONE, 0, 0, 0, 1);
  EXPECT_TRUE(SameEntry(m->entries[0], 3, c, 0)) << Describe(m->entries[0]);
  EXPECT_TRUE(SameEntry(m->entries[1], 1, b, 0)) << Describe(m->entries[1]);
  ExpectNode(m->NodeAt(1), 0, 2, c << 8, 0, 0);
  ExpectNode(m->NodeAt(2), 3, NONE, 0, 0, 0);
  ExpectNode(m->NodeAt(3), 0, NONE, 0, 0, 0);
}

// Symbol 0 with freq 0 leaves `total` at 0; the successor in `link` is what
// makes the node deterministic rather than empty.
TEST(SuccessorOf, SymbolZeroOnAnEmptyNode) {
  auto m = std::make_unique<Model>();
  EXPECT_EQ(m->SuccessorOf(0, 0), 1u);
  ExpectNode(m->NodeAt(0), NONE, 1, 0, 0, 0);
  EXPECT_FALSE(IsEmpty(m->NodeAt(0)));
  EXPECT_EQ(m->FindSymbol(0, 0), 0);
  Snapshot before(*m);
  EXPECT_EQ(m->SuccessorOf(0, 0), 1u);
  EXPECT_TRUE(Snapshot(*m) == before);
  // Another symbol now expands the node, symbol 0 keeping its successor.
  EXPECT_EQ(m->SuccessorOf(0, 'x'), 2u);
  EXPECT_TRUE(SameEntry(m->entries[0], 2, 'x', 0));
  EXPECT_TRUE(SameEntry(m->entries[1], 1, 0, 0));
}

// An expanded deterministic node keeps its symbol's freq only once it has
// received statistics.
TEST(SuccessorOf, ExpandedDeterministicNodeKeepsItsCountedFreq) {
  struct Case {
    int escape, inlineFreq, keptFreq;
  };
  for (Case k : {Case{4, 9, 9}, Case{0, 0, 0}, Case{0, 3, 0}}) {
    SCOPED_TRACE(k.escape);
    auto m = std::make_unique<Model>();
    m->AppendNode(Node{0, NONE, 0, 0, 0});  // node 1: the successor of 'a'
    m->NodeRef(0) = Node{NONE, 1, static_cast<std::uint16_t>('a' << 8 | k.inlineFreq),
                       static_cast<std::uint8_t>(k.escape), 0};
    EXPECT_EQ(m->SuccessorOf(0, 'c'), 2u);
    ExpectNode(m->NodeAt(0), NONE, 0, k.keptFreq, k.escape, 1);
    EXPECT_TRUE(SameEntry(m->entries[0], 2, 'c', 0)) << Describe(m->entries[0]);
    EXPECT_TRUE(SameEntry(m->entries[1], 1, 'a', k.keptFreq)) << Describe(m->entries[1]);
    ExpectNode(m->NodeAt(2), 0, NONE, 0, 0, 0);
  }
}

// Three levels: new nodes in level order, each level's suffix the node of
// the level below, and the root's full block moving to take the placeholder.
TEST(SuccessorOf, CreatesTheMissingSuffixChainInLevelOrder) {
  auto m = std::make_unique<Model>();
  ASSERT_EQ(m->SuccessorOf(0, 'a'), 1u);
  ASSERT_EQ(m->SuccessorOf(1, 'b'), 2u);  // node 3 is the root's successor by b
  ASSERT_EQ(m->EntryCount(), 2u);          // the root's full block: b, a

  EXPECT_EQ(m->SuccessorOf(2, 'c'), 4u);
  EXPECT_EQ(m->NodeCount(), 7u);
  ExpectNode(m->NodeAt(2), 3, 4, 'c' << 8, 0, 0);
  ExpectNode(m->NodeAt(3), 0, 5, 'c' << 8, 0, 0);
  ExpectNode(m->NodeAt(4), 5, NONE, 0, 0, 0);
  ExpectNode(m->NodeAt(5), 6, NONE, 0, 0, 0);
  ExpectNode(m->NodeAt(6), 0, NONE, 0, 0, 0);
  EXPECT_EQ(m->EntryCount(), 6u);
  ExpectNode(m->NodeAt(0), NONE, 2, 0, 0, 2);
  EXPECT_TRUE(SameEntry(m->entries[2], 6, 'c', 0)) << Describe(m->entries[2]);
  EXPECT_TRUE(SameEntry(m->entries[3], 3, 'b', 0)) << Describe(m->entries[3]);
  EXPECT_TRUE(SameEntry(m->entries[4], 1, 'a', 0)) << Describe(m->entries[4]);
  EXPECT_TRUE(SameEntry(m->entries[5], NONE, 0, 0)) << Describe(m->entries[5]);
}

TEST(SuccessorOf, ExistingSuccessorReturnsAtOnce) {
  auto m = std::make_unique<Model>();
  ASSERT_EQ(m->SuccessorOf(0, 'a'), 1u);
  // Node 1 already leads on by q (a placeholder with a successor), though the
  // root has never seen q.
  std::uint32_t target = m->AppendNode(Node{0, NONE, 0, 0, 0});
  std::uint32_t link = m->AppendEntries(2);
  m->entries[link] = SymbolEntry{NONE, 'r', 4};
  m->entries[link + 1] = SymbolEntry{target, 'q', 0};
  m->NodeRef(1) = Node{0, link, 4, 2, 1};
  Snapshot before(*m);
  EXPECT_EQ(m->SuccessorOf(1, 'q'), target);
  EXPECT_TRUE(Snapshot(*m) == before);
  EXPECT_EQ(m->FindSymbol(0, 'q'), kAbsent);
}

// Depth of a node: the number of suffix links to the root.
int Depth(Model& m, std::uint32_t node) {
  int depth = 0;
  for (; m.NodeAt(node).suffix != NONE; node = m.NodeAt(node).suffix) {
    if (++depth > kMaxOrder + 1) return -1;  // a cycle
  }
  return depth;
}

// What a coded model must look like: each node of a context tree reached by
// exactly one successor link, the successor by b of a node being one order
// deeper and having as suffix the successor by b of that node's suffix, and
// the counts of every block adding up, and no two blocks sharing a slot
// (the store reuses the slots of blocks that moved).
void ExpectConsistentTree(Model& m, int maxOrder) {
  const std::uint32_t nodeCount = static_cast<std::uint32_t>(m.NodeCount());
  std::vector<std::uint32_t> owner(m.entries.size(), NONE);  // node whose block holds a slot
  std::vector<int> depth(nodeCount);
  for (std::uint32_t i = 0; i < nodeCount; ++i) {
    depth[i] = Depth(m, i);
    ASSERT_GE(depth[i], 0) << "node " << i << " has no way to the root";
    ASSERT_LE(depth[i], maxOrder) << "node " << i;
  }
  std::vector<int> references(nodeCount);
  // Successor of `node` by `symbol`, or NONE.
  auto successorOf = [&](std::uint32_t node, int symbol) {
    int slot = m.FindSymbol(node, static_cast<std::uint8_t>(symbol));
    if (slot == kAbsent) return NONE;
    const Node& x = m.NodeAt(node);
    return x.last != 0 ? m.Slot(x, static_cast<std::uint32_t>(slot)).successor : x.link;
  };
  for (std::uint32_t i = 0; i < nodeCount; ++i) {
    const Node& x = m.NodeAt(i);
    std::vector<std::pair<int, std::uint32_t>> symbols;  // (symbol, successor)
    if (x.last != 0) {
      ASSERT_LE(std::uint64_t{x.link} + BlockMask(x.last) + 1, m.entries.size()) << "node " << i;
      for (std::uint32_t k = 0; k <= BlockMask(x.last); ++k) {
        ASSERT_EQ(owner[x.link + k], NONE) << "nodes " << owner[x.link + k] << " and " << i
                                           << " share entry " << x.link + k;
        owner[x.link + k] = i;
      }
      std::uint32_t total = 0;
      bool seen[256] = {};
      for (std::uint32_t k = 0; k <= x.last; ++k) {
        const SymbolEntry& e = m.Slot(x, k);
        ASSERT_FALSE(seen[e.symbol]) << "node " << i << " holds " << int{e.symbol} << " twice";
        seen[e.symbol] = true;
        total += e.freq;
        if (x.escape == 0) {
          ASSERT_EQ(e.freq, 0) << "node " << i;
        }
        symbols.emplace_back(e.symbol, std::uint32_t{e.successor});
      }
      ASSERT_EQ(x.total, total) << "node " << i;
    } else if (!IsEmpty(x)) {
      if (x.escape == 0) {
        ASSERT_EQ(x.total & 0xFF, 0) << "node " << i;
      }
      symbols.emplace_back(x.total >> 8, x.link);
    }
    for (auto [symbol, successor] : symbols) {
      if (successor == NONE) continue;
      ASSERT_LT(successor, nodeCount);
      ++references[successor];
      ASSERT_EQ(depth[successor], depth[i] + 1) << "node " << i << " by " << symbol;
      std::uint32_t expectedSuffix = x.suffix == NONE ? 0 : successorOf(x.suffix, symbol);
      ASSERT_EQ(m.NodeAt(successor).suffix, expectedSuffix) << "node " << i << " by " << symbol;
    }
  }
  EXPECT_EQ(references[0], 0);
  for (std::uint32_t i = 1; i < nodeCount; ++i) {
    ASSERT_EQ(references[i], 1) << "node " << i;
  }
}

TEST(SuccessorOf, CodedInputsBuildAConsistentContextTree) {
  struct Case {
    const char* fixture;
    int order;
  };
  for (Case c : {Case{"prose.txt", 1}, Case{"prose.txt", 5}, Case{"records.bin", 5},
                 Case{"records.bin", 64}, Case{"repeat.txt", 64}}) {
    SCOPED_TRACE(std::string(c.fixture) + " order " + std::to_string(c.order));
    const std::vector<unsigned char> input =
        test::ReadFile(std::string(test::kFixturesDir) + "/" + c.fixture);
    ASSERT_FALSE(input.empty());
    auto m = std::make_unique<Model>();
    test::BytesSource source(input);
    test::BytesSink sink;
    coding::CompressWith(*m, source, static_cast<std::int64_t>(input.size()), sink, c.order,
                         nullptr);
    ExpectConsistentTree(*m, c.order);
    EXPECT_EQ(Depth(*m, m->current), m->order);
  }
}

// Runs `body` on a thread whose stack holds `bytes`, so that a recursion as
// deep as the model order shows as a crash rather than passing unnoticed on
// a large main stack.
void RunOnStack(std::size_t bytes, const std::function<void()>& body) {
  struct Call {
    const std::function<void()>* body;
    std::exception_ptr failure;
  } call{&body, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  Call* c = static_cast<Call*>(arg);
                  try {
                    (*c->body)();
                  } catch (...) {
                    c->failure = std::current_exception();
                  }
                  return nullptr;
                },
                &call),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (call.failure) std::rethrow_exception(call.failure);
}

// Random bytes give every byte a suffix chain as long as the order allows:
// past the first 4096 bytes each successor creation walks 4096 levels.
TEST(SuccessorOf, ChainsOfTheHighestOrderFitASmallStack) {
  const std::vector<unsigned char> input = test::RandomBytes(4300, 4096);
  std::vector<unsigned char> packed, unpacked;
  RunOnStack(256 * 1024, [&] {
    packed = CompressBuffer(input.data(), input.size(), kMaxOrder);
    unpacked = DecompressBuffer(packed.data(), packed.size());
  });
  EXPECT_TRUE(unpacked == input);
}

}  // namespace
}  // namespace tuvik::model
