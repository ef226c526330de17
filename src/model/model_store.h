// The PPM model: its records, its store operations and its per-byte state.
//
// Memory layout. `nodes` holds one 12-byte Node per context, node 0 being the
// root; `entries` holds the 6-byte SymbolEntry blocks of nodes with two or
// more symbols. Records refer to each other only by 32-bit index, never by
// pointer, so either array may move when it grows.
//
// A node is, by these tests in this order:
//   empty          link == NONE and total == 0: no symbol;
//   multi-symbol   last >= 1: last + 1 entries at entries[link..link+last],
//                  total = sum of their freq (at most 65280);
//   deterministic  otherwise: one symbol inline, total = symbol << 8 | freq,
//                  link = its successor.
// A block reserves the smallest power of two above `last` slots; a full block
// moves when it grows and leaves its slots for the next block of their size.
// A block, new or moved, takes slots left so when there are any, else the
// end of `entries`; the entry count still counts every slot ever appended.
// An entry with freq 0 is a placeholder: a symbol stored only to hold a
// successor. A node whose `escape` is 0 has received no statistics and holds
// only placeholders.
#ifndef TUVIK_MODEL_MODEL_STORE_H_
#define TUVIK_MODEL_MODEL_STORE_H_

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__) && !defined(TUVIK_PORTABLE)
#include <emmintrin.h>
#endif

#include "model/chain_store.h"
#include "model/estimator_tables.h"
#include "model/growing_array.h"

namespace tuvik::model {

// Records either array may hold before the model restarts (2^32 - 2^18).
inline constexpr std::uint32_t kRestartLimit = 0xFFFC0000u;

// The model's code is written once for three ways of keeping its nodes, a
// template argument `kChains`: a record each at its index, or a ChainStore,
// whose code may use the processor's population count where it has one.
enum class StoreForm { kRecords, kChains, kChainsPopcnt };
inline constexpr StoreForm kRecordStore = StoreForm::kRecords;
inline constexpr StoreForm kChainStore = StoreForm::kChains;
inline constexpr StoreForm kChainStorePopcnt = StoreForm::kChainsPopcnt;
// Whether a form keeps its nodes in a ChainStore.
constexpr bool InChains(StoreForm form) { return form != StoreForm::kRecords; }
// Whether a form's chain store code counts with the instruction.
template <StoreForm kChains>
inline constexpr bool kPopcntForm = kChains == kChainStorePopcnt;

// Orders from which the nodes live in a ChainStore: there most nodes are
// filled once and never change, and a record for each costs a model two to
// ten times the memory. Below, where fewer nodes go unchanged and models are
// smaller, every node has its record at its index, which is found faster
// (at order 12 the chain store took 1.2 to 1.9 times as long).
inline constexpr std::int32_t kChainStoreFromOrder = 16;

struct [[gnu::packed]] SymbolEntry {
  std::uint32_t successor;  // node of this context extended by `symbol`, or NONE
  std::uint8_t symbol;
  std::uint8_t freq;  // 0 for a placeholder
};
static_assert(sizeof(SymbolEntry) == 6);

inline constexpr int kAbsent = -1;

// Exclusion mark of a byte value: kExcluded while a node that escaped at
// this byte counted it, else kCounted. As a mask over a frequency the mark
// keeps exactly the counts that a node under exclusion adds up.
inline constexpr std::uint8_t kExcluded = 0;
inline constexpr std::uint8_t kCounted = 0xFF;

// The mark a node's scan leaves on one of its symbols: excluded when it has
// a count, not excluded when it is a placeholder. `freq` is 0..255.
inline std::uint8_t ExclusionMark(std::uint32_t freq) {
  return static_cast<std::uint8_t>(0u - static_cast<std::uint32_t>(freq == 0));
}

// Smallest power of two above `last` (1..255), minus one.
inline std::uint32_t BlockMask(std::uint32_t last) {
  std::uint32_t f = last | (last >> 1) | (last >> 2) | (last >> 3);
  return f | (f >> 4);
}

// Slots compared per step of the vector symbol search.
inline constexpr std::uint32_t kSearchStride = 8;

#if defined(__SSE2__) && !defined(TUVIK_PORTABLE)
// 0xFF at the freq byte (offset 5) of each of eight 6-byte records: what
// the vector steps over a block's counts keep of its bytes.
static_assert(sizeof(SymbolEntry) == 6 && offsetof(SymbolEntry, freq) == 5);
alignas(16) inline constexpr std::uint8_t kFreqBytes[48] = {
    0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0xFF,
    0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0xFF};
#endif

// The slot whose symbol field holds byte `bit` (6 * slot + 4, slot 0..7) of a
// step of the vector search. A multiply: the compiler has been seen to divide
// by 6 with a division instruction in the coding loop, a long stall per search.
constexpr std::uint32_t SlotOfSymbolBit(std::uint32_t bit) { return bit * 43 >> 8; }

inline bool IsEmpty(const Node& x) { return x.link == NONE && x.total == 0; }

// Sixteen bytes in a register, for the block moves.
#if defined(__SSE2__) && !defined(TUVIK_PORTABLE)
using Chunk16 = __m128i;
[[gnu::always_inline]] inline Chunk16 LoadChunk16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
[[gnu::always_inline]] inline void StoreChunk16(unsigned char* p, Chunk16 c) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), c);
}
#else
struct Chunk16 {
  unsigned char bytes[16];
};
inline Chunk16 LoadChunk16(const unsigned char* p) {
  Chunk16 c;
  std::memcpy(c.bytes, p, 16);
  return c;
}
inline void StoreChunk16(unsigned char* p, const Chunk16& c) { std::memcpy(p, c.bytes, 16); }
#endif

