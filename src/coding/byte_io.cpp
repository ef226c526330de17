#include "coding/byte_io.h"

namespace tuvik::coding {

ByteReader::ByteReader(Source& source, bool check, Lender* lender)
    : source_(source), lender_(lender), check_(check, buffer_) {
  if (lender_ != nullptr) lender_->reader_ = this;
}

ByteReader::~ByteReader() {
  if (lender_ != nullptr) lender_->Leave(this);
}

void ByteReader::GiveBack() {
  check_.FoldTo(cur_);
  refilled_ -= static_cast<std::uint64_t>(end_ - cur_);
  end_ = cur_;
}

bool ByteReader::Refill() {
  if (ended_) return false;
  // Every byte of the buffer has been handed out.
  check_.FoldTo(cur_);
  // Lent input is handed out where it lies; a source's is read into the buffer.
  const unsigned char* data = buffer_;
  std::size_t n = 0;
  if (lender_ != nullptr) {
    n = lender_->LendInput(&data);
  } else {
    try {
      n = source_.Read(buffer_, kBufferSize);
    } catch (...) {
      throw CallerFailure{std::current_exception()};
    }
  }
  if (n == 0) {
    // A source that said "end" once is not asked again: files, pipes and
    // terminals may otherwise give more bytes later.
    ended_ = true;
    return false;
  }
  cur_ = data;
  check_.Restart(data);
  end_ = data + n;
  refilled_ += n;
  return true;
}

ByteWriter::ByteWriter(Sink& sink, bool check, Lender* lender)
    : sink_(sink), lender_(lender), check_(check, buffer_) {
  if (lender_ != nullptr) {
    lender_->writer_ = this;
    limit_ = cur_;  // the first Put asks for room
  }
}

ByteWriter::~ByteWriter() {
  if (lender_ != nullptr) lender_->Leave(this);
}

void ByteWriter::Settle() {
  check_.FoldTo(cur_);
  drained_ += static_cast<std::uint64_t>(cur_ - base_);
  base_ = cur_;
  limit_ = cur_;
}

void ByteWriter::Drain() {
  if (lender_ != nullptr) {
    Settle();
    unsigned char* room = nullptr;
    const std::size_t n = lender_->LendRoom(&room);
    base_ = cur_ = room;
    limit_ = room + n;
    check_.Restart(room);
    return;
  }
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
