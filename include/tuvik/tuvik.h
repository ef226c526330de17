// Tuvik: a PPM compressor with adaptive secondary estimation and a
// carry-propagating range coder.
//
// The library compresses one byte stream into one .ziz stream and back. It
// never prints and never exits: every failure is thrown as tuvik::Error with
// a stable kind and the system's own message text. Each call of a one-shot
// function owns its model, and each context (Compressor, Decompressor) owns
// one, so any number of codecs can run in one process (on different threads
// too; one context is used by one thread at a time).
//
// Invalid arguments (an order outside 1..4096, a negative size) are
// tuvik::Error too, of kind kInvalidArgument.
//
// Exceptions of the caller's own objects: whatever a Source, a Sink or an
// Observer throws (tuvik::Error, std::bad_alloc, std::length_error, anything)
// reaches the caller unchanged, the same object. kOutOfMemory and kTooLarge
// come only from the codec's own memory.
#ifndef TUVIK_TUVIK_H_
#define TUVIK_TUVIK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// TUVIK_VERSION_MAJOR, _MINOR, _PATCH, _NUMBER and _STRING.
#include "tuvik/tuvik_version.h"

// The library is built with hidden symbols; what this header declares is its
// whole interface, exported from the shared library (the classes too, so
// that an Error thrown inside it can be caught outside).
#pragma GCC visibility push(default)

namespace tuvik {

// TUVIK_VERSION_STRING of the library linked, which may be newer than the
// header a program was built with.
const char* Version();

inline constexpr int kMinOrder = 1;
inline constexpr int kMaxOrder = 4096;
inline constexpr int kDefaultOrder = 5;

// The four bytes every .ziz file starts with: the letters ZIZ and version 10.
inline constexpr unsigned char kMagic[4] = {0x5A, 0x49, 0x5A, 0x0A};

enum class ErrorKind {
  kCorruptData,    // damaged or truncated compressed data; what() is the full message
  kNotTuvik,       // the magic letters or the version do not match
  kIo,             // a source or sink failed; errnum() holds the system error
  kInputChanged,   // the input ended before the size announced to Compress
  kOutOfMemory,    // the model could not grow
  kTooLarge,       // a request beyond the largest array the model can hold
  kInternal,       // the model found itself inconsistent while compressing
  kLimitExceeded,  // decoding would pass a DecodeLimits limit; nothing past it was written
  kInvalidArgument,  // an order outside 1..4096 or a negative size given to Compress
  kBufferTooSmall,   // the caller's output buffer cannot hold the result
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, int errnum = 0)
      : std::runtime_error(message), kind_(kind), errnum_(errnum) {}
  // kLimitExceeded errors, with what the stream needs.
  static Error MemoryLimit(const std::string& message, std::uint64_t needed) {
    Error e(ErrorKind::kLimitExceeded, message);
    e.neededMemory_ = needed;
    return e;
  }
  static Error OutputLimit(const std::string& message, std::uint64_t needed) {
    Error e(ErrorKind::kLimitExceeded, message);
    e.neededOutput_ = needed;
    return e;
  }
  // kBufferTooSmall, with the bytes the output needs when they are known.
  static Error BufferTooSmall(const std::string& message, std::uint64_t needed) {
    Error e(ErrorKind::kBufferTooSmall, message);
    e.neededOutput_ = needed;
    return e;
  }

  ErrorKind kind() const { return kind_; }
  // The errno value of a kIo error, 0 otherwise.
  int errnum() const { return errnum_; }
  // Of a kLimitExceeded error for the output: the bytes the stream
  // announces; of kBufferTooSmall from a decoding call, the same. 0
  // otherwise.
  std::uint64_t neededOutput() const { return neededOutput_; }
  // Of a kLimitExceeded error for the memory: the least memory (its tables
  // included) with which the model goes on where it stopped: with less, a
  // retry stops at the same byte; with this much it gets past that growth.
  // How much a stream needs in all shows only as it is decoded, so a caller
  // that retries raises the limit beyond it (by half as much again, say).
  // 0 otherwise.
  std::uint64_t neededMemory() const { return neededMemory_; }

 private:
  ErrorKind kind_;
  int errnum_;
  std::uint64_t neededMemory_ = 0;
  std::uint64_t neededOutput_ = 0;
};

// A source of bytes. Read fills up to n bytes and returns how many it gave;
// 0 means end of input. It reports a failure by throwing (tuvik::Error of
// kind kIo is the convention). Called once per buffer, never per byte.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::size_t Read(unsigned char* buffer, std::size_t n) = 0;
};

