// The compressed file and the loops that write and read it.
//
// Layout: the magic letters ZIZ, version 10, the model order and the file
// size as variable-length integers, the range-coded payload, and the CRC-32C
// of the uncompressed bytes, least significant byte first. For every byte the
// loops try the model's nodes from `current` down the suffix chain; when all
// escape, the order -1 code sends the byte uniformly among the values no
// escaped node excluded.
#ifndef TUVIK_CODING_CODING_LOOPS_H_
#define TUVIK_CODING_CODING_LOOPS_H_

#include <cstdint>

#include "coding/byte_io.h"
#include "common/errors.h"
#include "model/model_store.h"
#include "model/symbol_coding.h"
#include "model/update.h"
#include "tuvik/tuvik.h"

namespace tuvik::coding {

// Bijective base-128, least significant group first.
void PutVarint(ByteWriter& out, std::uint64_t v);
// Throws corrupt data at end of input or on a ninth byte of 128 or more.
std::int64_t GetVarint(ByteReader& in);

// The header's order and size fields, read and judged: corrupt header for
// an order outside 1..4096 or a size above the largest signed 64-bit value.
struct HeaderFields {
  std::int32_t order;
  std::int64_t size;
};
HeaderFields GetHeaderFields(ByteReader& in);

// Counts in cumFreq the byte values not excluded below each value; returns
// their number.
inline std::uint32_t OrderMinusOneCounts(model::Model& m) {
  std::uint32_t total = 0;
  for (int v = 0; v < 256; ++v) {
    m.cumFreq[v] = total;
    total += m.excluded[v] != model::kExcluded;
  }
  return total;
}

// The order -1 code: the byte uniformly among the values no escaped node
// excluded. Rare after the first bytes, so kept out of line.
template <class Encoder>
[[gnu::noinline]] void EncodeOrderMinusOne(model::Model& m, Encoder& coder, std::uint8_t c) {
  std::uint32_t total = OrderMinusOneCounts(m);
  coder.EncodeFreq(m.cumFreq[c], 1, total);
}

template <class Decoder>
[[gnu::noinline]] std::uint8_t DecodeOrderMinusOne(model::Model& m, Decoder& coder) {
  std::uint32_t total = OrderMinusOneCounts(m);
  // Damaged data can make the nodes above exclude all 256 values.
  if (total == 0) ThrowCorrupt(kRcError);
  std::uint32_t count = coder.GetFreq(total);
  if (count >= total) ThrowCorrupt(kRcError);
  std::uint32_t c = 0;
  for (std::uint32_t s = 128; s != 0; s >>= 1) {
    if (m.cumFreq[c + s] <= count) c += s;
  }
  coder.DecodeFreq(m.cumFreq[c], 1);
  return static_cast<std::uint8_t>(c);
}

// One byte through the model, the same step on both sides: the nodes from
// `current` down the suffix chain until one codes the byte, the order -1
// code when all escape, then `run` and the model's update. The encoder codes
// `c`; the decoder stores the byte it reads there. Returns true when the model restarted.
template <class Coder>
inline bool CodeByte(model::Model& m, Coder& coder, std::uint8_t& c) {
  std::uint32_t found = model::NONE;
  bool escaped = false;
  // Whether a node left exclusion marks: every mark is written together
  // with `masked` = 1, which stays until a node codes the byte. Nodes passed
  // for having no statistics, most of those met at high orders, mark nothing.
  std::int32_t marked = 0;
  std::uint32_t start = m.current;
  if (m.freshCount != 0 && start == m.freshHead) {
    // The last advance's new nodes, without statistics: all passed, as the
    // loop would pass them, and the work starts at the suffix of the last.
    start = m.nodes[start + m.freshCount - 1].suffix;
    escaped = true;
  }
  for (std::uint32_t node = start, next; node != model::NONE; node = next) {
    // Read before coding, whose byte stores would make the node be fetched
    // again; coding never changes a suffix link.
    next = m.nodes[node].suffix;
    // At high orders most nodes tried are ones made for the previous byte,
    // still without statistics: they code nothing and mark nothing, and
    // passing them here keeps the coding state out of this short path.
    if (m.nodes[node].escape == 0) {
      escaped = true;
      continue;
    }
    bool nodeEscaped;
    if constexpr (Coder::kDecoding) {
      nodeEscaped = m.DecodeSymbol(coder, c, node);
    } else {
      nodeEscaped = m.EncodeSymbol(coder, c, node);
    }
    if (!nodeEscaped) {
      found = node;
      break;
    }
    escaped = true;
    marked |= m.masked;
  }
  if (found == model::NONE) {
    if constexpr (Coder::kDecoding) {
      c = DecodeOrderMinusOne(m, coder);
    } else {
      EncodeOrderMinusOne(m, coder, c);
    }
    m.masked = 0;
    m.run = 0;
  } else {
    m.run = (m.run + 1) & -static_cast<std::int64_t>(!escaped);
  }
  if (marked != 0) m.ClearExclusion();
  return m.Update(c, found);
}

// Where the encoder runs its tables and range coder: on a second thread
// when the process may use more than one CPU and the input is long enough
// to be worth a thread, or as a test asks. The bytes are the same.
enum class EncoderThreads { kAuto, kOne, kTwo };
inline constexpr std::int64_t kTwoThreadsFrom = std::int64_t{1} << 17;

// The loops over a caller's model, so tests can run them with a lowered
// restart limit. `model` must be in its initial state (new, or after Reset).
Stats CompressWith(model::Model& model, Source& in, std::int64_t size, Sink& out, int order,
                   Observer* observer, EncoderThreads threads = EncoderThreads::kAuto);
// Starts behind the magic letters. A header announcing more than
// `maxOutput` bytes is refused before anything is written.
Stats DecompressWith(model::Model& model, Source& in, Sink& out, Observer* observer,
                     std::uint64_t maxOutput = kNoLimit);

}  // namespace tuvik::coding

#endif  // TUVIK_CODING_CODING_LOOPS_H_
