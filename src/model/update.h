// The model's step after every byte: statistics update and context advance.
//
// Inline, so that the common case (the byte coded in `current`, its
// successor stored at the front) runs within the coding loop; the nodes
// passed, successor creation and the restart are out of line.
// Encoder and decoder run this with the same arguments on the same state,
// so every width and rounding here is part of the format.
#ifndef TUVIK_MODEL_UPDATE_H_
#define TUVIK_MODEL_UPDATE_H_

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>

#include "model/model_store.h"

namespace tuvik::model {

// Step 3: the found node's suffix raises the byte, by 4 while the run of
// first-node hits is short, else by 2. `fetchSuccessor`: when the advance
// walks after nodes were passed, the byte's successor here is most often
// the suffix of the node the next byte is coded in first, which that coding
// reads at once.
template <StoreForm kChains>
[[gnu::always_inline]] inline void Model::RaiseInSuffix(std::uint8_t symbol, std::uint32_t found,
                                                        const Visited& visited,
                                                        bool fetchSuccessor, bool atFront) {
  // The found node's suffix and its state, as the coding loop read them
  // where finding a node costs more than reading it.
  const std::uint32_t s = InChains(kChains) ? visited.foundSuffix : nodes[found].suffix;
  if (s == NONE) return;
  const Node& sv = InChains(kChains) ? visited.foundSuffixState : nodes[s];
#ifndef NDEBUG
  const Node now = NodeAt<kChains>(s);
  assert(s == NodeAt<kChains>(found).suffix && std::memcmp(&sv, &now, sizeof sv) == 0);
#endif
  if (sv.escape == 0 || IsEmpty(sv)) return;
  const std::uint32_t k = run < 4 ? 4 : 2;
  if (sv.last != 0) {
    Node& sn = NodeRef<kChains>(s);
    SymbolEntry* const block = &entries[sn.link];
    // The byte is most often near the front, where the coding of other
    // contexts left it: the second slot is worth a look before the search.
    // `atFront`: the caller found it in the first.
    std::uint32_t slot = atFront ? 0 : 1;
    assert(!atFront || block[0].symbol == symbol);
    if (!atFront && block[1].symbol != symbol) {
      const int found_slot = FindInBlock(block, sn.last, symbol);
      if (found_slot == kAbsent) return;
      slot = static_cast<std::uint32_t>(found_slot);
    }
    if (block[slot].freq > 255 - k) HalveBlock(sn);
    sn.total = static_cast<std::uint16_t>(sn.total + k);
    block[slot].freq = static_cast<std::uint8_t>(block[slot].freq + k);
    if (fetchSuccessor && block[slot].successor != NONE) {
      Prefetch<kChains>(block[slot].successor);
    }
    if (slot != 0) MoveSlotToFront(block, slot);
  } else if ((sv.total >> 8) == symbol) {
    const std::uint32_t freq = std::min<std::uint32_t>((sv.total & 0xFF) + k, 255);
    NodeRef<kChains>(s).total = static_cast<std::uint16_t>(symbol << 8 | freq);
    if (fetchSuccessor && sv.link != NONE) Prefetch<kChains>(sv.link);
  }
}

// Step 3 where the found node's suffix `s` (multi-symbol, with statistics)
// holds the byte in one of its first two slots, as it does for nearly half
// the bytes at order 2: the byte raised and at the front, its successor
// returned (NONE when it has none yet). Else nothing changes and the result
// is kNotInFirstTwo. Which of the two slots holds it is as good as random:
// one branch tests both, and the two entries are written back swapped or as
// they were by selects, where a test of the front slot and then of the
// second took two branches that missed about as often each.
template <StoreForm kChains>
[[gnu::always_inline]] inline std::uint32_t Model::RaiseInFirstTwo(std::uint8_t symbol,
                                                                   std::uint32_t s) {
  Node& sn = NodeRef<kChains>(s);
  assert(sn.last != 0 && sn.escape != 0);
  SymbolEntry* const block = &entries[sn.link];
  const std::uint32_t k = run < 4 ? 4 : 2;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The two entries (12 bytes) as two 48-bit words: the selects and the
  // write-back then take a few register operations, where copies of the
  // packed records went through the stack field by field, and the successor,
  // the next byte's first node, reached its fetch only after a round trip
  // through memory.
  static_assert(sizeof(SymbolEntry) == 6 && offsetof(SymbolEntry, symbol) == 4 &&
                offsetof(SymbolEntry, freq) == 5);
  unsigned char* const bytes = reinterpret_cast<unsigned char*>(block);
  constexpr std::uint64_t kEntryBits = 0xFFFFFFFFFFFFull;
  const auto load = [bytes](std::uint64_t& first, std::uint64_t& second) {
    std::uint64_t low;
    std::uint32_t high;
    std::memcpy(&low, bytes, sizeof low);
    std::memcpy(&high, bytes + sizeof low, sizeof high);
    first = low & kEntryBits;
    second = low >> 48 | std::uint64_t{high} << 16;
  };
  std::uint64_t first, second;
  load(first, second);
  const bool atFront = static_cast<std::uint8_t>(first >> 32) == symbol;
  if (!(atFront | (static_cast<std::uint8_t>(second >> 32) == symbol))) return kNotInFirstTwo;
  std::uint64_t raised = atFront ? first : second;
  std::uint64_t other = atFront ? second : first;
  const std::uint32_t next = static_cast<std::uint32_t>(raised);
  if (next != NONE) Prefetch<kChains>(next);
  if ((raised >> 40) > 255 - k) [[unlikely]] {
    HalveBlock(sn);
    load(first, second);
    raised = atFront ? first : second;
    other = atFront ? second : first;
  }
  sn.total = static_cast<std::uint16_t>(sn.total + k);
  raised += std::uint64_t{k} << 40;  // the freq byte, below 256 after the test
  const std::uint64_t low = raised | other << 48;
  const std::uint32_t high = static_cast<std::uint32_t>(other >> 16);
  std::memcpy(bytes, &low, sizeof low);
  std::memcpy(bytes + sizeof low, &high, sizeof high);
  return next;
#else
  SymbolEntry first = block[0];
  SymbolEntry second = block[1];
  const bool atFront = first.symbol == symbol;
  if (!(atFront | (second.symbol == symbol))) return kNotInFirstTwo;
  SymbolEntry raised = atFront ? first : second;
  SymbolEntry other = atFront ? second : first;
  const std::uint32_t next = raised.successor;
  if (next != NONE) Prefetch<kChains>(next);
  if (raised.freq > 255 - k) [[unlikely]] {
    HalveBlock(sn);
    raised.freq = block[atFront ? 0 : 1].freq;
    other.freq = block[atFront ? 1 : 0].freq;
  }
  sn.total = static_cast<std::uint16_t>(sn.total + k);
  raised.freq = static_cast<std::uint8_t>(raised.freq + k);
  block[0] = raised;
  block[1] = other;
  return next;
#endif
}

// The successor of `from` by `symbol` when the node holds it at the front
// (or inline) with a successor, else NONE.
inline std::uint32_t Model::FrontSuccessorOf(const Node& a, std::uint8_t symbol) const {
  if (a.last != 0) {
    const SymbolEntry& front = entries[a.link];
    return front.symbol == symbol ? front.successor : NONE;
  }
  // An empty node has link NONE.
  return (a.total >> 8) == symbol ? a.link : NONE;
}

// Step 3, then step 4, the advance: the stored successor without the
// general walk when the node holds the byte at its front, as it may now do
// after the steps before moved it there. `next` is the successor found at
// the front before the update, or NONE. kWalkInline takes the walk inline,
// for the path that needs it on nearly every byte at high orders.
template <StoreForm kChains, bool kWalkInline>
[[gnu::always_inline]] inline std::uint32_t Model::RaiseAndAdvance(
    std::uint8_t symbol, std::uint32_t found, const Visited& visited, std::uint32_t from,
    std::uint32_t next, std::uint32_t freshLevels, std::uint16_t freshTotal,
    bool fetchSuccessor) {
  if (found != NONE) RaiseInSuffix<kChains>(symbol, found, visited, fetchSuccessor, false);
  // Fresh levels from `from` on have no successor yet.
  if (next == NONE && freshLevels == 0) next = FrontSuccessor<kChains>(from, symbol);
  assert(next == FrontSuccessor<kChains>(from, symbol));
  if (next != NONE) return next;
  return kWalkInline ? SuccessorWalk<kChains>(from, symbol, freshLevels, freshTotal)
                     : OutOfLineWalk<kChains>(from, symbol);
}

inline bool Model::Update(std::uint8_t symbol, std::uint32_t found) {
  Visited visited;
  visited.currentSuffix = NodeAt(current).suffix;
  if (found != NONE) {
    visited.foundSuffix = NodeAt(found).suffix;
    if (visited.foundSuffix != NONE) visited.foundSuffixState = NodeAt(visited.foundSuffix);
  }
  return chainStore_ ? Update<kChainStore>(symbol, found, visited)
                     : Update<kRecordStore>(symbol, found, visited);
}

template <StoreForm kChains>
[[gnu::always_inline]] inline bool Model::Update(std::uint8_t symbol, std::uint32_t found,
                                                 const Visited& visited) {
  assert(found == NONE || found < NodeCount<kChains>());
  assert(!InChains(kChains) || visited.currentSuffix == NodeAt<kChains>(current).suffix);
  // Step 4's context, known now: most often it has been followed by this
  // byte before and the next context node can be fetched while the steps
  // below run. Nothing below changes a suffix link or a stored successor,
  // nor moves the byte away from the front of a block that has it there
  // (only a different byte inserted at the front would), so a successor
  // found here is still the one at the front afterwards.
  const std::uint32_t from =
      order == maxOrder ? (InChains(kChains) ? visited.currentSuffix : nodes[current].suffix)
                        : current;
  assert(from != NONE);
  // A node the last advance made has no successor yet: in a ChainStore,
  // where finding it costs more than the test, it is not looked at.
  const bool fromFresh = InChains(kChains) && current == freshHead && from - current < freshCount;

  // Only the nodes passed and successor creation append records; the
  // arrays only grow, so a byte that did neither cannot reach the limit.
  bool appended = true;
  // The common case at the highest order: the byte coded in `current`,
  // whose suffix `from` is both the node that raises it and the one the
  // advance starts from, a block with statistics. When the byte is further
  // down that block, the search and the move below find and raise it.
  if (current == found && order == maxOrder && !fromFresh) {
    assert(from == (InChains(kChains) ? visited.foundSuffix : nodes[found].suffix));
    const Node& sv = InChains(kChains) ? visited.foundSuffixState : nodes[from];
    if (sv.last != 0 && sv.escape != 0) {
      const std::uint32_t raised = RaiseInFirstTwo<kChains>(symbol, from);
      if (raised != kNotInFirstTwo) {
        if (raised != NONE) {
          current = raised;
          appended = false;
        } else {
          current = OutOfLineWalk<kChains>(from, symbol);
        }
      } else {
        current = RaiseAndAdvance<kChains, false>(symbol, found, visited, from, NONE, 0, 0, false);
      }
      return FinishUpdate<kChains>(symbol, appended);
    }
  }
  std::uint32_t next = fromFresh ? NONE : FrontSuccessor<kChains>(from, symbol);
  if (next != NONE) Prefetch<kChains>(next);
  if (current != found) {
    // Out of line: the byte most often comes from `current` at low orders,
    // and this short path then saves no registers for the nodes passed.
    if constexpr (kPopcntForm<kChains>) {
      current = PassAndAdvancePopcnt(symbol, found, from, next, visited);
    } else {
      current = PassAndAdvance<kChains>(symbol, found, from, next,
                                        InChains(kChains) ? visited : kNotVisited);
    }
  } else if (next != NONE) {
    // At the highest order `from` is `current`'s suffix, the node raised,
    // and the successor just found there is the byte's, at its front.
    RaiseInSuffix<kChains>(symbol, found, visited, false, order == maxOrder);
    current = next;
    appended = false;
  } else {
    current = RaiseAndAdvance<kChains, false>(symbol, found, visited, from, next, 0, 0, false);
  }
  return FinishUpdate<kChains>(symbol, appended);
}

// Steps 5 and 6 after the advance.
template <StoreForm kChains>
[[gnu::always_inline]] inline bool Model::FinishUpdate(std::uint8_t symbol, bool appended) {
  if (order != maxOrder) ++order;
  // Step 5, history.
  history = ((history * 4) & 0xF00) | symbol;

  // Step 6, the restart.
  if (appended && (NodeCount<kChains>() >= restartLimit_ || entryCount_ >= restartLimit_))
      [[unlikely]] {
    ResetModel();
    return true;
  }
  return false;
}

}  // namespace tuvik::model

#endif  // TUVIK_MODEL_UPDATE_H_
