// The model's step after every byte: statistics update and context advance.
//
// The nodes passed on the way from `current` to the found node learn the byte
// with an initial frequency derived from its standing in the found node, and
// their escape counts grow while they hold few symbols compared with it. The
// found node's suffix raises the byte a little. Then `current` moves to the
// successor context. Encoder and decoder run this with the same arguments on
// the same state, so every width and rounding here is part of the format.
#include <algorithm>

#include "common/errors.h"
#include "model/model_store.h"

namespace tuvik::model {

void Model::AddSymbol(std::uint32_t node, std::uint8_t symbol, std::uint8_t freq,
                      bool wasUnused) {
  Node& x = nodes[node];
  if (IsEmpty(x)) {
    x.total = static_cast<std::uint16_t>(symbol << 8 | freq);
  } else if (x.last != 0) {
    int slot = FindSymbol(node, symbol);
    if (slot == kAbsent) {
      x.total = static_cast<std::uint16_t>(x.total + freq);
      InsertFront(node, symbol, freq);
    } else {
      // On every stream an encoder wrote this entry is a placeholder (freq
      // 0). Damaged data can lead here with a counted entry; subtracting its
      // old freq keeps `total` the block's sum all the same.
      SymbolEntry& e = Slot(x, static_cast<std::uint32_t>(slot));
      x.total = static_cast<std::uint16_t>(x.total + freq - e.freq);
      e.freq = freq;
      if (slot != 0) MoveToFront(node, static_cast<std::uint32_t>(slot));
    }
  } else if ((x.total >> 8) != symbol) {
    ExpandDeterministic(node, symbol, freq, static_cast<std::uint8_t>(x.total & 0xFF));
  } else if (wasUnused) {
    x.total = static_cast<std::uint16_t>(symbol << 8 | freq);
  } else {
    coding::ThrowInternal(coding::kDuplicateSymbol);
  }
}

bool Model::Update(std::uint8_t symbol, std::uint32_t found) {
  // Figures of the found node: n symbols, the byte's frequency e, total d,
  // and the weight g of its other symbols.
  std::uint32_t n = 256, e = 8, d = 0, g = 0;
  if (found != NONE) {
    const Node& f = nodes[found];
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

  // The nodes passed, from `current` down to (not including) the found node.
  if (current != found) {
    for (std::uint32_t x = current;;) {
      Node& node = nodes[x];
      std::uint32_t t = node.escape;
      std::uint32_t v = 0, w = 16;
      if (t != 0) {
        v = node.last + 1u;
        w = node.last != 0 ? std::max<std::uint32_t>(node.total, 64)
                           : std::max<std::uint32_t>(node.total & 0xFF, 32);
      }
      std::uint32_t u = d == 0 ? e : (e * w + g / 2) / (g + 2 * w) + 2;
      // 4 when the node holds under a quarter of the found node's symbols,
      // 2 under a half, else 0.
      std::uint32_t increment = 2 * (2 * v < n) + 2 * (4 * v < n);
      node.escape = static_cast<std::uint8_t>(std::min<std::uint32_t>(t + increment, 255));
      AddSymbol(x, symbol, static_cast<std::uint8_t>(u), t == 0);
      std::uint32_t next = nodes[x].suffix;
      if (next == found) break;
      x = next;
    }
  }

  // The suffix of the found node raises the byte.
  if (found != NONE) {
    std::uint32_t s = nodes[found].suffix;
    if (s != NONE) {
      Node& sn = nodes[s];
      if (sn.escape != 0 && !IsEmpty(sn)) {
        std::uint32_t k = run < 4 ? 4 : 2;
        if (sn.last != 0) {
          int slot = FindSymbol(s, symbol);
          if (slot != kAbsent) {
            // At the highest order this successor is the next context.
            __builtin_prefetch(&nodes[Slot(sn, static_cast<std::uint32_t>(slot)).successor]);
            if (Slot(sn, static_cast<std::uint32_t>(slot)).freq > 255 - k) HalveBlock(s);
            sn.total = static_cast<std::uint16_t>(sn.total + k);
            SymbolEntry& entry = Slot(sn, static_cast<std::uint32_t>(slot));
            entry.freq = static_cast<std::uint8_t>(entry.freq + k);
            if (slot != 0) MoveToFront(s, static_cast<std::uint32_t>(slot));
          }
        } else if ((sn.total >> 8) == symbol) {
          std::uint32_t freq = std::min<std::uint32_t>((sn.total & 0xFF) + k, 255);
          sn.total = static_cast<std::uint16_t>(symbol << 8 | freq);
        }
      }
    }
  }

  // Advance to the context the byte leads to. Most often the context has
  // been followed by this byte before and holds it at the front: take the
  // stored successor without the general walk.
  std::uint32_t from = order == maxOrder ? nodes[current].suffix : current;
  const Node& a = nodes[from];
  std::uint32_t next = NONE;
  if (a.last != 0) {
    const SymbolEntry& front = Slot(a, 0);
    if (front.symbol == symbol) next = front.successor;
  } else if ((a.total >> 8) == symbol && a.link != NONE) {
    next = a.link;
  }
  current = next != NONE ? next : SuccessorOf(from, symbol);
  if (order != maxOrder) ++order;
  history = ((history * 4) & 0xF00) | symbol;

  if (nodes.size() >= restartLimit_ || entries.size() >= restartLimit_) [[unlikely]] {
    ResetModel();
    return true;
  }
  return false;
}

}  // namespace tuvik::model