// Moves block[0..count-1] (count >= 1) one slot up. Most moves are of a few
// slots, their lengths as good as random: up to two slots by four 4-byte
// copies, three to ten by four 16-byte ones, each shape at overlapping
// offsets (the last chunk ends at the end, the others clamped below it)
// so that one branch picks it, and every load comes before the stores.
// Longer ones, mostly a new symbol's room in a large block, take a loop of
// 64-byte steps in line, which costs less than the library's call and its
// choice of method by length (the portable form still calls it).
template <std::size_t kChunk, class Load, class Store>
[[gnu::always_inline]] inline void MoveFourChunks(unsigned char* dst, const unsigned char* src,
                                                  std::size_t n, Load load, Store store) {
  const std::size_t top = n - kChunk;
  const std::size_t second = top < kChunk ? top : kChunk;
  const std::size_t third = top < 2 * kChunk ? top : 2 * kChunk;
  const auto c0 = load(src);
  const auto c1 = load(src + second);
  const auto c2 = load(src + third);
  const auto c3 = load(src + top);
  store(dst, c0);
  store(dst + second, c1);
  store(dst + third, c2);
  store(dst + top, c3);
}

[[gnu::always_inline]] inline void ShiftUp(SymbolEntry* block, std::uint32_t count) {
  assert(count >= 1);
  unsigned char* src = reinterpret_cast<unsigned char*>(block);
  unsigned char* dst = src + sizeof(SymbolEntry);
  const std::size_t n = count * sizeof(SymbolEntry);  // 6, 12, 18, ...
  if (n < 16) {
    MoveFourChunks<4>(
        dst, src, n,
        [](const unsigned char* p) {
          std::uint32_t c;
          std::memcpy(&c, p, sizeof c);
          return c;
        },
        [](unsigned char* p, std::uint32_t c) { std::memcpy(p, &c, sizeof c); });
  } else if (n <= 64) {
    MoveFourChunks<16>(dst, src, n, LoadChunk16, StoreChunk16);
  } else {
#if defined(__SSE2__) && !defined(TUVIK_PORTABLE)
    // 64 bytes a step from the top down, each step's loads below the bytes
    // the steps before stored; the first 64 bytes, loaded before any store,
    // go last.
    const Chunk16 b0 = LoadChunk16(src);
    const Chunk16 b1 = LoadChunk16(src + 16);
    const Chunk16 b2 = LoadChunk16(src + 32);
    const Chunk16 b3 = LoadChunk16(src + 48);
    std::size_t at = n - 64;
    for (;;) {
      const Chunk16 c0 = LoadChunk16(src + at);
      const Chunk16 c1 = LoadChunk16(src + at + 16);
      const Chunk16 c2 = LoadChunk16(src + at + 32);
      const Chunk16 c3 = LoadChunk16(src + at + 48);
      StoreChunk16(dst + at, c0);
      StoreChunk16(dst + at + 16, c1);
      StoreChunk16(dst + at + 32, c2);
      StoreChunk16(dst + at + 48, c3);
      if (at <= 64) break;
      at -= 64;
    }
    StoreChunk16(dst, b0);
    StoreChunk16(dst + 16, b1);
    StoreChunk16(dst + 32, b2);
    StoreChunk16(dst + 48, b3);
#else
    std::memmove(dst, src, n);
#endif
  }
}

