// The public entry points: each call owns a fresh model, and the model's
// allocation failures become typed errors.
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "coding/coding_loops.h"
#include "common/errors.h"
#include "tuvik/tuvik.h"

namespace tuvik {
namespace {

template <class Body>
Stats WithModel(Body body) {
  try {
    auto model = std::make_unique<model::Model>();
    return body(*model);
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::kOutOfMemory, coding::kOutOfMemory);
  } catch (const std::length_error&) {
    throw Error(ErrorKind::kTooLarge, coding::kTooLarge);
  }
}

class MemorySource : public Source {
 public:
  MemorySource(const unsigned char* data, std::size_t size) : data_(data), left_(size) {}
  std::size_t Read(unsigned char* buffer, std::size_t n) override {
    if (n > left_) n = left_;
    if (n != 0) std::memcpy(buffer, data_, n);
    data_ += n;
    left_ -= n;
    return n;
  }

 private:
  const unsigned char* data_;
  std::size_t left_;
};

class VectorSink : public Sink {
 public:
  void Write(const unsigned char* data, std::size_t n) override {
    bytes.insert(bytes.end(), data, data + n);
  }
  std::vector<unsigned char> bytes;
};

}  // namespace

bool HasMagic(const unsigned char bytes[4]) { return std::memcmp(bytes, kMagic, 4) == 0; }

Stats Compress(Source& in, std::int64_t size, Sink& out, int order, Observer* observer) {
  if (order < kMinOrder || order > kMaxOrder) {
    throw std::invalid_argument("tuvik::Compress: order outside 1..4096");
  }
  if (size < 0) throw std::invalid_argument("tuvik::Compress: negative size");
  return WithModel([&](model::Model& m) {
    return coding::CompressWith(m, in, size, out, order, observer);
  });
}

Stats DecompressAfterMagic(Source& in, Sink& out, Observer* observer) {
  return WithModel(
      [&](model::Model& m) { return coding::DecompressWith(m, in, out, observer); });
}

Stats Decompress(Source& in, Sink& out, Observer* observer) {
  unsigned char magic[4];
  std::size_t got = 0;
  while (got < 4) {
    std::size_t n = in.Read(magic + got, 4 - got);
    if (n == 0) coding::ThrowCorrupt(coding::kUnexpectedEof);
    got += n;
  }
  if (!HasMagic(magic)) throw Error(ErrorKind::kNotTuvik, "Not in Tuvik v0.10 format");
  Stats stats = DecompressAfterMagic(in, out, observer);
  stats.bytesRead += 4;
  return stats;
}

std::vector<unsigned char> CompressBuffer(const unsigned char* data, std::size_t size,
                                          int order) {
  MemorySource in(data, size);
  VectorSink out;
  Compress(in, static_cast<std::int64_t>(size), out, order);
  return std::move(out.bytes);
}

std::vector<unsigned char> DecompressBuffer(const unsigned char* data, std::size_t size) {
  MemorySource in(data, size);
  VectorSink out;
  Decompress(in, out);
  return std::move(out.bytes);
}

}  // namespace tuvik
