// Coding one byte in one node: escape decisions, the first-entry decision,
// frequency codes, exclusion and the coded node's own update.
//
// The routines are written once for both sides: the Coder's CodeBit encodes
// or decodes a binary decision, and the only differences (how the decoder
// finds the slot from a frequency count, and its checks on damaged data) sit
// under `if constexpr (Coder::kDecoding)`.
//
// Exclusion: a node that escapes marks the symbols it holds with a positive
// count as excluded and sets `masked`; lower nodes then leave them out of
// their counts. A node scanned under exclusion that escapes or is passed
// marks its own symbols again: counted ones excluded, placeholders no longer
// excluded. The marks are cleared after the byte.
#ifndef TUVIK_MODEL_SYMBOL_CODING_H_
#define TUVIK_MODEL_SYMBOL_CODING_H_

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>

#include "common/errors.h"
#include "model/model_store.h"

namespace tuvik::model {

template <class Coder>
bool Model::CodeSymbolAnyStore(Coder& coder, std::uint8_t& symbol, std::uint32_t node) {
  if (chainStore_) {
    const Node x = chains.Read(node);
    Node suffixState{};
    if (x.suffix != NONE) suffixState = chains.Read(x.suffix);
    return CodeSymbol<kChainStore>(coder, symbol, node, x,
                                   x.suffix != NONE ? &suffixState : nullptr);
  }
  Node& x = nodes[node];
  return CodeSymbol<kRecordStore>(coder, symbol, node, x,
                                  x.suffix != NONE ? &nodes[x.suffix] : nullptr);
}

template <class Encoder>
bool Model::EncodeSymbol(Encoder& coder, std::uint8_t symbol, std::uint32_t node) {
  static_assert(!Encoder::kDecoding);
  return CodeSymbolAnyStore(coder, symbol, node);
}

template <class Decoder>
bool Model::DecodeSymbol(Decoder& decoder, std::uint8_t& symbol, std::uint32_t node) {
  static_assert(Decoder::kDecoding);
  return CodeSymbolAnyStore(decoder, symbol, node);
}

// Raises the coded entry by 8, halving the block first when it would pass 255.
inline void Model::UpdateCodedEntry(Node& x, SymbolEntry* block, std::uint32_t slot) {
  if (block[slot].freq > 247) [[unlikely]] HalveBlock(x);
  x.total = static_cast<std::uint16_t>(x.total + 8);
  block[slot].freq = static_cast<std::uint8_t>(block[slot].freq + 8);
}

// Damaged data can break what a valid stream guarantees (an input probability
// below 65536, a total above 0); the decoder stops instead. The encoder only
// ever sees its own model, where these hold.
template <class Coder>
[[gnu::always_inline]] inline void CheckCoded(bool ok) {
  if constexpr (Coder::kDecoding) {
    if (!ok) [[unlikely]] common::ThrowCorrupt(common::kRcError);
  } else {
    assert(ok);
  }
}

template <StoreForm kChains, class Coder>
[[gnu::always_inline]] inline bool Model::CodeSymbol(Coder& coder, std::uint8_t& symbol,
                                                     std::uint32_t node, NodeArg<kChains> x,
                                                     const Node* suffix) {
  if (x.escape == 0) return true;  // no statistics yet: passed
  // The suffix's kind picks one of two rows for the escape decision, and its
  // block is where the update raises the byte next: start both fetches now.
  if (x.last == 0) return CodeDeterministic<kChains>(coder, symbol, node, x, suffix);
  if (masked == 0) return CodeMultiSymbol<kChains>(coder, symbol, node, x, suffix);
  return CodeMasked<kChains>(coder, symbol, node, x, suffix);
}

// A node holding one symbol inline: one decision, symbol or escape.
template <StoreForm kChains, class Coder>
[[gnu::always_inline]] inline bool Model::CodeDeterministic(Coder& coder, std::uint8_t& symbol,
                                                            std::uint32_t node, NodeArg<kChains> x,
                                                            const Node* suffix) {
  const std::uint32_t s = x.total >> 8;
  const std::uint32_t c = x.total & 0xFF;
  const std::uint32_t escape = x.escape;  // not 0: the node has statistics
  const std::uint32_t row = (run >= 3 ? 1u << 15 : 0) | (history << 3) | (s >> 5);
  const std::uint32_t suffixFlag = suffix != nullptr && suffix->last == 0 ? 1u << 16 : 0;
  const std::uint32_t p16 = (escape << 16) / (escape + c);
  if constexpr (!DefersCoding<Coder>) {
    if constexpr (Coder::kDecoding) {
      // The decoder needs the row at once: the first line of both rows it
      // may use, without waiting for the suffix or the division.
      __builtin_prefetch(detEscapeTable.points[row]);
      __builtin_prefetch(detEscapeTable.points[row | 1u << 16]);
    } else {
      // The encoder's path does not wait on its decisions: the line of the
      // two points this one uses, which a row (34 bytes) often has apart
      // from its first.
      __builtin_prefetch(&detEscapeTable.points[row | suffixFlag][p16 >> 12]);
    }
  }
  if (suffix != nullptr && suffix->last != 0) __builtin_prefetch(&entries[suffix->link]);
  if (excluded[s] == kExcluded) return true;  // its symbol is excluded: passed
  CheckCoded<Coder>(c != 0);
  if (CodeDecision(coder, detEscapeTable.points[row | suffixFlag], p16, symbol != s)) {
    excluded[s] = kExcluded;
    masked = 1;
    return true;
  }
  Written<kChains>(node, x).total =
      static_cast<std::uint16_t>(s << 8 | (std::min<std::uint32_t>(c, 247) + 8));
  masked = 0;
  symbol = static_cast<std::uint8_t>(s);
  return false;
}

// The count of one slot: its freq when its symbol is not excluded, else 0.
// A mark is 0 or 0xFF and freq below 256: no branch on a choice that is as
// good as random. Little-endian, the mark is the low byte of the word read
// from it, and the freq's zero bits clear the rest: one operation fewer than
// masking two bytes and widening the result.
[[gnu::always_inline]] inline std::uint32_t UnmaskedFreq(const SymbolEntry& e,
                                                         const std::uint8_t* marks) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::uint32_t mark;
  std::memcpy(&mark, marks + e.symbol, sizeof mark);
  return e.freq & mark;
#else
  return e.freq & marks[e.symbol];
#endif
}