// What the per-byte step read on its way and the update reads again, in a
// ChainStore, where finding a node costs more than reading it.
struct Visited {
  std::uint32_t currentSuffix = NONE;  // `current`'s suffix
  std::uint32_t foundSuffix = NONE;    // the found node's suffix
  Node foundSuffixState{};             // its state, when it is not NONE
};
inline constexpr Visited kNotVisited{};

class Model {
 public:
  // `restartLimit` is a constant of the format; only tests lower it.
  explicit Model(std::uint32_t restartLimit = kRestartLimit);
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The tables are read at random: the object lives in its own mapping,
  // on huge pages where the system offers them.
  static void* operator new(std::size_t bytes);
  static void operator delete(void* p, std::size_t bytes);

  // --- Store operations ---
  // Puts the nodes in a ChainStore (or back in one record each) and starts
  // the model again; the coding loops choose by the order.
  void UseChainStore(bool on);
  bool UsesChainStore() const { return chainStore_; }
  // A node's state, and its record to write (made real first in a
  // ChainStore). The record holds until a node is appended or made real.
  // In the store of records a read is the record itself, in a ChainStore a
  // copy made from it or from its chain.
  template <StoreForm kChains>
  using NodeRead = std::conditional_t<InChains(kChains), Node, const Node&>;
  template <StoreForm kChains>
  [[gnu::always_inline]] NodeRead<kChains> NodeAt(std::uint32_t i) const {
    if constexpr (InChains(kChains)) {
      return chains.Read<kPopcntForm<kChains>>(i);
    } else {
      return nodes[i];
    }
  }
  template <StoreForm kChains>
  [[gnu::always_inline]] Node& NodeRef(std::uint32_t i) {
    if constexpr (InChains(kChains)) {
      return chains.Write<kPopcntForm<kChains>>(i);
    } else {
      return nodes[i];
    }
  }
  Node NodeAt(std::uint32_t i) const { return chainStore_ ? chains.Read(i) : nodes[i]; }
  Node& NodeRef(std::uint32_t i) { return chainStore_ ? chains.Write(i) : nodes[i]; }
  template <StoreForm kChains>
  std::uint32_t NodeCount() const {
    if constexpr (InChains(kChains)) {
      return chains.size();
    } else {
      return nodes.size();
    }
  }
  std::uint64_t NodeCount() const { return chainStore_ ? chains.size() : nodes.size(); }

