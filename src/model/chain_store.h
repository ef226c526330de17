// The node store of the high orders: a record only for a node the model has
// changed since its step filled it.
//
// At high orders most nodes are made by one step and filled by the next, and
// never change again. Such a node is fully described by its step's chain:
// each advance appends its new nodes at consecutive indices, node first + j
// having suffix first + j + 1 and the last one `below`; the next step gives
// every one of them the same byte inline with one frequency and escape 4,
// and node first + j the successor first + L + j - skip, where L is the
// chain's length and `skip` (0 or 1) the levels at the head that got no
// successor (the head of a chain at the maximum order). So a chain costs
// one 8-byte descriptor however long it is, and a node gets a 12-byte record
// only when something writes to it: then it is made real, its record
// initialised from the descriptor.
//
// Nodes keep the indices a store of one record per node would give them, so
// every reference, count and limit is what it would be there. An index is
// found through its chunk of 64 nodes: the chunk's entry holds a bit per
// node saying whether it has a record, the place of the chunk's block of
// those records (in index order), a bit per chain start and the chain that
// held the node before the chunk. A record's place is the count of real
// nodes before it, a virtual node's chain the chain before plus the starts
// up to it: either address comes from the entry alone, so a read costs one
// dependent load after the entry.
//
// A block has room for a few records more than it holds: a node made real
// shifts the records above it within the block while there is room, and
// moves the chunk to a larger block, given back by another chunk when there
// is one, when there is none.
#ifndef TUVIK_MODEL_CHAIN_STORE_H_
#define TUVIK_MODEL_CHAIN_STORE_H_

#include <cassert>
#include <cstdint>

#include "model/growing_array.h"
#include "model/popcnt_form.h"

namespace tuvik::model {

struct Node {
  std::uint32_t suffix;  // this context less its oldest symbol; NONE for the root
  std::uint32_t link;    // entry index of slot 0, or the inline symbol's successor
  std::uint16_t total;   // sum of freqs, or symbol << 8 | freq when deterministic
  std::uint8_t escape;   // escape count; 0 until the node first receives statistics
  std::uint8_t last;     // symbols - 1 of a multi-symbol node, else 0
};
static_assert(sizeof(Node) == 12);

inline constexpr std::uint32_t NONE = 0xFFFFFFFFu;

// A new node's share of the update: the byte inline with `inlineTotal`, and
// escape 4, since it holds none of the found node's other symbols.
inline void LearnInNewNode(Node& x, std::uint16_t inlineTotal) {
  x.escape = 4;
  x.total = inlineTotal;
}

// Set bits of a 64-bit word. Without a population-count instruction in the
// baseline (x86-64, i686) the compiler's builtin is a library call; the
// bit-parallel sum costs a dozen instructions inline. kHw: the caller is
// compiled for the instruction (and runs only where it exists).
template <bool kHw = false>
[[gnu::always_inline]] inline std::uint32_t PopCount64(std::uint64_t x) {
#if defined(__POPCNT__) || defined(__aarch64__) || defined(__s390x__)
  return static_cast<std::uint32_t>(__builtin_popcountll(x));
#else
  if constexpr (kHw) {
    // The instruction itself, not the builtin: a function the compiler keeps
    // out of line is compiled for the baseline, where the builtin would be a
    // library call. Only the population-count form runs this.
#if defined(__x86_64__)
    std::uint64_t n;
    __asm__("popcntq %1, %0" : "=r"(n) : "rm"(x));
    return static_cast<std::uint32_t>(n);
#elif defined(__i386__)
    std::uint32_t lo, hi;
    __asm__("popcntl %1, %0" : "=r"(lo) : "rm"(static_cast<std::uint32_t>(x)));
    __asm__("popcntl %1, %0" : "=r"(hi) : "rm"(static_cast<std::uint32_t>(x >> 32)));
    return lo + hi;
#else
    return static_cast<std::uint32_t>(__builtin_popcountll(x));
#endif
  }
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<std::uint32_t>((x * 0x0101010101010101ull) >> 56);
#endif
}

class ChainStore {
 public:
  // The longest chain a store can describe: a chain is at most one node a
  // context length, so the highest order must not exceed it.
  static constexpr std::uint32_t kMaxLevels = 0x3FFF;

