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
    pending = first + freshLevels - 1;
    level = records[a + freshLevels - 1].suffix;
  }
  // The node array moves only when a node is appended; between appends a
  // local pointer to it is not reloaded after every byte store.
  Node* records = nodes.data();
  for (;;) {
    assert(level != NONE && level < nodes.size());
    // Locate b in this level's node, adding a placeholder when absent. At
    // high orders the node is most often one that the update just gave b
    // inline, so that shape is tested first.
    Node* x = &records[level];
    std::int64_t slot = -1;  // entry slot of b, or -1 when b is inline
    if (x->last == 0) {
      const std::uint32_t inline_symbol = x->total >> 8;
      if (inline_symbol == b) {
        // An empty node that receives 0 keeps total 0 and gets its link
        // below, so it is not empty afterwards.
      } else if (IsEmpty(*x)) {
        x->total = static_cast<std::uint16_t>(b << 8);
      } else {
        std::uint8_t keptFreq = x->escape != 0 ? static_cast<std::uint8_t>(x->total & 0xFF) : 0;
        ExpandDeterministic(level, b, 0, keptFreq);
        slot = 0;
      }
    } else {
      int found = FindSymbol(level, b);
      if (found == kAbsent) {
        InsertFront(level, b, 0);
        found = 0;
      }
      slot = found;
    }

    const std::uint32_t existing =
        slot < 0 ? x->link : entries[x->link + static_cast<std::uint32_t>(slot)].successor;
    if (existing != NONE) {
      if (pending == NONE) return existing;
      records[pending].suffix = existing;
      break;
    }

    const std::uint32_t n = AppendNode(Node{0, NONE, 0, 0, 0});
    // Take the level's node again: the append may have moved the array.
    records = nodes.data();
    x = &records[level];
    if (slot < 0) {
      x->link = n;
    } else {
      entries[x->link + static_cast<std::uint32_t>(slot)].successor = n;
    }
    if (pending == NONE) {
      result = n;
    } else {
      records[pending].suffix = n;
    }
    if (x->suffix == NONE) break;  // the root's successor keeps suffix 0
    pending = n;
    level = x->suffix;
  }
  // Every node appended here is in the chain from `result`.
  freshHead = result;
  freshCount = nodes.size() - result;
  return result;
}

}  // namespace tuvik::model

#endif  // TUVIK_MODEL_SUCCESSOR_WALK_H_