  std::uint32_t AppendNode(const Node& record);
  std::uint32_t AppendEntries(std::uint32_t k);  // each {NONE, 0, 0}
  int FindSymbol(std::uint32_t node, std::uint8_t symbol) const;  // slot or kAbsent
  void InsertFront(std::uint32_t node, std::uint8_t symbol, std::uint8_t freq) {
    InsertFront(NodeRef(node), symbol, freq);
  }
  void InsertFront(Node& x, std::uint8_t symbol, std::uint8_t freq);
  void ExpandDeterministic(std::uint32_t node, std::uint8_t symbol, std::uint8_t freq,
                           std::uint8_t keptFreq) {
    ExpandDeterministic(NodeRef(node), symbol, freq, keptFreq);
  }
  void ExpandDeterministic(Node& x, std::uint8_t symbol, std::uint8_t freq,
                           std::uint8_t keptFreq);
  void MoveToFront(std::uint32_t node, std::uint32_t slot);  // slot 1..last
  void HalveBlock(std::uint32_t node) { HalveBlock(NodeRef(node)); }
  [[gnu::noinline]] void HalveBlock(Node& x);
  void ResetModel();
  // Back to the state of a newly constructed model (tables included),
  // keeping the arrays' reserved memory: a reused codec context.
  void Reset();
  // Charges every array of the model to `budget` (nullptr: to none).
  void JoinBudget(MemoryBudget* budget) {
    nodes.JoinBudget(budget);
    entries.JoinBudget(budget);
    chains.JoinBudget(budget);
  }
  std::uint64_t ModelSizeMB() const;
  // Entries as the size statistic and the restart count them: every slot
  // ever appended, the slots of abandoned blocks included, although the
  // store gives those to later blocks and holds fewer (entries.size()).
  std::uint64_t EntryCount() const { return entryCount_; }

  // --- Learning ---
  // The node that follows `a` by `b`, created with its suffix chain when
  // missing. Iterative, so any order is safe for the stack.
  std::uint32_t SuccessorOf(std::uint32_t a, std::uint8_t b) {
    return chainStore_ ? SuccessorOf<kChainStore>(a, b) : SuccessorOf<kRecordStore>(a, b);
  }
  template <StoreForm kChains>
  std::uint32_t SuccessorOf(std::uint32_t a, std::uint8_t b);

  // The step after every byte: add the byte to the nodes passed, raise it in
  // the found node's suffix, advance the context. `found` is the node that
  // coded the byte, or NONE after the order -1 code. Returns true when the
  // model restarted.
  // Defined in update.h.
  bool Update(std::uint8_t symbol, std::uint32_t found);
  template <StoreForm kChains>
  [[gnu::always_inline]] bool Update(std::uint8_t symbol, std::uint32_t found,
                                     const Visited& visited);

  // --- The per-byte step (byte_step.h) ---
  // One byte through the model, the same on both sides: the nodes from
  // `current` down the suffix chain until one codes the byte, the order -1
  // code when all escape, then `run` and the update. The encoder codes `c`;
  // the decoder stores there the byte it reads. Returns true when the model
  // restarted. The coding loops call the form for their store, chosen once.
  template <StoreForm kChains, class Coder>
  bool CodeByte(Coder& coder, std::uint8_t& c);
  template <class Coder>
  bool CodeByte(Coder& coder, std::uint8_t& c) {
    return chainStore_ ? CodeByte<kChainStore>(coder, c) : CodeByte<kRecordStore>(coder, c);
  }

  // The first-entry decision's row in a node whose front slot holds `front`.
  std::uint32_t FirstEntryRow(std::uint8_t front) const {
    return (run >= 3 ? 1u << 15 : 0) | (history << 3) | (front >> 5);
  }

  // --- Coding (symbol_coding.h) ---
  // Codes `symbol` in `node` or escapes; true means escaped or passed.
  template <class Encoder>
  bool EncodeSymbol(Encoder& coder, std::uint8_t symbol, std::uint32_t node);
  // Decodes a byte in `node` into `symbol`, or escapes (true).
  template <class Decoder>
  bool DecodeSymbol(Decoder& decoder, std::uint8_t& symbol, std::uint32_t node);

