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
//
// Given a Lender (the step calls' channel), they use a caller's own
// buffers instead: the reader hands out input bytes where
// they lie and the writer puts bytes straight into the caller's room, so
// that a step call takes exactly the bytes the codec used and nothing is
// copied ahead. The per-byte path is the same compare either way.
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

class ByteReader;
class ByteWriter;

// Lends a caller's buffers to the reader and the writer made over it. The
// reader and the writer register themselves, so that the lender can settle
// what they took and put before the buffers change hands (Settle).
class Lender {
 public:
  virtual ~Lender() = default;
  // The next input bytes where they lie; 0 at the end of input.
  virtual std::size_t LendInput(const unsigned char** data) = 0;
  // Room for the next output bytes; never 0 (a lender throws instead).
  virtual std::size_t LendRoom(unsigned char** data) = 0;
  // A reader or writer going away settles and leaves.
  virtual void Leave(ByteReader* reader) = 0;
  virtual void Leave(ByteWriter* writer) = 0;

 protected:
  ByteReader* reader_ = nullptr;
  ByteWriter* writer_ = nullptr;
  friend class ByteReader;
  friend class ByteWriter;
};

class ByteReader {
 public:
  // `check`: keep the CRC of the bytes handed out.
  // `lender`: the step calls' channel, which `source` is.
  explicit ByteReader(Source& source, bool check = false, Lender* lender = nullptr);
  ~ByteReader();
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

  // Lent input: the first byte not yet handed out.
  const unsigned char* Next() const { return cur_; }
  // Lent input: gives the bytes not handed out back to the lender, every
  // byte handed out folded into the check; the next Get asks for more.
  void GiveBack();

 private:
  [[gnu::noinline]] bool Refill();

  Source& source_;
  Lender* lender_;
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
  explicit ByteWriter(Sink& sink, bool check = false, Lender* lender = nullptr);
  ~ByteWriter();
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  void Put(std::uint8_t byte) {
    if (cur_ == limit_) [[unlikely]] Drain();
    *cur_++ = byte;
  }

  // Hands every buffered byte to the sink, unless the sink has failed. Of
  // lent room it only settles (it never waits for room).
  void Flush() {
    if (lender_ != nullptr) {
      Settle();
    } else if (cur_ != base_ && !failed_) {
      Drain();
    }
  }

  std::uint64_t Written() const { return drained_ + static_cast<std::uint64_t>(cur_ - base_); }

  // The CRC register (not inverted) over every byte put so far.
  std::uint32_t CheckRegister() {
    check_.FoldTo(cur_);
    return check_.Register();
  }

  // Lent room: the first byte not yet put.
  unsigned char* Next() const { return cur_; }
  // Lent room: counts and folds every byte put; the next Put asks for room.
  void Settle();

 private:
  [[gnu::noinline]] void Drain();

  Sink& sink_;
  Lender* lender_;
  unsigned char buffer_[kBufferSize];
  unsigned char* base_ = buffer_;  // the bytes from here to cur_ are not yet drained
  unsigned char* cur_ = buffer_;
  unsigned char* limit_ = buffer_ + kBufferSize;
  std::uint64_t drained_ = 0;
  BufferCheck check_;
  bool failed_ = false;  // the sink threw: it gets nothing more
};

}  // namespace tuvik::coding

#endif  // TUVIK_CODING_BYTE_IO_H_
