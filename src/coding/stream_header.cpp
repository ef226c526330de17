// The header judged on its own, from the first bytes of a stream, with the
// decoder's own varint reader and messages: a front end can refuse a broken
// file before it creates or empties anything.
#include <memory>

#include "coding/byte_io.h"
#include "coding/coding_loops.h"
#include "coding/memory_source.h"
#include "common/errors.h"
#include "tuvik/tuvik.h"

namespace tuvik {
StreamHeader ReadStreamHeader(const unsigned char* data, std::size_t size) {
  if (size < 4) coding::ThrowCorrupt(coding::kUnexpectedEof);
  if (!HasMagic(data)) throw Error(ErrorKind::kNotTuvik, coding::kNotTuvikFormat);
  coding::MemorySource source(data + 4, size - 4);
  auto in = std::make_unique<coding::ByteReader>(source);
  // The decoder's own reading of the fields, so the two cannot disagree.
  const coding::HeaderFields fields = coding::GetHeaderFields(*in);
  StreamHeader header;
  header.order = fields.order;
  header.size = fields.size;
  header.length = 4 + static_cast<std::size_t>(in->Consumed());
  return header;
}

}  // namespace tuvik