// Adds to `unmasked` the counts of the slots [p, end) whose symbols are not
// excluded. Symbols in a block are distinct, so reading every mark before
// any is rewritten sees them as a slot-by-slot rewrite would.
template <bool kWholeBlock>
[[gnu::always_inline]] inline std::uint32_t MaskedScan(const SymbolEntry* p,
                                                       const SymbolEntry* end,
                                                       const std::uint8_t* marks,
                                                       std::uint32_t unmasked) {
  if constexpr (kWholeBlock) {
    // The decoder's scan covers the whole block, most often a long one.
#pragma GCC unroll 4
    for (; p != end; ++p) unmasked += UnmaskedFreq(*p, marks);
  } else {
    // The encoder's, split at the byte's slot, covers shorter runs.
#pragma GCC unroll 2
    for (; p != end; ++p) unmasked += UnmaskedFreq(*p, marks);
  }
  return unmasked;
}

#if defined(__SSE2__) && !defined(TUVIK_PORTABLE)
// The freq bytes (offset 5 of each record) of the first eight slots lie at
// different places in their three 16-byte parts (5, 11; 1, 7, 13; 3, 9,
// 15), so the three parts masked (kFreqBytes) and or-ed hold all eight in
// one register, slot s at byte (6 s + 5) mod 16.
struct alignas(16) FrontStepMasks {
  std::uint8_t below[9][16];  // row i: 0xFF at the places of slots 0..i-1
};
constexpr FrontStepMasks MakeFrontStepMasks() {
  FrontStepMasks t{};
  for (std::uint32_t slot = 0; slot < kSearchStride; ++slot) {
    for (std::uint32_t i = slot + 1; i <= kSearchStride; ++i) {
      t.below[i][(6 * slot + 5) % 16] = 0xFF;
    }
  }
  return t;
}
inline constexpr FrontStepMasks kFrontStepMasks = MakeFrontStepMasks();
#endif