  // Slot `slot` of multi-symbol node `x`.
  SymbolEntry& Slot(const Node& x, std::uint32_t slot) { return entries[x.link + slot]; }

  // The nodes, in one of two stores: a record each at its index, or (from
  // kChainStoreFromOrder) records only for nodes changed since their fill.
  GrowingArray<Node> nodes;
  ChainStore chains;
  GrowingArray<SymbolEntry> entries;
  // The tables on cache lines of their own: an encoder may run them on
  // another thread while this one writes the fields around them.
  alignas(64) EstimatorTable<131072> detEscapeTable;
  EstimatorTable<131072> escapeTable;
  EstimatorTable<65536> maskedEscapeTable;
  EstimatorTable<65536> firstEntryTable;

 private:
  // The per-byte step's own state, written only by the model; tests reach
  // it through ModelProbe. (Declared between the public fields, in the
  // order the hot path wants them laid out.)
  friend struct ModelProbe;
  // The order -1 code's count below each byte value.
  alignas(64) std::uint32_t cumFreq[256];
  // Exclusion marks of the byte being coded, one per byte value (kExcluded
  // or kCounted); all kCounted between bytes. Three more bytes, never
  // marked, let a scan read any mark as the low byte of a 32-bit word.
  alignas(16) std::uint8_t excluded[256 + 3] = {};

 public:
  std::array<std::uint8_t, 256> countBucket;

 private:
  std::int64_t run = 0;  // consecutive bytes coded in the first node tried

 public:
  std::uint32_t current = 0;  // node where coding of the next byte starts
  std::int32_t order = 0;     // context length of `current`
  std::uint32_t history = 0;  // previous byte, top 2 bits of the two before (12 bits)

 private:
  std::int32_t masked = 0;  // 1 while an escaped node's symbols are excluded
  // The nodes the last advance created: `freshCount` of them, from
  // `freshHead` (then `current`) at consecutive indices, each the suffix of
  // the one before. They hold nothing until the next byte's update, which
  // sets the count to 0, so its coding passes them and its update fills
  // them without following links.
  std::uint32_t freshHead = NONE;
  std::uint32_t freshCount = 0;

 public:
  // Values of the invocation; a restart keeps them.
  std::int32_t maxOrder = 5;  // read by the context advance
  std::int64_t position = 0;  // bytes coded before this one, kept for observers

 private:
  // Ends the byte's exclusion; needed only after a node escaped.
  void ClearExclusion() {
#if defined(__SSE2__) && !defined(TUVIK_PORTABLE)
    // Sixteen stores: a string instruction's start-up costs more than that
    // for 256 bytes.
    const __m128i counted = _mm_set1_epi8(static_cast<char>(kCounted));
    for (std::size_t i = 0; i < 256; i += sizeof(__m128i)) {
      _mm_store_si128(reinterpret_cast<__m128i*>(excluded + i), counted);
    }
#else
    std::memset(excluded, kCounted, 256);
#endif
  }

