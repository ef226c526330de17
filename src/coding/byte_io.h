// Byte-at-a-time input and output over a Source and a Sink.
//
// The coders read and write single bytes; these buffers make that a load or
// a store plus a compare. The Source or Sink is called once per kBufferSize
// bytes, so its virtual call never sits on the per-byte path.
#ifndef TUVIK_CODING_BYTE_IO_H_
#define TUVIK_CODING_BYTE_IO_H_

#include <cstddef>
#include <cstdint>

#include "tuvik/tuvik.h"

namespace tuvik::coding {

inline constexpr std::size_t kBufferSize = 1 << 16;

class ByteReader {
 public:
  explicit ByteReader(Source& source) : source_(source) {}
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  // The next byte, or -1 at end of input.
  int Get() {
    if (cur_ == end_) [[unlikely]] {
      if (!Refill()) return -1;
    }
    return *cur_++;
  }

  // Bytes handed out by Get so far.
  std::uint64_t Consumed() const { return refilled_ - static_cast<std::uint64_t>(end_ - cur_); }

 private:
  [[gnu::noinline]] bool Refill();

  Source& source_;
  unsigned char buffer_[kBufferSize];
  const unsigned char* cur_ = buffer_;
  const unsigned char* end_ = buffer_;
  std::uint64_t refilled_ = 0;  // bytes the source has given
  bool ended_ = false;
};

class ByteWriter {
 public:
  explicit ByteWriter(Sink& sink) : sink_(sink) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  void Put(std::uint8_t byte) {
    if (cur_ == buffer_ + kBufferSize) [[unlikely]] Drain();
    *cur_++ = byte;
  }

  // Hands every buffered byte to the sink.
  void Flush() {
    if (cur_ != buffer_) Drain();
  }

  std::uint64_t Written() const { return drained_ + static_cast<std::uint64_t>(cur_ - buffer_); }

 private:
  [[gnu::noinline]] void Drain();

  Sink& sink_;
  unsigned char buffer_[kBufferSize];
  unsigned char* cur_ = buffer_;
  std::uint64_t drained_ = 0;
};

}  // namespace tuvik::coding

#endif  // TUVIK_CODING_BYTE_IO_H_