// A sink of bytes. Write takes all n bytes or throws. Once it has thrown, the
// codec never calls it again in that call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const unsigned char* data, std::size_t n) = 0;
};

// Notices a long run gives while it works. Both are optional.
class Observer {
 public:
  virtual ~Observer() = default;
  // At every 2^20 bytes coded (0 included): percent = position * 100 / size.
  virtual void Progress(long long /*percent*/) {}
  // The model reached its size limit and starts afresh (coding goes on).
  virtual void Restart() {}
};

struct Stats {
  std::uint64_t bytesRead = 0;     // consumed from the source
  std::uint64_t bytesWritten = 0;  // given to the sink
  std::uint64_t modelSizeMB = 0;   // the model's size statistic at the end
  std::uint64_t nodeCount = 0;     // context nodes at the end
};

// Compresses exactly `size` bytes of `in` at model order `order` (1..4096).
// Throws kInputChanged if `in` ends earlier, kInvalidArgument for an order
// outside 1..4096 or a negative size. Bytes after `size` are not coded,
// but `in` is read in blocks of up to 64 KiB, so some may be taken from it;
// Stats::bytesRead says where the coded part ended.
//
// Memory: about 13 MiB of tables plus a model that grows with the input,
// much faster at high orders; decompressing needs the same again.
//
// Threads: at orders 16 to 23 on 48 MiB of input or more, when the
// process may run on more than one CPU, the call codes on a second thread
// of its own while the model runs on the calling thread (4 MiB more
// memory), and ends it before it returns; elsewhere the thread was found
// no faster and it runs on the calling thread alone (Compressor::SetThreads
// chooses otherwise). The bytes are the same either way, and `in`, `out` and
// the observer are only ever called from the calling thread.
Stats Compress(Source& in, std::int64_t size, Sink& out, int order = kDefaultOrder,
               Observer* observer = nullptr);

// Whether a compression call may code on a second thread of its own (see
// Compress): kAuto where paired runs found it faster, kOne never, kTwo
// whenever a thread can be had. The bytes are the same in every case.
enum class Threads { kAuto, kOne, kTwo };

// Buffers of the step calls, as zstd's ZSTD_inBuffer and ZSTD_outBuffer: a
// call uses data[pos..size) and advances pos past what it took or wrote.
struct InBuffer {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
};
struct OutBuffer {
  unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
};

// The most bytes a stream of `size` input bytes at model order `order`
// takes, whatever the bytes are; 0 for an order outside 1..4096 or a bound
// above 2^64 - 1. The format has no stored mode, so the bound follows from
// the range coder and the model's least probability:
//
// - every step of the coder (a binary decision or a frequency code) starts
//   with a range R of at least 2^24 and leaves at least floor(R / 65536) of
//   it: an estimate is at least 1/65536 of either side, and a frequency at
//   least 1 of a total below 65536. That is at most 16.006 bits, and the
//   payload is five bytes plus one per 8 bits lost, so at most
//   2 * S + S / 1024 + 1 + 5 bytes for S steps;
// - one byte makes at most order + 3 steps: an escape decision in each node
//   of the context chain that escapes (order + 1 nodes at the most), and in
//   the node that codes it at most two decisions and a frequency code (or
//   the order -1 code's one frequency code after every node escaped);
// - the header takes 4 bytes and two variable-length integers, the check 4.
//
// So at most about 2 * (order + 3) bytes a byte: 16 at order 5. Real data,
// random bytes included, stays near its own size; the bound is for sizing a
// buffer that can never be too small (CompressInto).
std::uint64_t CompressBound(std::uint64_t size, int order = kDefaultOrder);

// Limits for decoding streams from others, like xz's memory limit and zstd's
// window limit. A stream that needs more ends in ErrorKind::kLimitExceeded.
// Each limit is set by name, so that the two cannot be swapped unseen:
//
//   DecodeLimits().SetMaxMemory(256 << 20).SetMaxOutput(1 << 30)
inline constexpr std::uint64_t kNoLimit = UINT64_MAX;
class DecodeLimits {
 public:
  constexpr DecodeLimits() = default;

