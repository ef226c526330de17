// The compressed file and the loops that write and read it.
//
// Layout: the magic letters ZIZ, version 10, the model order and the file
// size as variable-length integers, the range-coded payload, and the CRC-32C
// of the uncompressed bytes, least significant byte first. Every byte goes
// through the model's per-byte step (model/byte_step.h), which codes it.
#ifndef TUVIK_CODING_CODING_LOOPS_H_
#define TUVIK_CODING_CODING_LOOPS_H_

#include <cstdint>

#include "coding/byte_io.h"
#include "common/errors.h"
#include "model/byte_step.h"
#include "model/model_store.h"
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

// Where the encoder runs its tables and range coder: on a second thread
// when the process may use more than one CPU and the run is of the kind on
// which paired runs found the thread never slower, on idle CPUs or on
// loaded ones (orders 16 to 23 over a large input); or as a caller asks.
// At lower orders and on smaller inputs the handing over costs about as
// much as the overlap gains, at order 24 the idle pairs were slower again,
// and the thread always costs CPU time. The bytes are the same.
enum class EncoderThreads { kAuto, kOne, kTwo };
inline constexpr int kTwoThreadsFromOrder = 16;
inline constexpr int kTwoThreadsBelowOrder = 24;
inline constexpr std::int64_t kTwoThreadsFromSize = std::int64_t{48} << 20;
inline bool SecondThreadPays(int order, std::int64_t size) {
  return order >= kTwoThreadsFromOrder && order < kTwoThreadsBelowOrder &&
         size >= kTwoThreadsFromSize;
}

// The loops over a caller's model, so tests can run them with a lowered
// restart limit. `model` must be in its initial state (new, or after Reset).
// `lender`: the step calls' channel, which `in` and `out` then are
// (step_coding.h).
Stats CompressWith(model::Model& model, Source& in, std::int64_t size, Sink& out, int order,
                   Observer* observer, EncoderThreads threads = EncoderThreads::kAuto,
                   Lender* lender = nullptr);
// Starts behind the magic letters. A header announcing more than
// `maxOutput` bytes is refused before anything is written.
Stats DecompressWith(model::Model& model, Source& in, Sink& out, Observer* observer,
                     std::uint64_t maxOutput = kNoLimit, Lender* lender = nullptr);

}  // namespace tuvik::coding

#endif  // TUVIK_CODING_CODING_LOOPS_H_
