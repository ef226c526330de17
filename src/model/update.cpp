// The model's step after every byte, its rarer part: the nodes passed. The
// rest of the step is in update.h.
//
// The nodes passed on the way from `current` to the found node learn the byte
// with an initial frequency derived from its standing in the found node, and
// their escape counts grow while they hold few symbols compared with it. The
// found node's suffix raises the byte a little. Then `current` moves to the
// successor context. Encoder and decoder run this with the same arguments on
// the same state, so every width and rounding here is part of the format.
#include <algorithm>
#include <cassert>

#include "common/errors.h"
#include "model/successor_walk.h"
#include "model/update.h"

namespace tuvik::model {

inline void Model::AddSymbol(Node& x, std::uint8_t symbol, std::uint8_t freq, bool wasUnused) {
  if (IsEmpty(x)) {
    x.total = static_cast<std::uint16_t>(symbol << 8 | freq);
  } else if (x.last != 0) {
    int slot = FindInBlock(&entries[x.link], x.last, symbol);
    if (slot == kAbsent) {
      x.total = static_cast<std::uint16_t>(x.total + freq);
      InsertFront(x, symbol, freq);
    } else {
      // On every stream an encoder wrote this entry is a placeholder (freq
      // 0). Damaged data can lead here with a counted entry; subtracting its
      // old freq keeps `total` the block's sum all the same.
      SymbolEntry& e = Slot(x, static_cast<std::uint32_t>(slot));
      x.total = static_cast<std::uint16_t>(x.total + freq - e.freq);
      e.freq = freq;
      if (slot != 0) MoveSlotToFront(&entries[x.link], static_cast<std::uint32_t>(slot));
    }
  } else if ((x.total >> 8) != symbol) {
    ExpandDeterministic(x, symbol, freq, static_cast<std::uint8_t>(x.total & 0xFF));
  } else if (wasUnused) {
    x.total = static_cast<std::uint16_t>(symbol << 8 | freq);
  } else {
    common::ThrowInternal(common::kDuplicateSymbol);
  }
}

namespace {

// The byte's initial frequency in a node passed, of weight `w`: the found
// node's frequency e of the byte when that node's total d is 0 (it is NONE
// or deterministic), else e scaled against the weight g of its other
// symbols. 8..255 when d is 0, 2..129 otherwise.
inline std::uint32_t InitialFrequency(std::uint32_t e, std::uint32_t d, std::uint32_t g,
                                      std::uint32_t w) {
  return d == 0 ? e : (e * w + g / 2) / (g + 2 * w) + 2;
}

// The weight of a node without statistics.
constexpr std::uint32_t kUnusedWeight = 16;

}  // namespace

// Steps 1 and 2: every node from `current` down to (not including) the
// found node learns the byte. n, e, d, g: the found node's symbol count, the
// byte's frequency there, its total and the weight of its other symbols.
template <StoreForm kChains>
inline std::uint16_t Model::AddToPassedNodes(std::uint8_t symbol, std::uint32_t found,
                                             const Node& f, std::uint32_t fresh,
                                             std::uint32_t filled) {
  std::uint32_t n = 256, e = 8, d = 0, g = 0;
  if (found != NONE) {
    if (f.last == 0) {
      n = 1;
      e = f.total & 0xFF;
    } else {
      n = f.last + 1u;
      // Coding moved the byte's entry to the front of the block.
      e = Slot(f, 0).freq;
      d = f.total;
      g = d > e ? d - e - 1 : 0;
    }
  }
  // A node without statistics has weight 16 and comes out with escape 4
  // (it holds none of the found node's symbols): one frequency for all of
  // them. At high orders most passed nodes are such, made for the previous
  // byte.
  const std::uint32_t unusedFreq = InitialFrequency(e, d, g, kUnusedWeight);
  // The add step appends entries, never nodes, so the node array stays where
  // it is; a local pointer to it is not reloaded after every byte store.
  Node* const records = InChains(kChains) ? nullptr : nodes.data();
  const std::uint16_t inlineTotal = static_cast<std::uint16_t>(symbol << 8 | unusedFreq);
  std::uint32_t x = current;
  if (fresh != 0) {
    // New nodes, without statistics and empty: the byte inline with the one
    // frequency, as below, in a loop over consecutive records; the first
    // `filled` here, the rest in the advance's loop over them.
    assert(x + fresh <= NodeCount<kChains>() && filled <= fresh);
    if constexpr (!InChains(kChains)) {
      for (std::uint32_t i = x; i != x + fresh; ++i) {
        assert(records[i].escape == 0 && IsEmpty(records[i]));
        assert(i + 1 == x + fresh || records[i].suffix == i + 1);
      }
      for (std::uint32_t i = x; i != x + filled; ++i) LearnInNewNode(records[i], inlineTotal);
      x = records[x + fresh - 1].suffix;
    } else {
      // The last chain, still unfilled (its fill asserts that: checking each
      // node here would make a step at the highest orders cost as many reads
      // as the chain has nodes, which the store exists to avoid). It learns
      // the byte in its descriptor, here only when every node of it is
      // filled here, none getting a successor.
      assert(x + fresh == NodeCount<kChains>());
      if (filled == fresh) chains.FillLastChain(x + fresh, inlineTotal);
      x = chains.LastChainBelow();
    }
    if (x == found) return inlineTotal;
  }
  for (;;) {
    Node& node = InChains(kChains) ? NodeRef<kChains>(x) : records[x];
    const std::uint32_t next = node.suffix;
    const std::uint32_t t = node.escape;
    std::uint32_t u = unusedFreq;
    if (t == 0) {
      node.escape = 4;
    } else {
      const std::uint32_t v = node.last + 1u;
      const std::uint32_t w = node.last != 0 ? std::max<std::uint32_t>(node.total, 64)
                                             : std::max<std::uint32_t>(node.total & 0xFF, 32);
      u = InitialFrequency(e, d, g, w);
      // 4 when the node holds under a quarter of the found node's symbols,
      // 2 under a half, else 0.
      const std::uint32_t increment = 2 * (2 * v < n) + 2 * (4 * v < n);
      node.escape = static_cast<std::uint8_t>(std::min<std::uint32_t>(t + increment, 255));
    }
    if (t == 0 && IsEmpty(node)) {
      node.total = static_cast<std::uint16_t>(symbol << 8 | u);
    } else {
      AddSymbol(node, symbol, static_cast<std::uint8_t>(u), t == 0);
    }
    if (next == found) break;
    x = next;
  }
  return inlineTotal;
}

template <StoreForm kChains>
[[gnu::always_inline]] inline std::uint32_t Model::PassAndAdvanceWith(
    std::uint8_t symbol, std::uint32_t found, std::uint32_t from, std::uint32_t next,
    const Visited& visited) {
  // The last advance's new nodes, when coding started at them (as it does
  // unless a test placed `current` elsewhere); a node that codes a byte
  // always has statistics, so they are passed and learn it here.
  const std::uint32_t fresh = current == freshHead ? freshCount : 0;
  freshCount = 0;
  // Without a successor stored at the front of `from` the advance walks, and
  // the walk most often ends at the found node's successor by the byte,
  // which the next byte's coding then tries first after the new nodes it
  // passes: fetch it while the nodes passed learn the byte.
  const bool walks = next == NONE && found != NONE;
  // The found node as its coding left it, read once for both uses below.
  Node f{};
  if (found != NONE) f = NodeAt<kChains>(found);
  const std::uint32_t s = walks ? FrontSuccessorOf(f, symbol) : NONE;
  // In a ChainStore its chunk's entry first, the line it names below: a
  // prefetch that needs the entry at once would wait for it.
  if constexpr (InChains(kChains)) {
    if (s != NONE) chains.PrefetchEntry(s);
  } else {
    if (s != NONE) Prefetch<kChains>(s);
  }
  // The advance starts at `current` or at its suffix, and walks the new
  // nodes from there: they learn the byte in its loop over them, which
  // gives them their successors, and the update fills only those before.
  // (A suffix older than `current` makes the difference wrap far past
  // `fresh`.) Until then they hold nothing and link no successor, which the
  // steps between never read but as a missing successor.
  const std::uint32_t freshLevels = from - current < fresh ? current + fresh - from : 0;
  const std::uint16_t inlineTotal =
      AddToPassedNodes<kChains>(symbol, found, f, fresh, fresh - freshLevels);
  if constexpr (InChains(kChains)) {
    if (s != NONE) Prefetch<kChains>(s);
  }
  return RaiseAndAdvance<kChains, true>(symbol, found, visited, from, next, freshLevels,
                                        inlineTotal, walks);
}

template <StoreForm kChains>
std::uint32_t Model::PassAndAdvance(std::uint8_t symbol, std::uint32_t found,
                                    std::uint32_t from, std::uint32_t next,
                                    const Visited& visited) {
  return PassAndAdvanceWith<kChains>(symbol, found, from, next, visited);
}

template std::uint32_t Model::PassAndAdvance<kRecordStore>(std::uint8_t, std::uint32_t,
                                                           std::uint32_t, std::uint32_t,
                                                           const Visited&);
template std::uint32_t Model::PassAndAdvance<kChainStore>(std::uint8_t, std::uint32_t,
                                                          std::uint32_t, std::uint32_t,
                                                          const Visited&);

#if TUVIK_POPCNT_FORM
TUVIK_TARGET_POPCNT std::uint32_t Model::PassAndAdvancePopcnt(std::uint8_t symbol,
                                                              std::uint32_t found,
                                                              std::uint32_t from,
                                                              std::uint32_t next,
                                                              const Visited& visited) {
  return PassAndAdvanceWith<kChainStorePopcnt>(symbol, found, from, next, visited);
}
#endif

}  // namespace tuvik::model
