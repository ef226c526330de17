#include "model/model_store.h"

#include <sys/mman.h>

#include <cassert>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tuvik::model {
namespace {

// Bytes of the four estimator tables, counted by the size statistic.
constexpr std::uint64_t kTableBytes = 2 * 131072 * 34 + 2 * 65536 * 34;
static_assert(kTableBytes == 13369344);

}  // namespace

void* Model::operator new(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void Model::operator delete(void* p, std::size_t bytes) { munmap(p, bytes); }

Model::Model(std::uint32_t restartLimit) : restartLimit_(restartLimit) { Reset(); }

void Model::Reset() {
  detEscapeTable.Init();
  escapeTable.Init();
  maskedEscapeTable.Init();
  firstEntryTable.Init();
  std::memset(cumFreq, 0, sizeof cumFreq);
  countBucket = MakeCountBucket();
  // maxOrder is set by either coding loop before its first byte.
  position = 0;
  chainStore_ = false;
  ResetModel();
}

std::uint32_t Model::AppendNode(const Node& record) {
  if (chainStore_) return chains.AppendRecord(record);
  std::uint32_t n = nodes.Append(1);
  nodes[n] = record;
  return n;
}

void Model::UseChainStore(bool on) {
  chainStore_ = on;
  ResetModel();
}

void Model::ThrowEntriesFull() { throw std::length_error("array full"); }

std::uint32_t Model::AppendEntries(std::uint32_t k) {
  CountEntries(k);
  std::uint32_t first = entries.Append(k);
  for (std::uint32_t i = 0; i < k; ++i) entries[first + i] = SymbolEntry{NONE, 0, 0};
  return first;
}

void Model::RelocateAndInsert(Node& x, std::uint8_t symbol, std::uint8_t freq) {
  // Taking a block appends entries, never nodes: `x` stays where it is.
  const std::uint32_t c = x.last;
  // Only a full block moves: its last slot is the last of its capacity.
  assert(c == BlockMask(c));
  const std::uint32_t slots = 2 * c + 2;
  // The first c + 2 slots are written below; only the others start empty,
  // whether the block is new or one given back before.
  std::uint32_t n = TakeBlock(slots);
  for (std::uint32_t i = c + 2; i < slots; ++i) entries[n + i] = SymbolEntry{NONE, 0, 0};
  entries[n] = SymbolEntry{NONE, symbol, freq};
  std::memcpy(&entries[n + 1], &entries[x.link], (c + 1) * sizeof(SymbolEntry));
  GiveBackBlock(x.link, slots / 2);
  x.link = n;
  x.last = static_cast<std::uint8_t>(c + 1);
}

void Model::HalveBlock(Node& x) {
  assert(x.last != 0);
  SymbolEntry* block = &entries[x.link];
  const std::uint32_t count = x.last + 1u;
  std::uint32_t total = 0;
  std::uint32_t i = 0;
#if defined(__SSE2__) && !defined(TUVIK_PORTABLE)
  // The blocks halved are mostly large ones of the lowest orders. Eight
  // records (48 bytes) per step: every 16-bit lane shifted right, the freq
  // bytes (offset 5 of each record) kept from the shifted copy, and summed.
  // A freq byte is always the high byte of its lane, which takes a zero as
  // its top bit. The three vectors of a step hold their freq bytes at
  // different byte positions, so one sum adds up all three. Only whole
  // groups of eight lie inside the block; the rest go one by one.
  static_assert(sizeof(SymbolEntry) == 6 && offsetof(SymbolEntry, freq) == 5);
  __m128i sums = _mm_setzero_si128();
  unsigned char* p = reinterpret_cast<unsigned char*>(block);
  const __m128i* masks = reinterpret_cast<const __m128i*>(kFreqBytes);
  // Halves one group of eight; returns its freq bytes, in place.
  const auto halveEight = [masks](unsigned char* group) {
    __m128i freqs = _mm_setzero_si128();
    for (int part = 0; part < 3; ++part) {
      __m128i* q = reinterpret_cast<__m128i*>(group + 16 * part);
      const __m128i v = _mm_loadu_si128(q);
      const __m128i mask = _mm_load_si128(masks + part);
      const __m128i halved = _mm_and_si128(_mm_srli_epi16(v, 1), mask);
      _mm_storeu_si128(q, _mm_or_si128(halved, _mm_andnot_si128(mask, v)));
      freqs = _mm_or_si128(freqs, halved);
    }
    return freqs;
  };
  // Two groups a step: the largest blocks take half the loop's branches. A
  // freq byte is at most 127 after halving, so two groups' bytes add up in
  // one byte before the sum.
  for (; i + 16 <= count; i += 16, p += 96) {
    const __m128i freqs = _mm_add_epi8(halveEight(p), halveEight(p + 48));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(freqs, _mm_setzero_si128()));
  }
  if (i + 8 <= count) {
    sums = _mm_add_epi64(sums, _mm_sad_epu8(halveEight(p), _mm_setzero_si128()));
    i += 8;
  }
  total = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums)) +
          static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
#endif
  for (; i < count; ++i) {
    block[i].freq = static_cast<std::uint8_t>(block[i].freq >> 1);
    total += block[i].freq;
  }
  x.total = static_cast<std::uint16_t>(total);
  x.escape = static_cast<std::uint8_t>((x.escape >> 1) + 1);
}

void Model::ResetModel() {
  nodes.Clear();
  chains.Clear();
  entries.Clear();
  entryCount_ = 0;
  for (std::uint32_t& head : freeBlocks_) head = NONE;
  run = 0;
  current = 0;
  order = 0;
  history = 0;
  masked = 0;
  freshHead = NONE;
  freshCount = 0;
  ClearExclusion();
  AppendNode(Node{NONE, NONE, 0, 0, 0});
}

std::uint64_t Model::ModelSizeMB() const {
  return (NodeCount() * 12 + std::uint64_t{entryCount_} * 6 + kTableBytes) >>
         20;
}

}  // namespace tuvik::model
