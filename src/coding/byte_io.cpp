#include "coding/byte_io.h"

namespace tuvik::coding {

bool ByteReader::Refill() {
  if (ended_) return false;
  // Every byte of the buffer has been handed out.
  check_.FoldTo(cur_);
  std::size_t n = 0;
  try {
    n = source_.Read(buffer_, kBufferSize);
  } catch (...) {
    throw CallerFailure{std::current_exception()};
  }
  if (n == 0) {
    // A source that said "end" once is not asked again: files, pipes and
    // terminals may otherwise give more bytes later.
    ended_ = true;
    return false;
  }
  cur_ = buffer_;
  check_.Restart(buffer_);
  end_ = buffer_ + n;
  refilled_ += n;
  return true;
}

void ByteWriter::Drain() {
  std::size_t n = static_cast<std::size_t>(cur_ - buffer_);
  check_.FoldTo(cur_);
  if (failed_) {
    cur_ = buffer_;
    check_.Restart(buffer_);
    return;
  }
  // Count the bytes as written only once the sink took them.
  try {
    sink_.Write(buffer_, n);
  } catch (...) {
    failed_ = true;
    throw CallerFailure{std::current_exception()};
  }
  drained_ += n;
  cur_ = buffer_;
  check_.Restart(buffer_);
}

}  // namespace tuvik::coding