  // Bytes of model: its fixed tables (about 12.8 MiB) and its two arrays as
  // reserved. A stream whose model grows past it stops there, after handing
  // the sink what it decoded so far, as with any other failure (a step
  // stream waits there for a higher limit: Decompressor::DecompressStep).
  constexpr DecodeLimits& SetMaxMemory(std::uint64_t bytes) {
    maxMemory_ = bytes;
    return *this;
  }
  // Bytes of output. A header announcing more is refused before anything is
  // written (and, by DecompressBuffer, before anything is allocated).
  constexpr DecodeLimits& SetMaxOutput(std::uint64_t bytes) {
    maxOutput_ = bytes;
    return *this;
  }

  constexpr std::uint64_t maxMemory() const { return maxMemory_; }
  constexpr std::uint64_t maxOutput() const { return maxOutput_; }

 private:
  std::uint64_t maxMemory_ = kNoLimit;
  std::uint64_t maxOutput_ = kNoLimit;
};

// How much of a stream's announced output the buffer calls allocate ahead:
// all of it, but never more than the output limit or 16 MiB (a damaged
// header may announce far more than its stream holds). For a caller's own
// Sink that collects the output in memory as well.
std::size_t OutputToReserve(std::uint64_t announced, const DecodeLimits& limits);

// Decompresses a whole .ziz stream, magic letters included. Bytes behind the
// check are not decoded (as with Compress, a block read may take some of
// them from `in`). A foreign stream throws kNotTuvik (the front end
// prefixes its what() with the file name).
Stats Decompress(Source& in, Sink& out, Observer* observer = nullptr);

// Decompresses a stream whose four magic bytes the caller has already read
// and checked with HasMagic; bytesRead does not count them.
Stats DecompressAfterMagic(Source& in, Sink& out, Observer* observer = nullptr);

// The same within limits.
Stats Decompress(Source& in, Sink& out, const DecodeLimits& limits, Observer* observer = nullptr);
Stats DecompressAfterMagic(Source& in, Sink& out, const DecodeLimits& limits,
                           Observer* observer = nullptr);

// True when the four bytes are the magic letters and the version.
bool HasMagic(const unsigned char bytes[4]);

// Conveniences over memory buffers.
std::vector<unsigned char> CompressBuffer(const unsigned char* data, std::size_t size,
                                          int order = kDefaultOrder);
std::vector<unsigned char> DecompressBuffer(const unsigned char* data, std::size_t size);
std::vector<unsigned char> DecompressBuffer(const unsigned char* data, std::size_t size,
                                            const DecodeLimits& limits);

// Reusable contexts, like zstd's CCtx and DCtx. A context keeps its model
// (13 MB of tables and the two arrays' mappings) from one call to the next
// and puts it back into its initial state at the start of each call, so
// many small calls do not pay for the model each time. Every call gives
// exactly the bytes of the one-shot function, also after a call that failed.
// The model is made at the first call; its failure there is kOutOfMemory.
// A step stream (below) in progress holds the model: any other call on the
// context abandons it first.
class Compressor {
 public:
  Compressor();
  ~Compressor();
  Compressor(Compressor&&) noexcept;
  Compressor& operator=(Compressor&&) noexcept;

  // As tuvik::Compress and tuvik::CompressBuffer.
  Stats Compress(Source& in, std::int64_t size, Sink& out, int order = kDefaultOrder,
                 Observer* observer = nullptr);
  std::vector<unsigned char> CompressBuffer(const unsigned char* data, std::size_t size,
                                            int order = kDefaultOrder);
  // Compresses the `size` bytes of `data` to `out`.
  Stats Compress(const unsigned char* data, std::size_t size, Sink& out,
                 int order = kDefaultOrder);
  // Compresses into the caller's `capacity` bytes at `dst` and returns the
  // stream's length; kBufferTooSmall when it does not fit (CompressBound
  // always does). What `dst` holds after a failure is unspecified.
  std::size_t CompressInto(const unsigned char* data, std::size_t size, unsigned char* dst,
                           std::size_t capacity, int order = kDefaultOrder);

  // The second thread of the calls with a Source, a Sink or a buffer;
  // kAuto until set. It is the default because that is where paired runs
  // found the thread faster and it changes no byte; a caller that must not
  // have threads started (a server with its own, a sandbox) sets kOne. The
  // step calls and CompressInto always run on the calling thread alone.
  void SetThreads(Threads threads);