  // The order -1 code: the byte uniformly among the values no escaped node
  // excluded. Rare after the first bytes, so kept out of line.
  std::uint32_t OrderMinusOneCounts();
  template <class Encoder>
  [[gnu::noinline]] void EncodeOrderMinusOne(Encoder& coder, std::uint8_t c);
  template <class Decoder>
  [[gnu::noinline]] std::uint8_t DecodeOrderMinusOne(Decoder& coder);
  // `x` is node `node` as read before coding: in the store of records the
  // record itself, written through; in a ChainStore a copy, and the record
  // is found (made real) when the coding writes.
  template <StoreForm kChains>
  using NodeArg = std::conditional_t<InChains(kChains), const Node&, Node&>;
  template <StoreForm kChains>
  [[gnu::always_inline]] Node& Written(std::uint32_t node, NodeArg<kChains> x) {
    if constexpr (InChains(kChains)) {
      return NodeRef<kChains>(node);
    } else {
      return x;
    }
  }
  template <class Coder>
  bool CodeSymbolAnyStore(Coder& coder, std::uint8_t& symbol, std::uint32_t node);
  template <StoreForm kChains, class Coder>
  bool CodeSymbol(Coder& coder, std::uint8_t& symbol, std::uint32_t node, NodeArg<kChains> x,
                  const Node* suffix);
  template <StoreForm kChains, class Coder>
  bool CodeDeterministic(Coder& coder, std::uint8_t& symbol, std::uint32_t node, NodeArg<kChains> x,
                         const Node* suffix);
  template <StoreForm kChains, class Coder>
  bool CodeMultiSymbol(Coder& coder, std::uint8_t& symbol, std::uint32_t node, NodeArg<kChains> x,
                       const Node* suffix);
  template <StoreForm kChains, class Coder>
  bool CodeMasked(Coder& coder, std::uint8_t& symbol, std::uint32_t node, NodeArg<kChains> x,
                  const Node* suffix);
  [[gnu::always_inline]] void AddSymbol(Node& x, std::uint8_t symbol, std::uint8_t freq,
                                        bool wasUnused);
  // `fresh`: how many of the nodes passed, from `current`, are the last
  // advance's new ones; the first `filled` of them learn the byte here, the
  // others in the advance. Returns the total they hold it with inline.
  template <StoreForm kChains>
  std::uint16_t AddToPassedNodes(std::uint8_t symbol, std::uint32_t found, const Node& f,
                                 std::uint32_t fresh, std::uint32_t filled);
  // The update and advance of a byte that passed nodes; `next` is the
  // successor of `from` found at its front before the update, or NONE.
  template <StoreForm kChains>
  [[gnu::noinline]] std::uint32_t PassAndAdvance(std::uint8_t symbol, std::uint32_t found,
                                                 std::uint32_t from, std::uint32_t next,
                                                 const Visited& visited);
  // The form compiled for the population count, and the body of both.
  TUVIK_TARGET_POPCNT [[gnu::noinline]] std::uint32_t PassAndAdvancePopcnt(
      std::uint8_t symbol, std::uint32_t found, std::uint32_t from, std::uint32_t next,
      const Visited& visited);
  template <StoreForm kChains>
  std::uint32_t PassAndAdvanceWith(std::uint8_t symbol, std::uint32_t found, std::uint32_t from,
                                   std::uint32_t next, const Visited& visited);
  // The out-of-line walk, in each form.
  template <StoreForm kChains>
  std::uint32_t OutOfLineWalk(std::uint32_t a, std::uint8_t b) {
    if constexpr (kPopcntForm<kChains>) {
      return SuccessorOfPopcnt(a, b);
    } else {
      return SuccessorOf<kChains>(a, b);
    }
  }
  TUVIK_TARGET_POPCNT std::uint32_t SuccessorOfPopcnt(std::uint32_t a, std::uint8_t b);
  // SuccessorOf's body (successor_walk.h), for the callers that take it
  // inline. The first `freshLevels` levels from `a` are nodes a, a + 1, ...,
  // each the suffix of the one before, new and still empty: they learn b
  // inline with `freshTotal` before they get their successors.
  template <StoreForm kChains>
  std::uint32_t SuccessorWalk(std::uint32_t a, std::uint8_t b, std::uint32_t freshLevels = 0,
                              std::uint16_t freshTotal = 0);
  template <StoreForm kChains, bool kWalkInline>
  std::uint32_t RaiseAndAdvance(std::uint8_t symbol, std::uint32_t found, const Visited& visited,
                                std::uint32_t from, std::uint32_t next,
                                std::uint32_t freshLevels, std::uint16_t freshTotal,
                                bool fetchSuccessor);
  template <StoreForm kChains>
  [[gnu::always_inline]] void RaiseInSuffix(std::uint8_t symbol, std::uint32_t found,
                                            const Visited& visited, bool fetchSuccessor,
                                            bool atFront);
  template <StoreForm kChains>
  [[gnu::always_inline]] std::uint32_t FrontSuccessor(std::uint32_t from,
                                                      std::uint8_t symbol) const {
    return FrontSuccessorOf(NodeAt<kChains>(from), symbol);
  }
  std::uint32_t FrontSuccessorOf(const Node& a, std::uint8_t symbol) const;
  // RaiseInFirstTwo's answer when the byte is elsewhere: no node's index.
  static constexpr std::uint32_t kNotInFirstTwo = NONE - 1;
  template <StoreForm kChains>
  [[gnu::always_inline]] std::uint32_t RaiseInFirstTwo(std::uint8_t symbol, std::uint32_t s);
  template <StoreForm kChains>
  [[gnu::always_inline]] bool FinishUpdate(std::uint8_t symbol, bool appended);
  // Starts fetching node i's state. Always in line, as ChainStore's
  // prefetches are: a call left to a function that only prefetches is
  // dropped as doing nothing.
  template <StoreForm kChains>
  [[gnu::always_inline]] void Prefetch(std::uint32_t i) const {
    if constexpr (InChains(kChains)) {
      chains.Prefetch<kPopcntForm<kChains>>(i);
    } else {
      __builtin_prefetch(&nodes[i]);
    }
  }
  void UpdateCodedEntry(Node& x, SymbolEntry* block, std::uint32_t slot);
  [[gnu::noinline]] void RelocateAndInsert(Node& x, std::uint8_t symbol, std::uint8_t freq);

