#include "model/chain_store.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace tuvik::model {

namespace {

// Record moves of the blocks, whose lengths are as good as random: 16 bytes
// a step through a register rather than a record at a time, so that a block
// of n records takes 3n/4 steps, and no library call.
constexpr std::size_t kStep = 16;
static_assert(sizeof(Node) < kStep && 2 * sizeof(Node) >= kStep);

struct Step {
  unsigned char bytes[kStep];
};
[[gnu::always_inline]] inline Step LoadStep(const unsigned char* p) {
  Step v;
  std::memcpy(&v, p, kStep);
  return v;
}
[[gnu::always_inline]] inline void StoreStep(unsigned char* p, const Step& v) {
  std::memcpy(p, &v, kStep);
}

// to[0..count) = from[0..count), the two ranges apart. The last step ends at
// the last byte, overlapping the one before, so nothing outside is written.
inline void CopyRecords(Node* to, const Node* from, std::uint32_t count) {
  const std::size_t bytes = std::size_t{count} * sizeof(Node);
  if (bytes < kStep) {
    if (count != 0) to[0] = from[0];
    return;
  }
  unsigned char* const d = reinterpret_cast<unsigned char*>(to);
  const unsigned char* const s = reinterpret_cast<const unsigned char*>(from);
  for (std::size_t i = 0; i + kStep < bytes; i += kStep) StoreStep(d + i, LoadStep(s + i));
  StoreStep(d + bytes - kStep, LoadStep(s + bytes - kStep));
}

// block[1..count] = block[0..count) as it was: from the top down, each step
// stored after its own load and above every byte still to be read; the
// lowest step, which may overlap the one above it, is read before any store.
inline void ShiftRecordsUp(Node* block, std::uint32_t count) {
  const std::size_t bytes = std::size_t{count} * sizeof(Node);
  if (bytes < kStep) {
    if (count != 0) block[1] = block[0];
    return;
  }
  const unsigned char* const s = reinterpret_cast<const unsigned char*>(block);
  unsigned char* const d = reinterpret_cast<unsigned char*>(block + 1);
  const Step lowest = LoadStep(s);
  for (std::size_t i = bytes - kStep; i > 0; i = i > kStep ? i - kStep : 0) {
    StoreStep(d + i, LoadStep(s + i));
  }
  StoreStep(d, lowest);
}

}  // namespace

void ChainStore::Clear() {
  records_.Clear();
  chunks_.Clear();
  chainFirst_.Clear();
  chains_.Clear();
  count_ = 0;
  realCount_ = 0;
  lastChainFirst_ = 0;
  // The lists hold slots of the array just cleared, so they must be emptied with it.
  for (std::uint32_t& head : freeBlocks_) head = NONE;
}

void ChainStore::AddChunksFor(std::uint32_t end, std::uint32_t chain,
                              std::uint32_t chainFirst) {
  const std::uint32_t needed = ((end - 1) >> 6) + 1;
  while (chunks_.size() < needed) {
    // The first-node array first: a chunk is counted only with its node.
    chainFirst_[chainFirst_.Append(1)] = chainFirst;
    chunks_[chunks_.Append(1)] = Chunk{0, 0, NONE, chain};
  }
}

std::uint32_t ChainStore::AppendRecord(const Node& record) {
  // Only the root: every other node comes with its chain.
  assert(count_ == 0);
  // With NONE as the chain before, the count wraps: one start bit up to a node gives NONE + 1 = 0,
  // the first chain.
  AddChunks(1, NONE, 0);
  const std::uint32_t block = TakeBlock(Capacity(1));
  records_[block] = record;
  chunks_[0].real = 1;
  chunks_[0].block = block;
  count_ = 1;
  ++realCount_;
  return 0;
}

void ChainStore::ThrowFull() { throw std::length_error("array full"); }

bool ChainStore::NoneReal(std::uint32_t first, std::uint32_t end) const {
  for (std::uint32_t i = first; i < end; i = (i | 63) + 1) {
    const std::uint32_t last = std::min<std::uint32_t>(end - 1, i | 63);
    // The two masks keep bits i to `last` of the chunk: for nodes 70 to 129, bits 6 to 63 of chunk
    // 1, then bits 0 and 1 of chunk 2.
    const std::uint64_t upTo = ~std::uint64_t{0} >> (63 - (last & 63));
    const std::uint64_t from = ~std::uint64_t{0} << (i & 63);
    if ((chunks_[i >> 6].real & upTo & from) != 0) return false;
  }
  return true;
}

ChainStore::Slots ChainStore::CountSlots() const {
  Slots s;
  for (std::uint32_t c = 0; c < chunks_.size(); ++c) {
    s.held += Capacity(PopCount64(chunks_[c].real));
  }
  for (std::uint32_t size = 1; size < std::size(freeBlocks_); ++size) {
    for (std::uint32_t b = freeBlocks_[size]; b != NONE; b = records_[b].suffix) {
      s.free += size * kRoom;
    }
  }
  s.array = records_.size();
  return s;
}

std::uint32_t ChainStore::TakeBlock(std::uint32_t slots) {
  assert(slots >= kRoom && slots <= 64 && slots % kRoom == 0);
  std::uint32_t& head = freeBlocks_[slots / kRoom];
  const std::uint32_t block = head;
  if (block == NONE) return records_.Append(slots);
  head = records_[block].suffix;
  return block;
}

void ChainStore::GiveBackBlock(std::uint32_t block, std::uint32_t slots) {
  records_[block].suffix = freeBlocks_[slots / kRoom];
  freeBlocks_[slots / kRoom] = block;
}

template <bool kHw>
inline Node& ChainStore::MakeRealWith(std::uint32_t i) {
  const std::uint32_t k = i & 63;
  // Taking a block may move the records, never the chunks.
  Chunk& c = chunks_[i >> 6];
  const Node x = Implied<kHw>(i, k, c);
  const std::uint32_t n = PopCount64<kHw>(c.real);
  const std::uint32_t rank = RealBefore<kHw>(c.real, k);
  c.real |= std::uint64_t{1} << k;
  ++realCount_;
  if (n != Capacity(n)) {
    // Room in the block: the records above move up one.
    Node* const block = &records_[c.block];
    ShiftRecordsUp(block + rank, n - rank);
    block[rank] = x;
    return block[rank];
  }
  const std::uint32_t block = TakeBlock(n + kRoom);
  Node* const to = &records_[block];
  if (n != 0) {
    const Node* const from = &records_[c.block];
    CopyRecords(to, from, rank);
    CopyRecords(to + rank + 1, from + rank, n - rank);
    GiveBackBlock(c.block, n);
  }
  to[rank] = x;
  c.block = block;
  return to[rank];
}

Node& ChainStore::MakeReal(std::uint32_t i) { return MakeRealWith<false>(i); }

#if TUVIK_POPCNT_FORM
TUVIK_TARGET_POPCNT Node& ChainStore::MakeRealPopcnt(std::uint32_t i) {
  return MakeRealWith<true>(i);
}
#else
Node& ChainStore::MakeRealPopcnt(std::uint32_t i) { return MakeRealWith<false>(i); }
#endif

}  // namespace tuvik::model