  ChainStore() { Clear(); }

  void Clear();
  // Nodes, real or not: the count a store of one record per node would have.
  std::uint32_t size() const { return count_; }
  void JoinBudget(MemoryBudget* budget) {
    records_.JoinBudget(budget);
    chunks_.JoinBudget(budget);
    chainFirst_.JoinBudget(budget);
    chains_.JoinBudget(budget);
  }
  // What its arrays hold reserved: its share of a budget it joined.
  std::uint64_t ReservedBytes() const {
    return std::uint64_t{records_.ReservedBytes()} + chunks_.ReservedBytes() +
           chainFirst_.ReservedBytes() + chains_.ReservedBytes();
  }

  // The node's state, from its record or its chain. (kHw: see PopCount64.)
  template <bool kHw = false>
  [[gnu::always_inline]] Node Read(std::uint32_t i) const {
    const Chunk& c = chunks_[i >> 6];
    const std::uint32_t k = i & 63;
    if ((c.real >> k) & 1) return records_[c.block + RealBefore<kHw>(c.real, k)];
    return Implied<kHw>(i, k, c);
  }
  // Starts fetching what Read(i) reads after the chunk's entry.
  template <bool kHw = false>
  [[gnu::always_inline]] void Prefetch(std::uint32_t i) const {
    const Chunk& c = chunks_[i >> 6];
    const std::uint32_t k = i & 63;
    if ((c.real >> k) & 1) {
      __builtin_prefetch(&records_[c.block + RealBefore<kHw>(c.real, k)]);
    } else {
      __builtin_prefetch(&chains_[ChainOf<kHw>(c, k)]);
    }
  }
  // Starts fetching the chunk's entry, for a Prefetch(i) a little later.
  // Always in line: a function whose body is only a prefetch counts as
  // having no effect, and the compiler drops a call to it that it has not
  // inlined early (GCC 12 did, everywhere).
  [[gnu::always_inline]] void PrefetchEntry(std::uint32_t i) const {
    __builtin_prefetch(&chunks_[i >> 6]);
  }
  bool IsReal(std::uint32_t i) const { return (chunks_[i >> 6].real >> (i & 63)) & 1; }

  // The node's record, made real first when it is not. The reference holds
  // until the next node is made real or appended.
  template <bool kHw = false>
  [[gnu::always_inline]] Node& Write(std::uint32_t i) {
    const Chunk& c = chunks_[i >> 6];
    const std::uint32_t k = i & 63;
    if ((c.real >> k) & 1) [[likely]] return records_[c.block + RealBefore<kHw>(c.real, k)];
    if constexpr (kHw) {
      return MakeRealPopcnt(i);
    } else {
      return MakeReal(i);
    }
  }

