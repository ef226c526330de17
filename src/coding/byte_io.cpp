#include "coding/byte_io.h"

namespace tuvik::coding {

bool ByteReader::Refill() {
  if (ended_) return false;
  std::size_t n = source_.Read(buffer_, kBufferSize);
  if (n == 0) {
    // A source that said "end" once is not asked again: files, pipes and
    // terminals may otherwise give more bytes later.
    ended_ = true;
    return false;
  }
  cur_ = buffer_;
  end_ = buffer_ + n;
  refilled_ += n;
  return true;
}

void ByteWriter::Drain() {
  std::size_t n = static_cast<std::size_t>(cur_ - buffer_);
  // Count the bytes as written only once the sink took them.
  sink_.Write(buffer_, n);
  drained_ += n;
  cur_ = buffer_;
}

}  // namespace tuvik::coding
