// The model's step for one byte, the same on both sides: the nodes from
// `current` down the suffix chain until one codes the byte, the order -1
// code when every node escaped, then `run` and the update. The coding loops
// only call it, so the per-byte state it keeps is the model's own.
#ifndef TUVIK_MODEL_BYTE_STEP_H_
#define TUVIK_MODEL_BYTE_STEP_H_

#include <cstdint>

#include "common/errors.h"
#include "model/model_store.h"
#include "model/symbol_coding.h"
#include "model/update.h"

namespace tuvik::model {

// Counts in cumFreq the byte values not excluded below each value; returns
// their number.
inline std::uint32_t Model::OrderMinusOneCounts() {
  std::uint32_t total = 0;
  for (int v = 0; v < 256; ++v) {
    cumFreq[v] = total;
    total += excluded[v] != kExcluded;
  }
  return total;
}

template <class Encoder>
void Model::EncodeOrderMinusOne(Encoder& coder, std::uint8_t c) {
  std::uint32_t total = OrderMinusOneCounts();
  coder.EncodeFreq(cumFreq[c], 1, total);
}

template <class Decoder>
std::uint8_t Model::DecodeOrderMinusOne(Decoder& coder) {
  std::uint32_t total = OrderMinusOneCounts();
  // Damaged data can make the nodes above exclude all 256 values.
  if (total == 0) common::ThrowCorrupt(common::kRcError);
  std::uint32_t count = coder.GetFreq(total);
  if (count >= total) common::ThrowCorrupt(common::kRcError);
  std::uint32_t c = 0;
  for (std::uint32_t s = 128; s != 0; s >>= 1) {
    if (cumFreq[c + s] <= count) c += s;
  }
  coder.DecodeFreq(cumFreq[c], 1);
  return static_cast<std::uint8_t>(c);
}

template <StoreForm kChains, class Coder>
inline bool Model::CodeByte(Coder& coder, std::uint8_t& c) {
  std::uint32_t found = NONE;
  bool escaped = false;
  // Whether a node left exclusion marks: every mark is written together
  // with `masked` = 1, which stays until a node codes the byte. Nodes passed
  // for having no statistics, most of those met at high orders, mark nothing.
  std::int32_t marked = 0;
  std::uint32_t start = current;
  // What the update needs again of the nodes read here, where finding a
  // node costs more than reading it.
  Visited visited;
  if constexpr (!InChains(kChains)) {
    if (freshCount != 0 && start == freshHead) {
      // The last advance's new nodes, without statistics: all passed, as
      // the loop would pass them, and the work starts at the suffix of the
      // last.
      start = nodes[start + freshCount - 1].suffix;
      escaped = true;
    }
    for (std::uint32_t node = start, next; node != NONE; node = next) {
      // Read before coding, whose byte stores would make the node be
      // fetched again; coding never changes a suffix link.
      Node& x = nodes[node];
      next = x.suffix;
      // At high orders most nodes tried are ones made for the previous
      // byte, still without statistics: they code nothing and mark nothing,
      // and passing them here keeps the coding state out of this short path.
      if (x.escape == 0) {
        escaped = true;
        continue;
      }
      // The encoder codes a copy: what the coding writes back is dead then,
      // and the update's byte stays in a register.
      const bool nodeEscaped =
          CodeSymbol<kChains>(coder, c, node, x, next != NONE ? &nodes[next] : nullptr);
      if (!nodeEscaped) {
        found = node;
        break;
      }
      escaped = true;
      marked |= masked;
    }
  } else {
    // The same walk, each node found once: the suffix read for a node's
    // coding is the next node, since an escape changes no node, and the
    // update takes the found node's suffix from here.
    Node x;
    if (freshCount != 0 && start == freshHead) {
      start = chains.LastChainBelow();
      visited.currentSuffix = freshCount > 1 ? current + 1 : start;
      escaped = true;
      x = chains.Read<kPopcntForm<kChains>>(start);
    } else {
      x = chains.Read<kPopcntForm<kChains>>(start);
      visited.currentSuffix = x.suffix;
    }
    for (std::uint32_t node = start, next;; node = next) {
      next = x.suffix;
      if (x.escape == 0) {
        escaped = true;
        if (next == NONE) break;
        x = chains.Read<kPopcntForm<kChains>>(next);
        continue;
      }
      Node suffixState{};
      if (next != NONE) suffixState = chains.Read<kPopcntForm<kChains>>(next);
      const bool nodeEscaped =
          CodeSymbol<kChains>(coder, c, node, x, next != NONE ? &suffixState : nullptr);
      if (!nodeEscaped) {
        found = node;
        visited.foundSuffix = next;
        visited.foundSuffixState = suffixState;
        break;
      }
      escaped = true;
      marked |= masked;
      if (next == NONE) break;
      x = suffixState;
    }
  }
  if (found == NONE) {
    if constexpr (Coder::kDecoding) {
      c = DecodeOrderMinusOne(coder);
    } else {
      EncodeOrderMinusOne(coder, c);
    }
    masked = 0;
    run = 0;
  } else {
    run = (run + 1) & -static_cast<std::int64_t>(!escaped);
  }
  if (marked != 0) ClearExclusion();
  return Update<kChains>(c, found, visited);
}

}  // namespace tuvik::model

#endif  // TUVIK_MODEL_BYTE_STEP_H_