  // A node with a record from the start (the root).
  std::uint32_t AppendRecord(const Node& record);
  // A new chain of `levels` nodes, each the suffix of the one before, still
  // empty; the last one's suffix is 0 until EndChain. Returns its first node.
  std::uint32_t StartChain(std::uint32_t levels) {
    assert(levels >= 1 && levels <= kMaxLevels);
    const std::uint32_t first = count_;
    if (levels > kMaxRecords - first) [[unlikely]] ThrowFull();
    const std::uint32_t chain = chains_.Append(1);
    chains_[chain] = Chain{0, static_cast<std::uint16_t>(levels), 0, 0};
    // A chunk that starts at `first` follows the chain before; one that
    // starts inside this chain follows this one.
    if ((first & 63) == 0) AddChunks(first + 1, chain - 1, lastChainFirst_);
    AddChunks(first + levels, chain, first);
    chunks_[first >> 6].starts |= std::uint64_t{1} << (first & 63);
    count_ = first + levels;
    lastChainFirst_ = first;
    return first;
  }
  // One more node at the end of the last chain, the suffix of the one before.
  std::uint32_t ExtendChain() {
    const std::uint32_t n = count_;
    if (n == kMaxRecords) [[unlikely]] ThrowFull();
    Chain& d = chains_[chains_.size() - 1];
    // A chain is at most one node a context length, which kMaxLevels holds.
    assert((d.levels & kLevels) < kLevels && (d.levels & kFilled) == 0);
    d.levels = static_cast<std::uint16_t>(d.levels + 1);
    AddChunks(n + 1, chains_.size() - 1, lastChainFirst_);
    count_ = n + 1;
    return n;
  }
  void EndChain(std::uint32_t below) { chains_[chains_.size() - 1].below = below; }
  // The suffix of the last chain's last node, without finding it: a record
  // made real keeps the suffix its chain gave it.
  std::uint32_t LastChainBelow() const {
    assert(Read(count_ - 1).suffix == chains_[chains_.size() - 1].below);
    return chains_[chains_.size() - 1].below;
  }
  // The next step's fill of the last chain: every node learns the byte inline
  // with `total`, and each from `linkedFrom` on gets its successor in the
  // chain that the next StartChain appends. The fill is the descriptor's
  // alone: between a chain's start and its fill the model writes only older
  // nodes (the walk that makes the chain writes the levels it finds by older
  // nodes' suffixes; the next step codes only in nodes with statistics, and
  // its update fills the chain here, writing the nodes passed below it, the
  // found node's suffix and the walk's levels from `below`, all older).
  void FillLastChain(std::uint32_t linkedFrom, std::uint16_t total) {
    Chain& d = chains_[chains_.size() - 1];
    const std::uint32_t skip = linkedFrom - lastChainFirst_;
    // The successors are the next chain's nodes, so nothing was appended
    // since this chain, and it was filled never before. Only the head can go
    // without a successor, when the order was at its maximum.
    assert(count_ == lastChainFirst_ + (d.levels & kLevels) && skip <= 1 &&
           skip <= (d.levels & kLevels) && (d.levels & kFilled) == 0);
    assert(NoneReal(lastChainFirst_, count_));
    d.levels = static_cast<std::uint16_t>(d.levels | kFilled | (skip != 0 ? kSkip : 0));
    d.symbol = static_cast<std::uint8_t>(total >> 8);
    d.freq = static_cast<std::uint8_t>(total & 0xFF);
  }

  // Nodes with records: for the tests.
  std::uint32_t RealCount() const { return realCount_; }
  // Record slots of the blocks: those of the chunks' blocks and those given
  // back, which together are every slot of the array (for the tests).
  struct Slots {
    std::uint64_t held = 0;
    std::uint64_t free = 0;
    std::uint64_t array = 0;
  };
  Slots CountSlots() const;

 private:
  // What every access reads first: per chunk of 64 nodes, 24 bytes.
  struct Chunk {
    std::uint64_t real;         // bit k: node 64c + k has a record
    std::uint64_t starts;       // bit k: a chain starts at node 64c + k
    std::uint32_t block;        // the slot of its block's first record
    std::uint32_t chainBefore;  // the chain holding node 64c - 1 (NONE for c = 0)
  };
  static_assert(sizeof(Chunk) == 24);
  // A block's capacity: records rounded up to whole steps of kRoom, so that
  // a node made real moves the chunk once in kRoom times.
  static constexpr std::uint32_t kRoom = 2;
  static_assert((kRoom & (kRoom - 1)) == 0 && 64 % kRoom == 0);
  static std::uint32_t Capacity(std::uint32_t records) {
    return (records + kRoom - 1) & ~(kRoom - 1);
  }
  // The real nodes of a chunk below node k: the place of k's record.
  template <bool kHw>
  static std::uint32_t RealBefore(std::uint64_t real, std::uint32_t k) {
    return PopCount64<kHw>(real & ((std::uint64_t{1} << k) - 1));
  }
  // The chain holding node 64c + k when it is virtual.
  template <bool kHw>
  static std::uint32_t ChainOf(const Chunk& c, std::uint32_t k) {
    return c.chainBefore + PopCount64<kHw>(c.starts & (~std::uint64_t{0} >> (63 - k)));
  }

