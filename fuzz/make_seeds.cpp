// Writes the seed corpora of the fuzz targets from small synthetic inputs
// and from any files named on the command line (the test fixtures), so that
// a clean clone can build them without outside data.
//
//   fuzz_make_seeds OUTDIR [FILE...]
//
// OUTDIR/decode receives whole .ziz streams (a file that already is one is
// copied as it stands), OUTDIR/roundtrip receives the two control bytes of
// the round-trip target (the order) followed by the data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tuvik/tuvik.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Seeds stay small: the fuzzer mutates them thousands of times a second.
constexpr std::size_t kMaxSeedData = std::size_t{8} << 10;
constexpr std::size_t kMaxHighOrderData = 512;

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A fixed pseudo-random generator, so the seeds are the same on every build.
Bytes Noise(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(seed >> 24);
  }
  return out;
}

std::vector<std::pair<std::string, Bytes>> SyntheticInputs() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  inputs.emplace_back("empty", Bytes{});
  inputs.emplace_back("a", Text("a"));
  inputs.emplace_back("aaa", Bytes(3000, 'a'));
  inputs.emplace_back("alphabet", Text("abcdefghijklmnopqrstuvwxyz"));
  std::string prose;
  for (int i = 0; i < 40; ++i) {
    prose += "The quick brown fox jumps over the lazy dog; line " + std::to_string(i) + ".\n";
  }
  inputs.emplace_back("prose", Text(prose));
  Bytes values;
  for (int i = 0; i < 1024; ++i) values.push_back(static_cast<unsigned char>(i));
  inputs.emplace_back("counting", values);
  inputs.emplace_back("noise", Noise(4096, 12345));
  // A random block repeated: long contexts that only high orders can use.
  Bytes block = Noise(300, 777);
  Bytes repeated;
  for (int i = 0; i < 6; ++i) repeated.insert(repeated.end(), block.begin(), block.end());
  inputs.emplace_back("repeated", repeated);
  // Records of little-endian integers: structure at a stride.
  Bytes records;
  for (std::uint32_t i = 0; i < 512; ++i) {
    std::uint32_t v = i * i * 2654435761u;
    for (int k = 0; k < 4; ++k) records.push_back(static_cast<unsigned char>(v >> (8 * k)));
  }
  inputs.emplace_back("records", records);
  // Every byte value after each other value: many multi-symbol nodes.
  Bytes pairs;
  for (int a = 0; a < 64; ++a) {
    for (int b = 0; b < 64; ++b) {
      pairs.push_back(static_cast<unsigned char>(a * 4));
      pairs.push_back(static_cast<unsigned char>(b * 4 + 1));
    }
  }
  inputs.emplace_back("pairs", pairs);
  return inputs;
}

// Streams that stop in the header, in the ways the header can be wrong.
std::vector<std::pair<std::string, Bytes>> HeaderCases() {
  const Bytes magic(tuvik::kMagic, tuvik::kMagic + 4);
  auto with = [&](Bytes tail) {
    Bytes b = magic;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  return {
      {"magic-only", magic},
      {"order-0", with({0x00, 0x00})},
      {"order-4097", with({0x81, 0x1F, 0x00})},
      {"order-4096-empty", with({0x80, 0x1F, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"size-overflow", with({0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80})},
      {"size-negative", with({0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      // 2^62 bytes announced, a short payload.
      {"size-huge", with({0x05, 0x80, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0x3E, 0x00,
                          0x12, 0x34, 0x56, 0x78, 0x9A})},
  };
}

// The control word of the round-trip target: this order, whole reads, streams.
Bytes RoundTripSeed(int order, const Bytes& data) {
  const unsigned control = static_cast<unsigned>(order - 1);
  Bytes seed{static_cast<unsigned char>(control), static_cast<unsigned char>(control >> 8)};
  seed.insert(seed.end(), data.begin(), data.end());
  return seed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTDIR [FILE...]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  const std::filesystem::path decode = root / "decode";
  const std::filesystem::path roundtrip = root / "roundtrip";
  std::filesystem::create_directories(decode);
  std::filesystem::create_directories(roundtrip);

  std::vector<std::pair<std::string, Bytes>> inputs = SyntheticInputs();
  std::size_t copied = 0;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    const std::string name = "fixture-" + path.filename().string();
    if (bytes.size() >= 4 && tuvik::HasMagic(bytes.data())) {
      if (bytes.size() <= 4 * kMaxSeedData) {
        WriteFile(decode / name, bytes);
        ++copied;
      }
      continue;
    }
    if (bytes.size() > kMaxSeedData) bytes.resize(kMaxSeedData);
    inputs.emplace_back(name, bytes);
  }

  static const int kOrders[] = {1, 2, 5, 12, 64, 4096};
  std::size_t written = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& [name, whole] = inputs[i];
    // Every input at the default order, and at two others that vary along
    // the list so that each order meets several inputs.
    const int orders[3] = {tuvik::kDefaultOrder, kOrders[i % 6], kOrders[(i + 3) % 6]};
    for (int order : orders) {
      // The fuzz targets code only a few hundred bytes at high orders.
      Bytes data = whole;
      if (order > 64 && data.size() > kMaxHighOrderData) data.resize(kMaxHighOrderData);
      const std::string tag = name + "-o" + std::to_string(order);
      WriteFile(decode / (tag + ".ziz"), tuvik::CompressBuffer(data.data(), data.size(), order));
      WriteFile(roundtrip / tag, RoundTripSeed(order, data));
      written += 2;
    }
  }
  for (const auto& [name, bytes] : HeaderCases()) {
    WriteFile(decode / ("header-" + name + ".ziz"), bytes);
    ++written;
  }
  std::printf("wrote %zu seeds, copied %zu streams into %s\n", written, copied, root.c_str());
  return 0;
}