  // Step by step: StartStream announces the size and the order (the header
  // records the size, so it must be known first); then CompressStep, over
  // and over, takes input from `in` and writes the stream to `out`, each as
  // far as it can, until it returns true at the end of the stream.
  // `lastInput` says that `in` holds the last of the input: a stream that
  // still wants bytes then fails with kInputChanged. Input beyond the size
  // is refused (kInvalidArgument) before anything is taken. A call returns
  // when it needs more input than `in` holds or more room than `out` has;
  // any sizes will do, one byte included. After the end or a failure the
  // next stream needs StartStream; StartStream in the middle of a stream
  // abandons it.
  void StartStream(std::int64_t size, int order = kDefaultOrder);
  bool CompressStep(InBuffer& in, OutBuffer& out, bool lastInput);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Decompressor {
 public:
  Decompressor();
  explicit Decompressor(const DecodeLimits& limits);
  ~Decompressor();
  Decompressor(Decompressor&&) noexcept;
  Decompressor& operator=(Decompressor&&) noexcept;

  // The limits of every later call, and the memory limit of a step stream
  // in progress (see DecompressStep).
  void SetLimits(const DecodeLimits& limits);
  DecodeLimits Limits() const;

  // As tuvik::Decompress, tuvik::DecompressAfterMagic and
  // tuvik::DecompressBuffer, within this context's limits.
  Stats Decompress(Source& in, Sink& out, Observer* observer = nullptr);
  Stats DecompressAfterMagic(Source& in, Sink& out, Observer* observer = nullptr);
  std::vector<unsigned char> DecompressBuffer(const unsigned char* data, std::size_t size);
  // Decompresses the stream at the start of the `size` bytes of `data` to
  // `out`; bytesRead says where it ended.
  Stats Decompress(const unsigned char* data, std::size_t size, Sink& out);
  // Decompresses into the caller's `capacity` bytes at `dst` and returns
  // the bytes written; kBufferTooSmall, before anything is written, when
  // the header announces more (neededOutput() says how much).
  std::size_t DecompressInto(const unsigned char* data, std::size_t size, unsigned char* dst,
                             std::size_t capacity);

  // Step by step: each call takes compressed bytes from `in` and writes
  // what they decode to to `out`, each as far as it can, and returns true
  // once the stream's check has been read and matched. It never takes a
  // byte past the check, so in.pos then marks where a following stream
  // starts, and the next call starts that one. A call returns false when
  // it needs more input than `in` holds or more room than `out` has; any
  // sizes will do, one byte included. `lastInput` says that no input
  // follows `in`: a stream cut short then fails as corrupt data at once.
  //
  // A failure ends the stream, except kLimitExceeded for the memory: the
  // decoding then waits inside the model's refused growth, with `in` and
  // `out` advanced over what it used until then. Raise the limit
  // (SetLimits, to at least neededMemory()) and call again with the input
  // that follows, and the stream goes on where it stopped; with too little,
  // the call is refused again at once, taking and giving nothing. Nothing
  // is decoded twice and no input is kept. SetLimits applies to the streams
  // started after it and its memory limit also to a step stream in
  // progress that runs under one (lowering it gives nothing back; a later
  // growth is refused). ResetStream abandons a stream part way, a waiting
  // one included.
  bool DecompressStep(InBuffer& in, OutBuffer& out, bool lastInput = false);
  void ResetStream();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The header at the start of every .ziz stream.
struct StreamHeader {
  int order = 0;           // the model order, 1..4096
  std::int64_t size = 0;   // bytes of uncompressed data
  std::size_t length = 0;  // bytes the header takes, the magic letters included
};

// No header is longer: the magic letters and two variable-length integers
// of at most 9 bytes each.
inline constexpr std::size_t kMaxHeaderSize = 22;

// As ReadStreamHeader, but bytes that end inside the header are no error:
// false then, and the caller reads more (kMaxHeaderSize are always enough).
// Foreign magic letters fail as soon as they differ.
bool TryReadStreamHeader(const unsigned char* data, std::size_t size, StreamHeader& header);

// Judges the header in the first `size` bytes of a stream (kMaxHeaderSize
// are always enough) exactly as Decompress would, with the same error kinds
// and messages: kNotTuvik for foreign magic letters or version, kCorruptData
// for bytes that end inside the header, an overflowing field, or an order
// or size out of range. Lets a caller refuse a bad stream before it
// prepares anything for the output.
StreamHeader ReadStreamHeader(const unsigned char* data, std::size_t size);

}  // namespace tuvik

#pragma GCC visibility pop

#endif  // TUVIK_TUVIK_H_
