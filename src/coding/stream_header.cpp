// The header judged on its own, from the first bytes of a stream, with the
// decoder's own readers and messages: a front end can refuse a broken file
// before it creates or empties anything, and DecompressBuffer can refuse an
// announced size over its limit before it allocates.
#include "coding/stream_header.h"

#include <cstring>
#include <memory>
#include <new>

#include "coding/byte_io.h"
#include "coding/coding_loops.h"
#include "coding/memory_source.h"
#include "common/errors.h"
#include "tuvik/tuvik.h"

namespace tuvik {

namespace coding {

void ReadMagic(Source& in) {
  unsigned char magic[4];
  std::size_t got = 0;
  while (got < 4) {
    const std::size_t n = in.Read(magic + got, 4 - got);
    if (n == 0) common::ThrowCorrupt(common::kUnexpectedEof);
    got += n;
  }
  if (!HasMagic(magic)) common::ThrowNotTuvik();
}

}  // namespace coding

bool HasMagic(const unsigned char bytes[4]) { return std::memcmp(bytes, kMagic, 4) == 0; }

StreamHeader ReadStreamHeader(const unsigned char* data, std::size_t size) {
  coding::MemorySource source(data, size);
  coding::ReadMagic(source);
  std::unique_ptr<coding::ByteReader> in;
  try {
    in = std::make_unique<coding::ByteReader>(source);
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::kOutOfMemory, common::kOutOfMemory);
  }
  const coding::HeaderFields fields = coding::GetHeaderFields(*in);
  StreamHeader header;
  header.order = fields.order;
  header.size = fields.size;
  header.length = 4 + static_cast<std::size_t>(in->Consumed());
  return header;
}

}  // namespace tuvik
