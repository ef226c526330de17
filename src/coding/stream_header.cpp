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
  // The same reads and the same judgements, in the same order, as the
  // decoder makes at the start of a stream.
  const std::uint64_t order = static_cast<std::uint64_t>(coding::GetVarint(*in));
  if (order < kMinOrder || order > kMaxOrder) coding::ThrowCorrupt(coding::kInvalidOrder);
  const std::int64_t fileSize = coding::GetVarint(*in);
  if (fileSize < 0) coding::ThrowCorrupt(coding::kInvalidSize);
  StreamHeader header;
  header.order = static_cast<int>(order);
  header.size = fileSize;
  header.length = 4 + static_cast<std::size_t>(in->Consumed());
  return header;
}

}  // namespace tuvik
