// Time per call of the one-shot buffer functions against a reused context,
// for inputs of 100 B, 10 KB and 1 MB.
//
//   context_bench [file] [order]
//
// The input is the first bytes of `file` (default: generated text lines);
// order 5 unless given. Both ways are timed in alternating rounds, so that
// a change in the machine's load falls on both, and the median of the
// rounds is printed in milliseconds per call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tuvik/tuvik.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

Bytes Input(const char* path, std::size_t n) {
  Bytes out;
  if (path != nullptr) {
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (out.empty()) {
    for (int i = 0; out.size() < n; ++i) {
      const std::string line = "entry " + std::to_string(i * 7919 % 100003) + " done\n";
      out.insert(out.end(), line.begin(), line.end());
    }
  }
  while (out.size() < n) out.insert(out.end(), out.begin(), out.end());
  out.resize(n);
  return out;
}

template <class F>
double MillisPerCall(int calls, F f) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : nullptr;
  const int order = argc > 2 ? std::atoi(argv[2]) : tuvik::kDefaultOrder;
  struct Size {
    const char* label;
    std::size_t bytes;
    int calls;
  };
  const Size sizes[] = {{"100 B", 100, 40}, {"10 KB", 10000, 20}, {"1 MB", 1000000, 2}};
  constexpr int kRounds = 7;
  tuvik::Compressor compressor;
  tuvik::Decompressor decompressor;
  std::printf("order %d, median of %d rounds, ms per call\n\n", order, kRounds);
  std::printf("| input | compress | compress, context | decompress | decompress, context |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (const Size& s : sizes) {
    const Bytes data = Input(path, s.bytes);
    const Bytes packed = tuvik::CompressBuffer(data.data(), data.size(), order);
    if (compressor.CompressBuffer(data.data(), data.size(), order) != packed ||
        decompressor.DecompressBuffer(packed.data(), packed.size()) != data) {
      std::fprintf(stderr, "a context gave other bytes than the one-shot function\n");
      return 1;
    }
    std::vector<double> c, cc, d, dc;
    for (int r = 0; r < kRounds; ++r) {
      c.push_back(MillisPerCall(s.calls, [&] {
        tuvik::CompressBuffer(data.data(), data.size(), order);
      }));
      cc.push_back(MillisPerCall(s.calls, [&] {
        compressor.CompressBuffer(data.data(), data.size(), order);
      }));
      d.push_back(MillisPerCall(s.calls, [&] {
        tuvik::DecompressBuffer(packed.data(), packed.size());
      }));
      dc.push_back(MillisPerCall(s.calls, [&] {
        decompressor.DecompressBuffer(packed.data(), packed.size());
      }));
    }
    std::printf("| %s | %.3f | %.3f | %.3f | %.3f |\n", s.label, Median(c), Median(cc),
                Median(d), Median(dc));
  }
  return 0;
}
