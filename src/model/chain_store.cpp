/*
 * Turns virtual nodes into records and manages the slots those records live in. A write to a node
 * without a record works out its state from its chain, then fits it into the chunk's block in
 * index order, in place or in a block one step larger. Outgrown blocks go on a list for their size
 * and are taken from there before the array grows. The root has to be appended before the first
 * chain.
 */
#include "model/chain_store.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace tuvik::model {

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
  // Three records leave one slot of four free; two fill their block, and none means there is no
  // block yet.
  if (n != Capacity(n)) {
    // Room in the block: the records above move up one.
    Node* const block = &records_[c.block];
    for (std::uint32_t r = n; r > rank; --r) block[r] = block[r - 1];
    block[rank] = x;
    return block[rank];
  }
  // Here n is even and, as node k had no record, below 64, so the new size is at most 64.
  const std::uint32_t block = TakeBlock(n + kRoom);
  Node* const to = &records_[block];
  if (n != 0) {
    const Node* const from = &records_[c.block];
    // Blocks are short: a loop of record copies beats two library calls.
    for (std::uint32_t r = 0; r < rank; ++r) to[r] = from[r];
    for (std::uint32_t r = rank; r < n; ++r) to[r + 1] = from[r];
    // Only after the copies, since this overwrites the suffix in the old block's first record.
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
