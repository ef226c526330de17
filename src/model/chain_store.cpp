#include "model/chain_store.h"

#include <stdexcept>

namespace tuvik::model {

void ChainStore::Clear() {
  records_.Clear();
  chunks_.Clear();
  chains_.Clear();
  count_ = 0;
  realCount_ = 0;
  lastChainFirst_ = 0;
  lastChainHasRecord_ = false;
  for (std::uint32_t& head : freeBlocks_) head = NONE;
}

void ChainStore::AddChunksFor(std::uint32_t end, std::uint32_t chain,
                              std::uint32_t chainFirst) {
  const std::uint32_t needed = ((end - 1) >> 6) + 1;
  while (chunks_.size() < needed) {
    // Taking the block first: a chunk is counted only with its block.
    const std::uint32_t block = TakeBlock(kHeaderSlots);
    SetHeader(&records_[block], Header{0, 0, chain, chainFirst});
    chunks_[chunks_.Append(1)] = block;
  }
}

std::uint32_t ChainStore::AppendRecord(const Node& record) {
  // Only the root: every other node comes with its chain.
  assert(count_ == 0);
  AddChunks(1, NONE, 0);
  const std::uint32_t block = TakeBlock(kHeaderSlots + 1);
  Header h = HeaderOf(&records_[chunks_[0]]);
  GiveBackBlock(chunks_[0], kHeaderSlots);
  h.real = 1;
  SetHeader(&records_[block], h);
  records_[block + kHeaderSlots] = record;
  chunks_[0] = block;
  count_ = 1;
  ++realCount_;
  return 0;
}

std::uint32_t ChainStore::StartChain(std::uint32_t levels) {
  assert(levels >= 1 && levels <= kLevels);
  const std::uint32_t first = count_;
  if (levels > kMaxRecords - first) [[unlikely]] ThrowFull();
  const std::uint32_t chain = chains_.Append(1);
  chains_[chain] = Chain{0, static_cast<std::uint16_t>(levels), 0, 0};
  // A chunk that starts at `first` follows the chain before; one that
  // starts inside this chain follows this one.
  if ((first & 63) == 0) AddChunks(first + 1, chain - 1, lastChainFirst_);
  AddChunks(first + levels, chain, first);
  Node* const block = &records_[chunks_[first >> 6]];
  Header h = HeaderOf(block);
  h.starts |= std::uint64_t{1} << (first & 63);
  SetHeader(block, h);
  count_ = first + levels;
  lastChainFirst_ = first;
  lastChainHasRecord_ = false;
  return first;
}

void ChainStore::ThrowFull() { throw std::length_error("array full"); }

void ChainStore::FillLastChain(std::uint32_t linkedFrom, std::uint16_t total) {
  Chain& d = chains_[chains_.size() - 1];
  const std::uint32_t first = lastChainFirst_;
  const std::uint32_t levels = d.levels & kLevels;
  const std::uint32_t skip = linkedFrom - first;
  // The successors are the next chain's nodes, so nothing was appended
  // since this chain, and it was filled never before. Only the head can go
  // without a successor, when the order was at its maximum.
  assert(count_ == first + levels && skip <= 1 && skip <= levels &&
         (d.levels & kFilled) == 0);
  d.levels = static_cast<std::uint16_t>(d.levels | kFilled | (skip != 0 ? kSkip : 0));
  d.symbol = static_cast<std::uint8_t>(total >> 8);
  d.freq = static_cast<std::uint8_t>(total & 0xFF);
  // A node of the chain made real before its fill takes its share in its
  // record, as every node would in a store of records.
  if (!lastChainHasRecord_) return;
  for (std::uint32_t i = first; i != count_; ++i) {
    if (!IsReal(i)) continue;
    Node& x = Write(i);
    LearnInNewNode(x, total);
    if (i - first >= skip) x.link = i + levels - skip;
  }
}

std::uint32_t ChainStore::TakeBlock(std::uint32_t slots) {
  assert(slots >= kHeaderSlots && slots <= kHeaderSlots + 64);
  std::uint32_t& head = freeBlocks_[slots];
  const std::uint32_t block = head;
  if (block == NONE) return records_.Append(slots);
  head = records_[block].suffix;
  return block;
}

void ChainStore::GiveBackBlock(std::uint32_t block, std::uint32_t slots) {
  records_[block].suffix = freeBlocks_[slots];
  freeBlocks_[slots] = block;
}

template <bool kHw>
inline Node& ChainStore::MakeRealWith(std::uint32_t i) {
  const std::uint32_t ci = i >> 6;
  const std::uint32_t k = i & 63;
  const std::uint32_t old = chunks_[ci];
  const Node x = Implied<kHw>(i, k, &records_[old]);
  Header h = HeaderOf(&records_[old]);
  const std::uint32_t n = PopCount64<kHw>(h.real);
  const std::uint32_t rank = RealBefore<kHw>(h.real, k);
  // Taking a block may move the records, never the chunks.
  const std::uint32_t block = TakeBlock(kHeaderSlots + n + 1);
  Node* const to = &records_[block] + kHeaderSlots;
  const Node* const from = &records_[old] + kHeaderSlots;
  // Blocks are short: a loop of record copies beats two library calls.
  for (std::uint32_t r = 0; r < rank; ++r) to[r] = from[r];
  for (std::uint32_t r = rank; r < n; ++r) to[r + 1] = from[r];
  to[rank] = x;
  h.real |= std::uint64_t{1} << k;
  SetHeader(&records_[block], h);
  GiveBackBlock(old, kHeaderSlots + n);
  chunks_[ci] = block;
  ++realCount_;
  lastChainHasRecord_ |= i >= lastChainFirst_;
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
