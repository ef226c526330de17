// Tuvik: a PPM compressor with adaptive secondary estimation and a
// carry-propagating range coder.
//
// The library compresses one byte stream into one .ziz stream and back. It
// never prints and never exits: every failure is thrown as tuvik::Error with
// a stable kind and the system's own message text. Each call owns its model,
// so any number of codecs can run in one process (on different threads too).
#ifndef TUVIK_TUVIK_H_
#define TUVIK_TUVIK_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The library is built with hidden symbols; what this header declares is its
// whole interface, exported from the shared library (the classes too, so
// that an Error thrown inside it can be caught outside).
#pragma GCC visibility push(default)

namespace tuvik {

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
  kInternal,       // the model found itself inconsistent
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, int errnum = 0)
      : std::runtime_error(message), kind_(kind), errnum_(errnum) {}
  ErrorKind kind() const { return kind_; }
  // The errno value of a kIo error, 0 otherwise.
  int errnum() const { return errnum_; }

 private:
  ErrorKind kind_;
  int errnum_;
};

// A source of bytes. Read fills up to n bytes and returns how many it gave;
// 0 means end of input. It reports a failure by throwing (tuvik::Error of
// kind kIo is the convention). Called once per buffer, never per byte.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::size_t Read(unsigned char* buffer, std::size_t n) = 0;
};

// A sink of bytes. Write takes all n bytes or throws.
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
// Throws kInputChanged if `in` ends earlier, std::invalid_argument for an
// order outside 1..4096 or a negative size. Bytes after `size` are not coded,
// but `in` is read in blocks of up to 64 KiB, so some may be taken from it;
// Stats::bytesRead says where the coded part ended.
//
// Memory: about 13 MiB of tables plus a model that grows with the input,
// much faster at high orders; decompressing needs the same again.
Stats Compress(Source& in, std::int64_t size, Sink& out, int order = kDefaultOrder,
               Observer* observer = nullptr);

// Decompresses a whole .ziz stream, magic letters included. Bytes behind the
// check are not decoded (as with Compress, a block read may take some of
// them from `in`). A foreign stream throws kNotTuvik, whose what() is
// "Not in Tuvik v0.10 format" (the front end prefixes the file name).
Stats Decompress(Source& in, Sink& out, Observer* observer = nullptr);

// Decompresses a stream whose four magic bytes the caller has already read
// and checked with HasMagic; bytesRead does not count them.
Stats DecompressAfterMagic(Source& in, Sink& out, Observer* observer = nullptr);

// True when the four bytes are the magic letters and the version.
bool HasMagic(const unsigned char bytes[4]);

// Conveniences over memory buffers.
std::vector<unsigned char> CompressBuffer(const unsigned char* data, std::size_t size,
                                          int order = kDefaultOrder);
std::vector<unsigned char> DecompressBuffer(const unsigned char* data, std::size_t size);

}  // namespace tuvik

#pragma GCC visibility pop

#endif  // TUVIK_TUVIK_H_