  // Blocks for `capacity` (a power of two, 2..256) slots: one a relocation
  // gave back, else new ones at the end of `entries`. Either way counted
  // as appended.
  std::uint32_t TakeBlock(std::uint32_t capacity);
  // The slots of a block that moved, for the next block of their size.
  void GiveBackBlock(std::uint32_t block, std::uint32_t capacity);
  // Adds k to the entry count, with the array's own limit: the count is
  // what the array would hold if it never reused a block.
  void CountEntries(std::uint32_t k) {
    if (k > kMaxRecords - entryCount_) [[unlikely]] ThrowEntriesFull();
    entryCount_ += k;
  }
  [[noreturn, gnu::noinline, gnu::cold]] static void ThrowEntriesFull();

  std::uint32_t restartLimit_;
  bool chainStore_ = false;
  // The entry count, abandoned blocks included (see EntryCount).
  std::uint32_t entryCount_ = 0;
  // Per size, 2^i slots, the first of the blocks given back, each holding
  // the next in its slot 0's successor; NONE ends the list.
  std::uint32_t freeBlocks_[9];
};

// The slot of `symbol` among block[0..last] (last >= 1), or kAbsent.
inline int FindInBlock(const SymbolEntry* block, std::uint32_t last, std::uint8_t symbol) {
  // The symbol asked for is most often the front one, moved there when it
  // was last seen.
  if (block[0].symbol == symbol) return 0;
#if defined(__SSE2__) && !defined(TUVIK_PORTABLE)
  // Eight slots (48 bytes) per step: compare every byte with the symbol and
  // keep the bits at the symbol field of each record. A step may start at
  // the array's last record and read past it, into the mapped bytes the
  // array keeps beyond its end; a match there is ignored.
  static_assert(sizeof(SymbolEntry) == 6 && offsetof(SymbolEntry, symbol) == 4);
  static_assert(kSearchStride * sizeof(SymbolEntry) == 3 * sizeof(__m128i));
  static_assert(kSearchStride * sizeof(SymbolEntry) - sizeof(SymbolEntry) <= kReadSlack);
  constexpr std::uint64_t kSymbolBits = 0x0000410410410410ull;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block);
  const __m128i key = _mm_set1_epi8(static_cast<char>(symbol));
  for (std::uint32_t base = 0; base <= last;
       base += kSearchStride, p += kSearchStride * sizeof(SymbolEntry)) {
    const auto hits = [&](int offset) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
      return static_cast<std::uint64_t>(
          static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, key))));
    };
    const std::uint64_t m = (hits(0) | hits(16) << 16 | hits(32) << 32) & kSymbolBits;
    if (m != 0) {
      const std::uint32_t slot =
          base + SlotOfSymbolBit(static_cast<std::uint32_t>(__builtin_ctzll(m)));
      return slot <= last ? static_cast<int>(slot) : kAbsent;
    }
  }
  return kAbsent;
