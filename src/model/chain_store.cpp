#include "model/chain_store.h"

#include <stdexcept>

namespace tuvik::model {

void ChainStore::Clear() {
  records_.Clear();
  chunks_.Clear();
  chunkChains_.Clear();
  chains_.Clear();
  count_ = 0;
  realCount_ = 0;
  lastChainFirst_ = 0;
  for (std::uint32_t& head : freeRecords_) head = NONE;
}

void ChainStore::AddChunks(std::uint32_t end, std::uint32_t chain, std::uint32_t chainFirst) {
  // Nodes are counted below the array's own limit, so `end` - 1 is an index.
  const std::uint32_t needed = ((end - 1) >> 6) + 1;
  while (chunks_.size() < needed) {
    const std::uint32_t c = chunks_.Append(1);
    chunks_[c] = Chunk{0, 0};
    chunkChains_.Append(1);
    chunkChains_[c] = ChunkChains{0, chain, chainFirst};
  }
}

std::uint32_t ChainStore::AppendRecord(const Node& record) {
  // Only the root: every other node comes with its chain.
  assert(count_ == 0);
  AddChunks(1, NONE, 0);
  const std::uint32_t block = TakeRecords(1);
  records_[block] = record;
  chunks_[0].real = 1;
  chunks_[0].base = block;
  count_ = 1;
  ++realCount_;
  return 0;
}

std::uint32_t ChainStore::StartChain(std::uint32_t levels) {
  assert(levels >= 1 && levels <= kLevels);
  const std::uint32_t first = count_;
  if (levels > kMaxRecords - first) throw std::length_error("array full");
  const std::uint32_t chain = chains_.Append(1);
  chains_[chain] = Chain{0, static_cast<std::uint16_t>(levels), 0, 0};
  // A chunk that starts at `first` follows the chain before; one that
  // starts inside this chain follows this one.
  if ((first & 63) == 0) AddChunks(first + 1, chain - 1, lastChainFirst_);
  AddChunks(first + levels, chain, first);
  chunkChains_[first >> 6].starts |= std::uint64_t{1} << (first & 63);
  count_ = first + levels;
  lastChainFirst_ = first;
  return first;
}

std::uint32_t ChainStore::ExtendChain() {
  const std::uint32_t n = count_;
  if (n == kMaxRecords) throw std::length_error("array full");
  Chain& d = chains_[chains_.size() - 1];
  // A chain is at most one node a context length, and the order at most
  // 4096.
  assert((d.levels & kLevels) < kLevels && (d.levels & kFilled) == 0);
  d.levels = static_cast<std::uint16_t>(d.levels + 1);
  AddChunks(n + 1, chains_.size() - 1, lastChainFirst_);
  count_ = n + 1;
  return n;
}

void ChainStore::FillLastChain(std::uint32_t linkedFrom, std::uint16_t total) {
  Chain& d = chains_[chains_.size() - 1];
  const std::uint32_t first = lastChainFirst_;
  const std::uint32_t levels = d.levels & kLevels;
  const std::uint32_t skip = linkedFrom - first;
  // The successors are the next chain's nodes, so nothing was appended
  // since this chain, and it was filled never before.
  assert(count_ == first + levels && skip <= levels && (d.levels & kFilled) == 0);
  // A node of the chain made real before its fill takes its share in its
  // record, as every node would in a store of records.
  bool anyReal = false;
  for (std::uint32_t c = first >> 6; c <= (count_ - 1) >> 6; ++c) anyReal |= chunks_[c].real != 0;
  if (skip > 1) {
    // No step fills a chain so; kept exact all the same, in records.
    for (std::uint32_t i = first; i != count_; ++i) Write(i);
    anyReal = true;
  } else {
    d.levels = static_cast<std::uint16_t>(d.levels | kFilled | (skip != 0 ? kSkip : 0));
    d.symbol = static_cast<std::uint8_t>(total >> 8);
    d.freq = static_cast<std::uint8_t>(total & 0xFF);
  }
  if (!anyReal) return;
  for (std::uint32_t i = first; i != count_; ++i) {
    if (!IsReal(i)) continue;
    Node& x = Write(i);
    LearnInNewNode(x, total);
    if (i - first >= skip) x.link = i + levels - skip;
  }
}

std::uint32_t ChainStore::TakeRecords(std::uint32_t n) {
  assert(n >= 1 && n <= 64);
  std::uint32_t& head = freeRecords_[n];
  const std::uint32_t block = head;
  if (block == NONE) return records_.Append(n);
  head = records_[block].suffix;
  return block;
}

void ChainStore::GiveBackRecords(std::uint32_t block, std::uint32_t n) {
  records_[block].suffix = freeRecords_[n];
  freeRecords_[n] = block;
}

template <bool kHw>
inline Node& ChainStore::MakeRealWith(std::uint32_t i) {
  const std::uint32_t ci = i >> 6;
  const std::uint32_t k = i & 63;
  const Node x = Implied<kHw>(i, k);
  const std::uint64_t real = chunks_[ci].real;
  const std::uint32_t n = PopCount64<kHw>(real);
  const std::uint32_t rank = PopCount64<kHw>(real & ((std::uint64_t{1} << k) - 1));
  // Taking a block may move the records, never the chunks.
  const std::uint32_t block = TakeRecords(n + 1);
  Chunk& c = chunks_[ci];
  Node* const to = &records_[block];
  if (n != 0) {
    const Node* const from = &records_[c.base];
    std::memcpy(to, from, rank * sizeof(Node));
    std::memcpy(to + rank + 1, from + rank, (n - rank) * sizeof(Node));
    GiveBackRecords(c.base, n);
  }
  to[rank] = x;
  c.base = block;
  c.real = real | std::uint64_t{1} << k;
  ++realCount_;
  return records_[block + rank];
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
