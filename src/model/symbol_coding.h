// Coding one byte in one node: escape decisions, the first-entry decision,
// frequency codes, exclusion and the coded node's own update.
//
// The routine is written once for both sides: the Coder's CodeBit encodes or
// decodes a binary decision, and the only differences (how the decoder finds
// the slot from a frequency count, and its checks on damaged data) sit under
// `if constexpr (Coder::kDecoding)`.
//
// Exclusion: byte value s is excluded at this byte when stamp[s] equals
// `position`. A node that escapes stamps the symbols it holds with a positive
// count and sets `masked`; lower nodes then leave them out of their counts.
#ifndef TUVIK_MODEL_SYMBOL_CODING_H_
#define TUVIK_MODEL_SYMBOL_CODING_H_

#include <algorithm>

#include "common/errors.h"
#include "model/model_store.h"

namespace tuvik::model {

template <class Encoder>
bool Model::EncodeSymbol(Encoder& coder, std::uint8_t symbol, std::uint32_t node) {
  static_assert(!Encoder::kDecoding);
  return CodeSymbol(coder, symbol, node);
}

template <class Decoder>
bool Model::DecodeSymbol(Decoder& decoder, std::uint8_t& symbol, std::uint32_t node) {
  static_assert(Decoder::kDecoding);
  return CodeSymbol(decoder, symbol, node);
}

// Raises the coded entry by 8, halving the block first when it would pass 255.
inline void Model::UpdateCodedEntry(std::uint32_t node, std::uint32_t slot) {
  Node& x = nodes[node];
  if (Slot(x, slot).freq > 247) [[unlikely]] HalveBlock(node);
  x.total = static_cast<std::uint16_t>(x.total + 8);
  SymbolEntry& e = Slot(x, slot);
  e.freq = static_cast<std::uint8_t>(e.freq + 8);
}

template <class Coder>
bool Model::CodeSymbol(Coder& coder, std::uint8_t& symbol, std::uint32_t node) {
  constexpr bool kDecoding = Coder::kDecoding;
  // Damaged data can break what a valid stream guarantees (an input
  // probability below 65536, a total above 0); the decoder stops instead.
  auto check = [](bool ok) {
    if constexpr (kDecoding) {
      if (!ok) [[unlikely]] coding::ThrowCorrupt(coding::kRcError);
    }
  };

  Node& x = nodes[node];
  if (x.escape == 0) return true;  // no statistics yet: passed
  const std::uint32_t escape = x.escape;
  const Node* suffix = x.suffix != NONE ? &nodes[x.suffix] : nullptr;
  // The suffix's block is where the update raises the byte next.
  if (suffix != nullptr && suffix->last != 0) __builtin_prefetch(&entries[suffix->link]);

  if (x.last == 0) {
    // Deterministic node.
    const std::uint32_t s = x.total >> 8;
    const std::uint32_t c = x.total & 0xFF;
    if (stamp[s] == position) return true;  // its symbol is excluded: passed
    check(c != 0);
    std::uint32_t row = (suffix != nullptr && suffix->last == 0 ? 1u << 16 : 0) |
                        (run >= 3 ? 1u << 15 : 0) | (history << 3) | (s >> 5);
    bool escaped = CodeDecision(coder, detEscapeTable.points[row],
                                (escape << 16) / (escape + c), symbol != s);
    if (escaped) {
      stamp[s] = position;
      masked = 1;
      return true;
    }
    x.total = static_cast<std::uint16_t>(s << 8 | (std::min<std::uint32_t>(c, 247) + 8));
    masked = 0;
    symbol = static_cast<std::uint8_t>(s);
    return false;
  }

  SymbolEntry* block = &entries[x.link];
  const std::uint32_t last = x.last;
  const std::uint32_t suffixFlag = suffix != nullptr && last < suffix->last ? 1 : 0;

  if (masked == 0) {
    // Multi-symbol node, nothing excluded yet.
    std::uint32_t total = x.total;
    check(total != 0);
    std::uint32_t k = 0;
    std::uint32_t sumBefore = 0;
    bool present = true;
    if constexpr (!kDecoding) {
      while (k <= last && block[k].symbol != symbol) sumBefore += block[k++].freq;
      present = k <= last && block[k].freq != 0;
    }
    std::uint32_t row =
        suffixFlag << 16 | (run >= 17 ? 1u << 15 : 0) | (history << 3) | countBucket[last];
    if (CodeDecision(coder, escapeTable.points[row], (escape << 16) / (escape + total),
                     !present)) {
      for (std::uint32_t i = 0; i <= last; ++i) {
        stamp[block[i].symbol] = block[i].freq != 0 ? position : -1;
      }
      masked = 1;
      return true;
    }
    const std::uint32_t first = block[0].freq;
    if (total != first) {
      check(first < total);
      std::uint32_t row2 = (run >= 3 ? 1u << 15 : 0) | (history << 3) | (block[0].symbol >> 5);
      if (!CodeDecision(coder, firstEntryTable.points[row2], (first << 16) / total, k == 0)) {
        const std::uint32_t tot = total - first;
        if constexpr (kDecoding) {
          std::uint32_t count = coder.GetFreq(tot);
          check(count < tot);
          // The first slot whose interval reaches past count. Bounded by
          // `last` whatever the counts hold.
          for (k = 1, sumBefore = 0; k < last && sumBefore + block[k].freq <= count; ++k) {
            sumBefore += block[k].freq;
          }
          check(sumBefore + block[k].freq > count);
          coder.DecodeFreq(sumBefore, block[k].freq);
        } else {
          coder.EncodeFreq(sumBefore - first, block[k].freq, tot);
        }
        symbol = block[k].symbol;
        UpdateCodedEntry(node, k);
        MoveToFront(node, k);
        return false;
      }
    }
    symbol = block[0].symbol;
    UpdateCodedEntry(node, 0);
    return false;
  }

  // Multi-symbol node with exclusion in force. The scan counts the symbols
  // not yet excluded and rewrites every stamp: counted symbols become
  // excluded, placeholders are no longer excluded.
  std::uint32_t unmasked = 0;
  std::uint32_t k = last + 1;
  {
    // Locals: the stores below could otherwise alias these fields.
    const std::int64_t now = position;
    std::int64_t* const stamps = stamp;
    std::uint32_t* const cum = cumFreq;
    for (std::uint32_t i = 0; i <= last; ++i) {
      const std::uint32_t sym = block[i].symbol;
      const std::uint32_t freq = block[i].freq;
      cum[i] = unmasked;
      // Arithmetic rather than branches: whether a symbol is excluded is
      // as good as random.
      unmasked += freq & (0u - static_cast<std::uint32_t>(stamps[sym] != now));
      stamps[sym] = freq != 0 ? now : -1;
      if constexpr (!kDecoding) {
        if (sym == symbol) k = i;
      }
    }
  }
  if (unmasked == 0) return true;  // every counted symbol excluded: passed
  std::uint32_t row = suffixFlag << 15 | (history << 3) | countBucket[last];
  bool absent = true;
  if constexpr (!kDecoding) absent = k > last || block[k].freq == 0;
  if (CodeDecision(coder, maskedEscapeTable.points[row], (escape << 16) / (escape + unmasked),
                   absent)) {
    return true;
  }
  if constexpr (kDecoding) {
    cumFreq[last + 1] = unmasked;
    std::uint32_t count = coder.GetFreq(unmasked);
    check(count < unmasked);
    for (k = 0; cumFreq[k + 1] <= count; ++k) {
    }
    coder.DecodeFreq(cumFreq[k], block[k].freq);
    symbol = block[k].symbol;
  } else {
    coder.EncodeFreq(cumFreq[k], block[k].freq, unmasked);
  }
  UpdateCodedEntry(node, k);
  if (k != 0) MoveToFront(node, k);
  masked = 0;
  return false;
}

}  // namespace tuvik::model

#endif  // TUVIK_MODEL_SYMBOL_CODING_H_
