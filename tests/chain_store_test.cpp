// The store that gives a node a record only when it changes: on its own, and
// run beside the store of one record per node, which it must match call for
// call and node for node.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/byte_step.h"
#include "model/chain_store.h"
#include "model/model_store.h"
#include "recording_coder.h"
#include "test_support.h"

namespace tuvik::model {
namespace {

bool Same(const Node& a, const Node& b) { return std::memcmp(&a, &b, sizeof(Node)) == 0; }

std::string Show(const Node& x) {
  std::ostringstream s;
  s << "{" << x.suffix << ", " << x.link << ", " << x.total << ", " << int{x.escape} << ", "
    << int{x.last} << "}";
  return s.str();
}

// --- The store on its own ---------------------------------------------------

// Chains laid across chunk boundaries, filled as the model fills them: every
// node reads as a store of records would hold it, before and after it is made
// real in an order that moves its chunk's block again and again.
TEST(ChainStore, NodesReadTheSameBeforeAndAfterTheyAreMadeReal) {
  ChainStore store;
  std::vector<Node> expected;  // what a record per node would hold
  store.AppendRecord(Node{NONE, NONE, 0, 0, 0});
  expected.push_back(Node{NONE, NONE, 0, 0, 0});
  // Lengths that start chains at, just before and just after a chunk's
  // start, and one longer than a chunk; every second chain filled with a
  // successor for all its nodes, the others with none for the head.
  const std::uint32_t lengths[] = {3, 59, 1, 2, 64, 70, 1, 5, 130, 2, 1, 7};
  std::uint32_t below = 0;
  for (std::size_t c = 0; c < std::size(lengths); ++c) {
    const std::uint32_t levels = lengths[c];
    const std::uint32_t first = store.StartChain(levels);
    ASSERT_EQ(first, expected.size());
    for (std::uint32_t j = 0; j < levels; ++j) {
      expected.push_back(Node{first + j + 1, NONE, 0, 0, 0});
    }
    store.EndChain(below);
    expected.back().suffix = below;
    below = first + levels / 2;
    for (std::uint32_t i = first; i < first + levels; ++i) {
      ASSERT_TRUE(Same(store.Read(i), expected[i])) << i << ": " << Show(store.Read(i));
    }
    if (c + 1 == std::size(lengths)) break;  // the last chain stays unfilled
    // The fill comes with the next chain, whose nodes are the successors.
    const std::uint32_t skip = c % 2;
    const auto total = static_cast<std::uint16_t>(('a' + c) << 8 | (20 + c));
    store.FillLastChain(first + skip, total);
    for (std::uint32_t j = 0; j < levels; ++j) {
      Node& x = expected[first + j];
      LearnInNewNode(x, total);
      if (j >= skip) x.link = first + levels + j - skip;
    }
  }
  ASSERT_EQ(store.size(), expected.size());
  for (std::uint32_t i = 0; i < store.size(); ++i) {
    ASSERT_TRUE(Same(store.Read(i), expected[i])) << i << ": " << Show(store.Read(i));
  }
  // Made real in a scattered order; a write goes to the record and to
  // nothing else.
  std::uint32_t real = store.RealCount();
  for (std::uint32_t step = 0; step < store.size(); ++step) {
    const std::uint32_t i = (step * 37 + 11) % store.size();
    const bool wasReal = store.IsReal(i);
    Node& x = store.Write(i);
    ASSERT_TRUE(Same(x, expected[i])) << i << ": " << Show(x);
    x.escape = static_cast<std::uint8_t>(x.escape + 1);
    expected[i].escape = static_cast<std::uint8_t>(expected[i].escape + 1);
    if (!wasReal) ++real;
    ASSERT_TRUE(store.IsReal(i));
    ASSERT_EQ(store.RealCount(), real);
    if (step % 61 == 0) {
      for (std::uint32_t k = 0; k < store.size(); ++k) {
        ASSERT_TRUE(Same(store.Read(k), expected[k])) << "after " << step << ", node " << k;
      }
    }
  }
  for (std::uint32_t k = 0; k < store.size(); ++k) {
    ASSERT_TRUE(Same(store.Read(k), expected[k])) << k;
  }
}

// --- Beside the store of records --------------------------------------------

struct StoresCase {
  const char* name;
  const char* fixture;  // under tests/fixtures; empty: random bytes
  int order;
  std::uint32_t restartLimit;
};

void PrintTo(const StoresCase& c, std::ostream* os) { *os << c.name; }

class BothStores : public ::testing::TestWithParam<StoresCase> {};

// The same input through a model of each store: the same coder calls, and
// the same nodes, entries and per-byte state every few bytes and at the end
// (restarts included).
TEST_P(BothStores, MakeTheSameCallsAndHoldTheSameNodes) {
  const StoresCase& k = GetParam();
  const std::vector<unsigned char> input =
      k.fixture[0] == '\0' ? test::RandomBytes(3000, 5)
                           : test::ReadFile(std::string(test::kFixturesDir) + "/" + k.fixture);
  ASSERT_FALSE(input.empty());
  auto records = std::make_unique<Model>(k.restartLimit);
  auto chains = std::make_unique<Model>(k.restartLimit);
  records->maxOrder = chains->maxOrder = k.order;
  chains->UseChainStore(true);
  ASSERT_FALSE(records->UsesChainStore());
  auto recordsCoder = std::make_unique<test::RecordingEncoder>();
  auto chainsCoder = std::make_unique<test::RecordingEncoder>();
  int restarts = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    records->position = chains->position = static_cast<std::int64_t>(i);
    std::uint8_t a = input[i], b = input[i];
    const bool restarted = records->CodeByte(recordsCoder->coder, a);
    ASSERT_EQ(chains->CodeByte(chainsCoder->coder, b), restarted) << "byte " << i;
    restarts += restarted;
    if (i % 97 == 0 || i + 1 == input.size()) {
      ASSERT_TRUE(test::SameModelState(*records, *chains)) << "byte " << i;
    }
  }
  EXPECT_TRUE(test::SameEvents(recordsCoder->coder.log, chainsCoder->coder.log));
  EXPECT_EQ(records->ModelSizeMB(), chains->ModelSizeMB());
  if (k.restartLimit != kRestartLimit) {
    EXPECT_GT(restarts, 0);
  }
  // Every slot of the store's array is in a chunk's block or given back for
  // the next block of its size: a block moved and not given back is lost.
  const ChainStore::Slots slots = chains->chains.CountSlots();
  EXPECT_EQ(slots.held + slots.free, slots.array);
  // Most nodes at these orders never change after their fill.
  EXPECT_LT(chains->chains.RealCount(), chains->NodeCount() / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BothStores,
    ::testing::Values(StoresCase{"ProseOrder12", "prose.txt", 12, kRestartLimit},
                      StoresCase{"ProseOrder64", "prose.txt", 64, kRestartLimit},
                      StoresCase{"RecordsOrder16", "records.bin", 16, kRestartLimit},
                      StoresCase{"RepeatOrder300", "repeat.txt", 300, kRestartLimit},
                      StoresCase{"RandomOrder64", "", 64, kRestartLimit},
                      StoresCase{"ProseOrder64Restarting", "prose.txt", 64, 30000}),
    [](const ::testing::TestParamInfo<StoresCase>& c) { return c.param.name; });

}  // namespace
}  // namespace tuvik::model