// The sum of the counts in slots [from, k) of a block (1 <= from <= k). A
// byte coded past the front lies a few slots in as a rule, but far in
// when the block is large and the byte rare. The sums within the first
// eight slots take one step of fixed shape, with no loop whose end the
// predictor must guess; the long ones go eight slots (48 bytes) a step,
// keeping the freq bytes (offset 5 of each record) of the slots below k
// and adding them up. A step may read past the block's last slot, as the
// symbol search does.
inline std::uint32_t FreqSum(const SymbolEntry* block, std::uint32_t from, std::uint32_t k) {
  std::uint32_t sum = 0;
#if defined(__SSE2__) && !defined(TUVIK_PORTABLE)
  if (k <= kSearchStride) {
    static_assert(sizeof(SymbolEntry) == 6 && offsetof(SymbolEntry, freq) == 5);
    // The step starts at the block's first slot, of two at least.
    static_assert(kSearchStride * sizeof(SymbolEntry) - 2 * sizeof(SymbolEntry) <= kReadSlack);
    const auto load = [](const void* q, int part) {
      return _mm_loadu_si128(static_cast<const __m128i*>(q) + part);
    };
    const FrontStepMasks& t = kFrontStepMasks;
    const __m128i freqs = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(load(block, 0), load(kFreqBytes, 0)),
                     _mm_and_si128(load(block, 1), load(kFreqBytes, 1))),
        _mm_and_si128(load(block, 2), load(kFreqBytes, 2)));
    const __m128i range = _mm_andnot_si128(load(t.below[from], 0), load(t.below[k], 0));
    const __m128i sums = _mm_sad_epu8(_mm_and_si128(freqs, range), _mm_setzero_si128());
    return static_cast<std::uint32_t>(
        _mm_cvtsi128_si32(_mm_add_epi64(sums, _mm_unpackhi_epi64(sums, sums))));
  }
  if (k - from > 6) {
    static_assert(sizeof(SymbolEntry) == 6 && offsetof(SymbolEntry, freq) == 5);
    // Per byte of a step: the slot it belongs to (the freq bytes are
    // kFreqBytes).
    alignas(16) static constexpr std::uint8_t kSlotOfByte[48] = {
        0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3,
        4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7};
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    const auto add = [&](const unsigned char* p, const __m128i limit) {
      for (int part = 0; part < 3; ++part) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
        const __m128i freqs =
            _mm_load_si128(reinterpret_cast<const __m128i*>(kFreqBytes) + part);
        const __m128i below = _mm_cmplt_epi8(
            _mm_load_si128(reinterpret_cast<const __m128i*>(kSlotOfByte) + part), limit);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(v, _mm_and_si128(freqs, below)),
                                                zero));
      }
    };
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block + from);
    std::uint32_t i = from;
    for (; i + kSearchStride <= k; i += kSearchStride, p += kSearchStride * sizeof(SymbolEntry)) {
      add(p, _mm_set1_epi8(kSearchStride));
    }
    if (i != k) add(p, _mm_set1_epi8(static_cast<char>(k - i)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (std::uint32_t i = from; i < k; ++i) sum += block[i].freq;
  return sum;
}

// Marks the symbols of a block again: excluded when they have a count, not
// excluded when they are placeholders.
inline void RemarkBlock(const SymbolEntry* p, const SymbolEntry* end, std::uint8_t* marks) {
#pragma GCC unroll 2
  for (; p != end; ++p) marks[p->symbol] = ExclusionMark(p->freq);
}

// A node with two or more symbols, nothing excluded yet: the escape
// decision, then whether it is the front symbol, then a frequency code among
// the others.
template <StoreForm kChains, class Coder>
[[gnu::always_inline]] inline bool Model::CodeMultiSymbol(Coder& coder, std::uint8_t& symbol,
                                                          std::uint32_t node, NodeArg<kChains> x,
                                                          const Node* suffix) {
  constexpr bool kDecoding = Coder::kDecoding;
  SymbolEntry* block = &entries[x.link];
  const std::uint32_t last = x.last;
  const std::uint32_t total = x.total;
  const std::uint32_t escape = x.escape;  // not 0: the node has statistics
  const std::uint32_t row = (run >= 17 ? 1u << 15 : 0) | (history << 3) | countBucket[last];
  const std::uint32_t suffixFlag = suffix != nullptr && last < suffix->last ? 1u << 16 : 0;
  const std::uint32_t p16 = (escape << 16) / (escape + total);
  if constexpr (!DefersCoding<Coder>) {
    if constexpr (kDecoding) {
      // As in CodeDeterministic: the decoder fetches both rows' first lines
      // at once.
      __builtin_prefetch(escapeTable.points[row]);
      __builtin_prefetch(escapeTable.points[row | 1u << 16]);
    } else {
      // The line of the two points the escape decision uses; and the
      // first-entry decision, which follows in most bytes, both lines its
      // row may span. The decoder's steps wait on each decision it reads,
      // and fetched there the first-entry row cost it more than it saved.
      __builtin_prefetch(&escapeTable.points[row | suffixFlag][p16 >> 12]);
      const std::uint16_t* const firstEntry =
          firstEntryTable.points[FirstEntryRow(block[0].symbol)];
      __builtin_prefetch(firstEntry);
      __builtin_prefetch(firstEntry + kPointsPerRow - 1);
    }
  }
  if (suffix != nullptr && suffix->last != 0) __builtin_prefetch(&entries[suffix->link]);
  CheckCoded<Coder>(total != 0);
  std::uint32_t k = 0;
  bool present = true;
  if constexpr (!kDecoding) {
    // Blocks of every size by the vector search: a small one takes one
    // step, where a loop slot by slot ends at a slot the predictor cannot
    // guess.
    const int slot = FindInBlock(block, last, symbol);
    k = slot == kAbsent ? last + 1 : static_cast<std::uint32_t>(slot);
    present = k <= last && block[k].freq != 0;
  }
  if (CodeDecision(coder, escapeTable.points[row | suffixFlag], p16, !present)) {
    RemarkBlock(block, block + last + 1, excluded);
    masked = 1;
    return true;
  }
  const std::uint32_t first = block[0].freq;
  if (total != first) {
    CheckCoded<Coder>(first < total);
    if (!CodeDecision(coder, firstEntryTable.points[FirstEntryRow(block[0].symbol)],
                      (first << 16) / total, k == 0)) {
      const std::uint32_t tot = total - first;
      if constexpr (kDecoding) {
        std::uint32_t count = coder.GetFreq(tot);
        CheckCoded<Coder>(count < tot);
        // The first slot whose interval reaches past count. Bounded by
        // `last` whatever the counts hold.
        std::uint32_t sumBefore = 0;
        for (k = 1; k < last && sumBefore + block[k].freq <= count; ++k) {
          sumBefore += block[k].freq;
        }
        CheckCoded<Coder>(sumBefore + block[k].freq > count);
        coder.DecodeFreq(sumBefore, block[k].freq);
      } else {
        coder.EncodeFreq(FreqSum(block, 1, k), block[k].freq, tot);
      }
      symbol = block[k].symbol;
      UpdateCodedEntry(Written<kChains>(node, x), block, k);
      MoveSlotToFront(block, k);
      return false;
    }
  }
  symbol = block[0].symbol;
  UpdateCodedEntry(Written<kChains>(node, x), block, 0);
  return false;
}

// A node with two or more symbols while exclusion is in force. The scan
// counts the symbols not yet excluded; a node that escapes or is passed then
// marks every slot again: counted symbols become excluded, placeholders are
// no longer excluded. A node that codes the byte ends its exclusion, and the
// loop clears every mark, so it leaves its marks as they were. Then the
// escape decision and a frequency code over the symbols counted.
template <StoreForm kChains, class Coder>
[[gnu::always_inline]] inline bool Model::CodeMasked(Coder& coder, std::uint8_t& symbol,
                                                     std::uint32_t node, NodeArg<kChains> x,
                                                     const Node* suffix) {
  constexpr bool kDecoding = Coder::kDecoding;
  SymbolEntry* const block = &entries[x.link];
  const std::uint32_t last = x.last;
  const std::uint32_t row = (history << 3) | countBucket[last];
  if constexpr (!DefersCoding<Coder>) {
    __builtin_prefetch(maskedEscapeTable.points[row]);
    __builtin_prefetch(maskedEscapeTable.points[row | 1u << 15]);
  }
  if (suffix != nullptr && suffix->last != 0) __builtin_prefetch(&entries[suffix->link]);
  std::uint32_t unmasked = 0;
  std::uint32_t k = 0;     // the slot of the byte
  std::uint32_t cumK = 0;  // the unmasked count before it
  if constexpr (kDecoding) {
    unmasked = MaskedScan<true>(block, block + last + 1, excluded, 0);
  } else {
    // The scan in two parts around the byte's slot, so that the loop need
    // not look for it.
    const int slot = FindInBlock(block, last, symbol);
    k = slot == kAbsent ? last + 1 : static_cast<std::uint32_t>(slot);
    cumK = MaskedScan<false>(block, block + k, excluded, 0);
    unmasked = MaskedScan<false>(block + k, block + last + 1, excluded, cumK);
  }
  if (unmasked == 0) {  // every counted symbol excluded: passed
    RemarkBlock(block, block + last + 1, excluded);
    return true;
  }
  bool absent = true;
  if constexpr (!kDecoding) absent = k > last || block[k].freq == 0;
  const std::uint32_t suffixFlag = suffix != nullptr && last < suffix->last ? 1u << 15 : 0;
  const std::uint32_t escape = x.escape;
  if (CodeDecision(coder, maskedEscapeTable.points[row | suffixFlag],
                   (escape << 16) / (escape + unmasked), absent)) {
    RemarkBlock(block, block + last + 1, excluded);
    return true;
  }
  if constexpr (kDecoding) {
    std::uint32_t count = coder.GetFreq(unmasked);
    CheckCoded<Coder>(count < unmasked);
    // The counts again, up to the slot whose interval reaches past count.
    // The marks are still those of the scan, whose sum is above count: the
    // search ends within the block. Keeping each slot's sum in the scan
    // instead cost a store a slot, also in the nodes that escape, and the
    // byte's slot lies near the front as a rule.
    for (;; ++k) {
      const std::uint32_t f = UnmaskedFreq(block[k], excluded);
      if (cumK + f > count) break;
      cumK += f;
    }
    coder.DecodeFreq(cumK, block[k].freq);
    symbol = block[k].symbol;
  } else {
    coder.EncodeFreq(cumK, block[k].freq, unmasked);
  }
  UpdateCodedEntry(Written<kChains>(node, x), block, k);
  if (k != 0) MoveSlotToFront(block, k);
  masked = 0;
  return false;
}

}  // namespace tuvik::model

#endif  // TUVIK_MODEL_SYMBOL_CODING_H_
