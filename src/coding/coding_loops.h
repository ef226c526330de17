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
#include "model/model_store.h"
#include "tuvik/tuvik.h"

namespace tuvik::coding {

// Bijective base-128, least significant group first.
void PutVarint(ByteWriter& out, std::uint64_t v);
// Throws corrupt data at end of input or on a ninth byte of 128 or more.
std::int64_t GetVarint(ByteReader& in);

// The loops over a caller's model, so tests can run them with a lowered
// restart limit. `model` must be in its initial state (new, or after Reset).
Stats CompressWith(model::Model& model, Source& in, std::int64_t size, Sink& out, int order,
                   Observer* observer);
// Starts behind the magic letters. A header announcing more than
// `maxOutput` bytes is refused before anything is written.
Stats DecompressWith(model::Model& model, Source& in, Sink& out, Observer* observer,
                     std::uint64_t maxOutput = kNoLimit);

}  // namespace tuvik::coding

#endif  // TUVIK_CODING_CODING_LOOPS_H_
