// CRC-32C (Castagnoli, reflected, polynomial 0x82F63B78).
//
// The register starts at 0xFFFFFFFF; the stored check is its inverse. The
// check value of "123456789" is 0xE3069283.
#ifndef TUVIK_CODING_CRC32C_H_
#define TUVIK_CODING_CRC32C_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace tuvik::coding {

inline constexpr std::uint32_t kCrc32cPolynomial = 0x82F63B78u;

constexpr std::array<std::uint32_t, 256> MakeCrc32cTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t v = i;
    for (int round = 0; round < 8; ++round) v = (v >> 1) ^ ((v & 1) ? kCrc32cPolynomial : 0);
    table[i] = v;
  }
  return table;
}

inline constexpr std::array<std::uint32_t, 256> kCrc32cTable = MakeCrc32cTable();

inline std::uint32_t Crc32cByte(std::uint32_t crc, std::uint8_t byte) {
  return (crc >> 8) ^ kCrc32cTable[(crc ^ byte) & 0xFF];
}

// Folds n bytes into the register; uses the SSE4.2 instruction where the
// processor has it (identical values).
std::uint32_t Crc32cUpdate(std::uint32_t crc, const unsigned char* data, std::size_t n);

// The CRC of the bytes that pass through a buffer, folded in whenever the
// buffer's owner says how far they reach: nothing is done per byte. Off, it
// only keeps its place.
class BufferCheck {
 public:
  BufferCheck(bool on, const unsigned char* start) : on_(on), folded_(start) {}

  // Folds in the bytes from where the last fold ended up to `end`.
  void FoldTo(const unsigned char* end) {
    if (on_) crc_ = Crc32cUpdate(crc_, folded_, static_cast<std::size_t>(end - folded_));
    folded_ = end;
  }
  // The buffer starts again at `start`, every byte before it folded in.
  void Restart(const unsigned char* start) { folded_ = start; }
  // The register (not inverted).
  std::uint32_t Register() const { return crc_; }

 private:
  bool on_;
  const unsigned char* folded_;  // the bytes before it are in crc_
  std::uint32_t crc_ = 0xFFFFFFFF;
};

}  // namespace tuvik::coding

#endif  // TUVIK_CODING_CRC32C_H_