  struct Chain {
    std::uint32_t below;    // the last node's suffix
    std::uint16_t levels;   // kLevels: the chain's length; kFilled, kSkip: flags
    std::uint8_t symbol;    // the byte the fill gave every node
    std::uint8_t freq;      // and its frequency
  };
  static_assert(sizeof(Chain) == 8);
  static constexpr std::uint16_t kLevels = kMaxLevels;
  static constexpr std::uint16_t kFilled = 0x8000;
  static constexpr std::uint16_t kSkip = 0x4000;  // the head got no successor
  static_assert((kLevels & (kFilled | kSkip)) == 0);

  template <bool kHw>
  [[gnu::always_inline]] Node Implied(std::uint32_t i, std::uint32_t k, const Chunk& c) const {
    const std::uint64_t upTo = c.starts & (~std::uint64_t{0} >> (63 - k));
    const std::uint32_t chain = c.chainBefore + PopCount64<kHw>(upTo);
    // The chain's first node: the highest start up to k, or, with none in
    // the chunk, the first node of the chain before it (rarely needed, and
    // its address the chunk's number alone).
    const std::uint32_t first =
        upTo != 0 ? (i & ~63u) + 63 - static_cast<std::uint32_t>(__builtin_clzll(upTo))
                  : chainFirst_[i >> 6];
    // The descriptor read whole, and every field chosen by selects: whether
    // a node is its chain's last, and whether the chain is filled, are as
    // good as random from one read to the next.
    const Chain d = chains_[chain];
    const std::uint32_t levels = d.levels & kLevels;
    const std::uint32_t j = i - first;
    assert(j < levels);
    const bool filled = (d.levels & kFilled) != 0;
    const std::uint32_t skip = (d.levels & kSkip) != 0;
    Node x;
    x.suffix = j + 1 < levels ? i + 1 : d.below;
    x.link = filled && j >= skip ? i + levels - skip : NONE;
    x.total = filled ? static_cast<std::uint16_t>(d.symbol << 8 | d.freq) : std::uint16_t{0};
    x.escape = filled ? std::uint8_t{4} : std::uint8_t{0};
    x.last = 0;
    return x;
  }
  // Whether nodes first .. end - 1 are all virtual (for the assertions).
  bool NoneReal(std::uint32_t first, std::uint32_t end) const;

  [[noreturn, gnu::noinline, gnu::cold]] static void ThrowFull();
  template <bool kHw>
  [[gnu::always_inline]] Node& MakeRealWith(std::uint32_t i);
  [[gnu::noinline]] Node& MakeReal(std::uint32_t i);
  [[gnu::noinline]] Node& MakeRealPopcnt(std::uint32_t i);
  // Room for the nodes up to `end`: the chunks that hold them, most often
  // there already.
  void AddChunks(std::uint32_t end, std::uint32_t chain, std::uint32_t chainFirst) {
    // Nodes are counted below the array's own limit, so `end` - 1 is an index.
    if (((end - 1) >> 6) >= chunks_.size()) AddChunksFor(end, chain, chainFirst);
  }
  [[gnu::noinline]] void AddChunksFor(std::uint32_t end, std::uint32_t chain,
                                      std::uint32_t chainFirst);
  // Blocks of `slots` record slots (kRoom .. 64, whole steps of kRoom).
  std::uint32_t TakeBlock(std::uint32_t slots);
  void GiveBackBlock(std::uint32_t block, std::uint32_t slots);

  // The chunks' blocks of records.
  GrowingArray<Node> records_;
  GrowingArray<Chunk> chunks_;
  // Per chunk, the first node of the chain that holds the node before it.
  GrowingArray<std::uint32_t> chainFirst_;
  GrowingArray<Chain> chains_;
  std::uint32_t count_ = 0;
  std::uint32_t realCount_ = 0;
  std::uint32_t lastChainFirst_ = 0;
  // Per capacity in steps of kRoom, the first block given back, each holding
  // the next in its first record's suffix; NONE ends the list.
  std::uint32_t freeBlocks_[64 / kRoom + 1];
};

}  // namespace tuvik::model

#endif  // TUVIK_MODEL_CHAIN_STORE_H_
