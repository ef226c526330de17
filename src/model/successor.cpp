// Successor creation: the node that follows a context by one symbol.
//
// When the successor is missing it is created together with the missing part
// of its suffix chain, level by level down the suffix links, until a level
// that already has the successor or the root. A node on the way that lacks
// the symbol receives it as a placeholder (freq 0), since a successor can
// only be stored with a symbol. New nodes are appended in level order, each
// level's placeholder insertion after the level above has stored its node.
#include "model/model_store.h"

namespace tuvik::model {

std::uint32_t Model::SuccessorOf(std::uint32_t a, std::uint8_t b) {
  std::uint32_t result = NONE;
  std::uint32_t pending = NONE;  // node created one level up, waiting for its suffix
  for (std::uint32_t level = a;;) {
    // Locate b in this level's node, adding a placeholder when absent, and
    // point `successor` at the field that holds its successor.
    Node& x = nodes[level];
    std::uint32_t slot = 0;
    if (IsEmpty(x)) {
      x.total = static_cast<std::uint16_t>(b << 8);
    } else if (x.last != 0) {
      int found = FindSymbol(level, b);
      if (found == kAbsent) {
        InsertFront(level, b, 0);
      } else {
        slot = static_cast<std::uint32_t>(found);
      }
    } else if ((x.total >> 8) != b) {
      std::uint8_t keptFreq = x.escape != 0 ? static_cast<std::uint8_t>(x.total & 0xFF) : 0;
      ExpandDeterministic(level, b, 0, keptFreq);
    }

    std::uint32_t existing =
        nodes[level].last != 0 ? Slot(nodes[level], slot).successor : nodes[level].link;
    if (existing != NONE) {
      if (pending == NONE) return existing;
      nodes[pending].suffix = existing;
      return result;
    }

    std::uint32_t n = AppendNode(Node{0, NONE, 0, 0, 0});
    // Read the level's node again: the append may have moved the array.
    Node& y = nodes[level];
    if (y.last != 0) {
      Slot(y, slot).successor = n;
    } else {
      y.link = n;
    }
    if (pending == NONE) {
      result = n;
    } else {
      nodes[pending].suffix = n;
    }
    if (y.suffix == NONE) return result;  // the root's successor keeps suffix 0
    pending = n;
    level = y.suffix;
  }
}

}  // namespace tuvik::model
