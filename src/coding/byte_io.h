// Byte-at-a-time input and output over a Source and a Sink.
//
// The coders read and write single bytes; these buffers make that a load or
// a store plus a compare. The Source or Sink is called once per kBufferSize
// bytes, so its virtual call never sits on the per-byte path.
//
// Either can keep the CRC-32C of the bytes that pass through it (the
// uncompressed side of a stream), folded a buffer at a time, so that the
// check costs nothing per byte.
//
// Whatever the Source or the Sink throws leaves here wrapped in
// CallerFailure, so that the entry points can tell the caller's exceptions
// from the codec's own (a caller's std::bad_alloc is not the model's) and
// rethrow them unchanged. A Sink that threw is never called again.
#ifndef TUVIK_CODING_BYTE_IO_H_
#define TUVIK_CODING_BYTE_IO_H_

#include <cstddef>
#include <cstdint>
#include <exception>

#include "coding/crc32c.h"
#include "tuvik/tuvik.h"

namespace tuvik::coding {

// An exception of the caller's Source, Sink or Observer, on its way out.
struct CallerFailure {
  std::exception_ptr error;
};

inline constexpr std::size_t kBufferSize = 1 << 16;

class ByteReader {
 public:
  // `check`: keep the CRC of the bytes handed out.
  explicit ByteReader(Source& source, bool check = false)
      : source_(source), check_(check, buffer_) {}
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

  // The CRC register (not inverted) over every byte handed out so far.
  std::uint32_t CheckRegister() {
    check_.FoldTo(cur_);
    return check_.Register();
  }

 private:
  [[gnu::noinline]] bool Refill();

  Source& source_;
  unsigned char buffer_[kBufferSize];
  const unsigned char* cur_ = buffer_;
  const unsigned char* end_ = buffer_;
  std::uint64_t refilled_ = 0;  // bytes the source has given
  BufferCheck check_;
  bool ended_ = false;
};

class ByteWriter {
 public:
  // `check`: keep the CRC of the bytes put.
  explicit ByteWriter(Sink& sink, bool check = false) : sink_(sink), check_(check, buffer_) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  void Put(std::uint8_t byte) {
    if (cur_ == buffer_ + kBufferSize) [[unlikely]] Drain();
    *cur_++ = byte;
  }

  // Hands every buffered byte to the sink, unless the sink has failed.
  void Flush() {
    if (cur_ != buffer_ && !failed_) Drain();
  }

  std::uint64_t Written() const { return drained_ + static_cast<std::uint64_t>(cur_ - buffer_); }

  // The CRC register (not inverted) over every byte put so far.
  std::uint32_t CheckRegister() {
    check_.FoldTo(cur_);
    return check_.Register();
  }

 private:
  [[gnu::noinline]] void Drain();

  Sink& sink_;
  unsigned char buffer_[kBufferSize];
  unsigned char* cur_ = buffer_;
  std::uint64_t drained_ = 0;
  BufferCheck check_;
  bool failed_ = false;  // the sink threw: it gets nothing more
};

}  // namespace tuvik::coding

#endif  // TUVIK_CODING_BYTE_IO_H_
