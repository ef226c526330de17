// Adaptive estimator tables: secondary estimation of binary decisions.
//
// A row is a 17-point piecewise-linear curve: point k is the output for the
// input probability k * 4096 (16-bit fixed point, p16 = 65536 * n / d). The
// output is the probability of the decision's low side, which the range
// coder codes as bit 0. After each decision the two points used move 1/64 of
// the way toward the outcome. Every point stays within 1..65535: a point
// below 64 is never lowered, a point above 65471 never raised.
#ifndef TUVIK_MODEL_ESTIMATOR_TABLES_H_
#define TUVIK_MODEL_ESTIMATOR_TABLES_H_

#include <array>
#include <cassert>
#include <cstdint>

namespace tuvik::model {

inline constexpr int kPointsPerRow = 17;

template <std::uint32_t kRows>
struct EstimatorTable {
  static constexpr std::uint32_t kRowCount = kRows;
  std::uint16_t points[kRows][kPointsPerRow];

  // The near-identity curve every row starts with.
  void Init() {
    for (auto& row : points) {
      row[0] = 1;
      for (int k = 1; k < 16; ++k) row[k] = static_cast<std::uint16_t>(4096 * k);
      row[16] = 65535;
    }
  }
};

struct Estimation {
  std::uint32_t p16;  // coded probability of the low side, 1..65535
  std::uint32_t j;    // lower of the two points used, 0..15
};

// The input probability is below 65536: every caller divides by a total
// that exceeds the numerator's count.
inline Estimation Estimate(const std::uint16_t* row, std::uint32_t p16) {
  assert(p16 <= 65535);
  std::uint32_t j = p16 >> 12;
  std::int32_t f = static_cast<std::int32_t>(p16 & 0xFFF);
  std::int32_t a = row[j];
  std::int32_t b = row[j + 1];
  // Arithmetic shift: a falling pair rounds toward minus infinity.
  return {static_cast<std::uint32_t>(a + (((b - a) * f) >> 12)), j};
}

inline void Adapt(std::uint16_t* row, std::uint32_t j, bool lowSide) {
  for (std::uint32_t k = j; k <= j + 1; ++k) {
    std::uint16_t x = row[k];
    row[k] = lowSide ? static_cast<std::uint16_t>(x + ((65535 - x) >> 6))
                     : static_cast<std::uint16_t>(x - (x >> 6));
  }
}

// An encoder that leaves the tables and the range coder to another thread
// (coding/deferred_encoder.h): the model's side neither reads nor fetches a
// row.
template <class Coder>
concept DefersCoding = requires { requires Coder::kDeferred; };

// One binary decision through a table row and the coder: the encoder codes
// `lowSide`, the decoder ignores it and returns the side it reads. An
// encoder that defers its coding to another thread is handed the decision
// as it stands, and runs it through here later.
template <class Coder>
[[gnu::always_inline]] inline bool CodeDecision(Coder& coder, std::uint16_t* row,
                                                std::uint32_t p16, bool lowSide) {
  if constexpr (DefersCoding<Coder>) {
    coder.RecordDecision(row, p16, lowSide);
  } else {
    Estimation e = Estimate(row, p16);
    lowSide = coder.CodeBit(lowSide ? 0 : 1, e.p16) == 0;
    Adapt(row, e.j, lowSide);
  }
  return lowSide;
}

// Number of the thresholds 3, 5, 8, 13, 20, 33, 54 that `last` exceeds.
constexpr std::array<std::uint8_t, 256> MakeCountBucket() {
  std::array<std::uint8_t, 256> bucket{};
  constexpr int kThresholds[] = {3, 5, 8, 13, 20, 33, 54};
  for (int i = 0; i < 256; ++i) {
    int b = 0;
    for (int t : kThresholds) b += i > t;
    bucket[i] = static_cast<std::uint8_t>(b);
  }
  return bucket;
}

}  // namespace tuvik::model

#endif  // TUVIK_MODEL_ESTIMATOR_TABLES_H_
