// Round trip: any input compressed at any order decompresses to itself,
// through contexts reused from run to run, the decoder limited to the
// memory of the encoder's model and to the original's size.
//
// The first two bytes, read as a little-endian 16-bit control word, choose:
//   bits 0-11  the order: bits 0-11 plus one (1 to 4096) when bit 15 is 0;
//   bit 15     small orders: 1 + (bits 0-11 mod 24), where most of the
//              model's paths are reached with short inputs;
//   bit 12     the compressor's source hands out its bytes in uneven pieces;
//   bit 13     so does the decompressor's;
//   bit 14     the memory conveniences are used instead of the streams.
// The rest is the data, at most kMaxInput bytes and at most what the order
// allows (MaxCodedBytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::fuzz {
namespace {

constexpr std::size_t kMaxInput = std::size_t{1} << 16;

// Progress comes at every 2^20 bytes, 0 included, so a run this short sees
// exactly one notice, of 0 percent, unless it is empty; a restart needs
// billions of records and never comes.
class CheckingObserver : public Observer {
 public:
  explicit CheckingObserver(std::size_t n) : n_(n) {}
  void CheckDone() const {
    if (notices_ != (n_ != 0 ? 1 : 0)) Finding(std::to_string(notices_) + " progress notices");
  }
  void Progress(long long percent) override {
    if (percent != 0) Finding("progress of " + std::to_string(percent) + " percent");
    ++notices_;
  }
  void Restart() override { Finding("the model restarted"); }

 private:
  std::size_t n_;
  int notices_ = 0;
};

std::vector<unsigned char> CompressStream(const unsigned char* data, std::size_t n, int order,
                                          std::size_t step, std::uint64_t& modelMB) {
  PieceSource in(data, n, step);
  CappedSink out(SIZE_MAX);
  CheckingObserver observer(n);
  Stats stats = SharedCompressor().Compress(in, static_cast<std::int64_t>(n), out, order, &observer);
  observer.CheckDone();
  if (stats.bytesRead != n || in.Given() != n) {
    Finding("compress read " + std::to_string(stats.bytesRead) + " of " + std::to_string(n) +
            " bytes");
  }
  if (stats.bytesWritten != out.bytes.size()) Finding("compress miscounted its output");
  modelMB = stats.modelSizeMB;
  return std::move(out.bytes);
}

// The decoder's memory limit is the encoder's model, as its size statistic
// says, and 2 MiB for the pages that round it: a decoder needs no more.
std::vector<unsigned char> DecompressStream(const std::vector<unsigned char>& packed,
                                            std::size_t n, std::size_t step,
                                            std::uint64_t modelMB) {
  PieceSource in(packed.data(), packed.size(), step);
  CappedSink out(n);
  CheckingObserver observer(n);
  Decompressor& context = SharedDecompressor();
  context.SetLimits(DecodeLimits().SetMaxMemory((modelMB + 2) << 20).SetMaxOutput(n));
  Stats stats = context.Decompress(in, out, &observer);
  observer.CheckDone();
  if (stats.bytesRead != packed.size()) {
    Finding("decompress read " + std::to_string(stats.bytesRead) + " of " +
            std::to_string(packed.size()) + " compressed bytes");
  }
  if (stats.bytesWritten != out.bytes.size()) Finding("decompress miscounted its output");
  return std::move(out.bytes);
}

void RoundTrip(const unsigned char* data, std::size_t n) {
  if (n < 2) return;
  const unsigned control = data[0] | unsigned{data[1]} << 8;
  const unsigned v = control & 0xFFF;
  const int order = static_cast<int>(control & 0x8000 ? 1 + v % 24 : 1 + v);
  const std::size_t compressStep = control & 0x1000 ? 13 : 0;
  const std::size_t decompressStep = control & 0x2000 ? 7 : 0;
  const bool buffers = (control & 0x4000) != 0;
  data += 2;
  n = std::min(n - 2, MaxCodedBytes(static_cast<std::size_t>(order), kMaxInput));

  const std::string at = " at order " + std::to_string(order);
  std::vector<unsigned char> packed;
  std::uint64_t modelMB = kFuzzMemory >> 20;
  try {
    packed = buffers ? SharedCompressor().CompressBuffer(data, n, order)
                     : CompressStream(data, n, order, compressStep, modelMB);
  } catch (const Error& e) {
    Finding("compress" + at + " failed with " + KindName(e.kind()) + ": " + e.what());
  }

  // The header: magic letters, the order and the size as given; then a
  // payload starting with 0x00 and the four bytes of the check.
  std::vector<unsigned char> header(kMagic, kMagic + 4);
  PutVarint(header, static_cast<std::uint64_t>(order));
  PutVarint(header, n);
  if (packed.size() < header.size() + 5 + 4 ||
      !std::equal(header.begin(), header.end(), packed.begin()) || packed[header.size()] != 0) {
    Finding("compressed stream" + at + " does not start with the expected header");
  }

  std::vector<unsigned char> restored;
  try {
    if (buffers) {
      SharedDecompressor().SetLimits(DecodeLimits().SetMaxMemory(kFuzzMemory).SetMaxOutput(n));
    }
    restored = buffers ? SharedDecompressor().DecompressBuffer(packed.data(), packed.size())
                       : DecompressStream(packed, n, decompressStep, modelMB);
  } catch (const Error& e) {
    Finding("decompress" + at + " failed with " + KindName(e.kind()) + ": " + e.what());
  } catch (const OutputCapReached&) {
    Finding("decompress" + at + " wrote more than the original size");
  }
  if (restored.size() != n || !std::equal(restored.begin(), restored.end(), data)) {
    Finding("round trip" + at + " changed the data");
  }
}

}  // namespace
}  // namespace tuvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tuvik::fuzz::RoundTrip(data, size);
  return 0;
}