#else
  for (std::uint32_t i = 1; i <= last; ++i) {
    if (block[i].symbol == symbol) return static_cast<int>(i);
  }
  return kAbsent;
#endif
}

// Moves block[slot] (slot >= 1) to the front, the slots before it one up.
[[gnu::always_inline]] inline void MoveSlotToFront(SymbolEntry* block, std::uint32_t slot) {
  SymbolEntry saved = block[slot];
  ShiftUp(block, slot);
  block[0] = saved;
}

inline int Model::FindSymbol(std::uint32_t node, std::uint8_t symbol) const {
  const Node x = NodeAt(node);
  if (x.last == 0) {
    if (IsEmpty(x)) return kAbsent;
    return (x.total >> 8) == symbol ? 0 : kAbsent;
  }
  return FindInBlock(&entries[x.link], x.last, symbol);
}

// Taking a block appends entries, never nodes: `x` stays valid.
inline void Model::InsertFront(Node& x, std::uint8_t symbol, std::uint8_t freq) {
  assert(x.last >= 1 && x.last < 255 && FindInBlock(&entries[x.link], x.last, symbol) == kAbsent);
  std::uint32_t c = x.last;
  if (c < BlockMask(c)) [[likely]] {
    SymbolEntry* block = &entries[x.link];
    ShiftUp(block, c + 1);
    block[0] = SymbolEntry{NONE, symbol, freq};
    x.last = static_cast<std::uint8_t>(c + 1);
  } else {
    RelocateAndInsert(x, symbol, freq);
  }
}

inline std::uint32_t Model::TakeBlock(std::uint32_t capacity) {
  assert(capacity >= 2 && capacity <= 256 && (capacity & (capacity - 1)) == 0);
  CountEntries(capacity);
  std::uint32_t& head = freeBlocks_[__builtin_ctz(capacity)];
  const std::uint32_t block = head;
  if (block == NONE) return entries.Append(capacity);
  assert(std::uint64_t{block} + capacity <= entries.size());
  head = entries[block].successor;
  return block;
}

inline void Model::GiveBackBlock(std::uint32_t block, std::uint32_t capacity) {
  assert(capacity >= 2 && capacity < 256 && (capacity & (capacity - 1)) == 0);
  std::uint32_t& head = freeBlocks_[__builtin_ctz(capacity)];
  entries[block].successor = head;
  head = block;
}

inline void Model::ExpandDeterministic(Node& x, std::uint8_t symbol, std::uint8_t freq,
                                       std::uint8_t keptFreq) {
  assert(x.last == 0 && !IsEmpty(x) && (x.total >> 8) != symbol);
  std::uint32_t n = TakeBlock(2);  // both slots written below
  entries[n] = SymbolEntry{NONE, symbol, freq};
  entries[n + 1] = SymbolEntry{x.link, static_cast<std::uint8_t>(x.total >> 8), keptFreq};
  x.link = n;
  x.total = static_cast<std::uint16_t>(keptFreq + freq);
  x.last = 1;
}

inline void Model::MoveToFront(std::uint32_t node, std::uint32_t slot) {
  assert(slot >= 1 && slot <= NodeAt(node).last);
  MoveSlotToFront(&entries[NodeAt(node).link], slot);
}

}  // namespace tuvik::model

#endif  // TUVIK_MODEL_MODEL_STORE_H_
