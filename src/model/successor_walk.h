// Successor creation: the node that follows a context by one symbol.
//
// When the successor is missing it is created together with the missing part
// of its suffix chain, level by level down the suffix links, until a level
// that already has the successor or the root. A node on the way that lacks
// the symbol receives it as a placeholder (freq 0), since a successor can
// only be stored with a symbol. New nodes are appended in level order, each
// level's placeholder insertion after the level above has stored its node.
#ifndef TUVIK_MODEL_SUCCESSOR_WALK_H_
#define TUVIK_MODEL_SUCCESSOR_WALK_H_

#include <cassert>

#include "model/model_store.h"

namespace tuvik::model {

template <StoreForm kChains>
[[gnu::always_inline]] inline std::uint32_t Model::SuccessorWalk(std::uint32_t a, std::uint8_t b,
                                                                std::uint32_t freshLevels,
                                                                std::uint16_t freshTotal) {
  std::uint32_t result = NONE;
  std::uint32_t pending = NONE;  // node created one level up, waiting for its suffix
  std::uint32_t level = a;
  if (freshLevels != 0) {
    // Each of these levels learns b inline, as the update would have filled
    // it, and gets a new node, as the loop below would give it, appended in
    // the same order: the new nodes lie at consecutive indices too, each the
    // suffix of the one before.
    if constexpr (InChains(kChains)) {
      // The last chain's fill, and the next chain, in two descriptors.
      assert(a + freshLevels == chains.size());
      const std::uint32_t below = chains.LastChainBelow();
      chains.FillLastChain(a, freshTotal);
      result = chains.StartChain(freshLevels);
      level = below;
    } else {
      const std::uint32_t first = nodes.Append(freshLevels);
      Node* const records = nodes.data();
      // Pointers rather than indices: two fewer address computations a node.
      Node* x = records + a;
      Node* made = records + first;
      for (std::uint32_t n = first; n != first + freshLevels; ++n, ++x, ++made) {
        assert(x->escape == 0 && IsEmpty(*x) && x->suffix != NONE);
        assert(n + 1 == first + freshLevels || x->suffix == a + (n - first) + 1);
        LearnInNewNode(*x, freshTotal);
        x->link = n;
        *made = Node{n + 1, NONE, 0, 0, 0};
      }
      result = first;
      level = records[a + freshLevels - 1].suffix;
    }
    pending = result + freshLevels - 1;
  }
  for (;;) {
    assert(level != NONE && level < NodeCount<kChains>());
    // Locate b in this level's node, adding a placeholder when absent. At
    // high orders the node is most often one that the update just gave b
    // inline, so that shape is tested first. Read first: a node that has b
    // with a successor is not written.
    // In the store of records `x` is the record until the append below; in
    // a ChainStore a copy, taken again from the record where a write moves
    // the node's link, the one field read of it after a write.
    Node copy;
    Node* x;
    if constexpr (InChains(kChains)) {
      copy = chains.Read<kPopcntForm<kChains>>(level);
      x = &copy;
    } else {
      x = &nodes[level];
    }
    std::int64_t slot = -1;  // entry slot of b, or -1 when b is inline
    if (x->last == 0) {
      const std::uint32_t inline_symbol = x->total >> 8;
      if (inline_symbol == b) {
        // An empty node that receives 0 keeps total 0 and gets its link
        // below, so it is not empty afterwards.
      } else if (IsEmpty(*x)) {
        NodeRef<kChains>(level).total = static_cast<std::uint16_t>(b << 8);
      } else {
        std::uint8_t keptFreq = x->escape != 0 ? static_cast<std::uint8_t>(x->total & 0xFF) : 0;
        Node& w = NodeRef<kChains>(level);
        ExpandDeterministic(w, b, 0, keptFreq);
        if constexpr (InChains(kChains)) copy = w;
        slot = 0;
      }
    } else {
      int found = FindInBlock(&entries[x->link], x->last, b);
      if (found == kAbsent) {
        Node& w = NodeRef<kChains>(level);
        InsertFront(w, b, 0);
        if constexpr (InChains(kChains)) copy = w;
        found = 0;
      }
      slot = found;
    }

    const std::uint32_t existing =
        slot < 0 ? x->link : entries[x->link + static_cast<std::uint32_t>(slot)].successor;
    if (existing != NONE) {
      if (pending == NONE) return existing;
      if constexpr (InChains(kChains)) {
        chains.EndChain(existing);
      } else {
        nodes[pending].suffix = existing;
      }
      break;
    }

    // What the level still gives, taken before the append may move the
    // store of records: a successor by an entry goes in the entry, where
    // the level's record is not needed again.
    const std::uint32_t link = x->link;
    const std::uint32_t down = x->suffix;
    std::uint32_t n;
    if constexpr (InChains(kChains)) {
      n = pending == NONE ? chains.StartChain(1) : chains.ExtendChain();
    } else {
      n = nodes.Append(1);
      nodes[n] = Node{0, NONE, 0, 0, 0};
    }
    if (slot < 0) {
      NodeRef<kChains>(level).link = n;
    } else {
      entries[link + static_cast<std::uint32_t>(slot)].successor = n;
    }
    if (pending == NONE) {
      result = n;
    } else if constexpr (!InChains(kChains)) {
      nodes[pending].suffix = n;
    } else {
      assert(n == pending + 1);
    }
    if (down == NONE) break;  // the root's successor keeps suffix 0
    pending = n;
    level = down;
  }
  // Every node appended here is in the chain from `result`.
  freshHead = result;
  freshCount = NodeCount<kChains>() - result;
  return result;
}

}  // namespace tuvik::model

#endif  // TUVIK_MODEL_SUCCESSOR_WALK_H_
