// The estimator tables: the initial curve, interpolation, adaptation toward
// each outcome, the bounds every point keeps, and countBucket.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "model/estimator_tables.h"
#include "model/model_store.h"
#include "recording_coder.h"
#include "test_support.h"

namespace tuvik::model {
namespace {

using test::BitEvent;
using test::kFreshCurve;

// A row with the curve every row starts with.
struct FreshRow {
  FreshRow() { table.Init(); }
  std::uint16_t* operator*() { return table.points[0]; }
  EstimatorTable<1> table;
};

TEST(Estimate, FreshRowIsNearlyTheIdentity) {
  FreshRow row;
  for (int k = 0; k < kPointsPerRow; ++k) ASSERT_EQ((*row)[k], kFreshCurve[k]) << "point " << k;
  for (std::uint32_t p16 = 0; p16 <= 65535; ++p16) {
    std::uint32_t expected = p16 == 0 ? 1 : p16 <= 61440 ? p16 : p16 - 1;
    Estimation e = Estimate(*row, p16);
    ASSERT_EQ(e.p16, expected) << "p16 " << p16;
    ASSERT_EQ(e.j, p16 >> 12) << "p16 " << p16;
  }
  EXPECT_EQ(Estimate(*row, 65535).p16, 65534u);
}

TEST(Estimate, FallingPairRoundsDown) {
  FreshRow row;
  (*row)[3] = 100;
  (*row)[4] = 50;
  EXPECT_EQ(Estimate(*row, 3 * 4096 + 1).p16, 99u);     // 100 - 50/4096, floored
  EXPECT_EQ(Estimate(*row, 3 * 4096 + 4095).p16, 50u);  // 100 - 49.99, floored
  EXPECT_EQ(Estimate(*row, 3 * 4096).p16, 100u);
  // A rising pair rounds down as well: toward the lower point.
  (*row)[3] = 50;
  (*row)[4] = 100;
  EXPECT_EQ(Estimate(*row, 3 * 4096 + 4095).p16, 99u);
}

struct AdaptCase {
  const char* name;
  std::uint32_t j;          // lower point adapted
  std::uint32_t point;      // which of the two to look at
  std::uint16_t start;      // its value before
  bool lowSide;
  int times;
  std::uint16_t expected;
};

void PrintTo(const AdaptCase& c, std::ostream* os) { *os << c.name; }

class AdaptFigures : public ::testing::TestWithParam<AdaptCase> {};

TEST_P(AdaptFigures, MovesOneSixtyFourthTowardTheOutcome) {
  const AdaptCase& c = GetParam();
  FreshRow row;
  (*row)[c.point] = c.start;
  for (int i = 0; i < c.times; ++i) Adapt(*row, c.j, c.lowSide);
  EXPECT_EQ((*row)[c.point], c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Points, AdaptFigures,
    ::testing::Values(AdaptCase{"MiddleLow", 8, 8, 32768, true, 1, 33279},
                      AdaptCase{"MiddleHigh", 8, 8, 32768, false, 1, 32256},
                      AdaptCase{"MiddleAsUpperPointLow", 7, 8, 32768, true, 1, 33279},
                      AdaptCase{"PointZeroLow", 0, 0, 1, true, 1, 1024},
                      AdaptCase{"PointZeroStaysAtOneHigh", 0, 0, 1, false, 500, 1},
                      AdaptCase{"SixtyThreeStaysHigh", 4, 4, 63, false, 500, 63},
                      AdaptCase{"SixtyFourFallsHigh", 4, 4, 64, false, 1, 63},
                      AdaptCase{"TopStaysLow", 4, 5, 65472, true, 500, 65472},
                      AdaptCase{"BelowTopRisesLow", 4, 5, 65471, true, 1, 65472},
                      AdaptCase{"PointSixteenStaysLow", 15, 16, 65535, true, 500, 65535},
                      AdaptCase{"PointSixteenHigh", 15, 16, 65535, false, 1, 64512}),
    [](const ::testing::TestParamInfo<AdaptCase>& point) { return point.param.name; });

TEST(Adapt, TouchesExactlyTheTwoPointsUsed) {
  FreshRow row;
  Adapt(*row, 8, true);
  for (std::uint32_t k = 0; k < 17; ++k) {
    if (k == 8 || k == 9) {
      EXPECT_GT((*row)[k], kFreshCurve[k]) << "point " << k;
    } else {
      EXPECT_EQ((*row)[k], kFreshCurve[k]) << "point " << k;
    }
  }
  EXPECT_EQ((*row)[9], 36864 + ((65535 - 36864) >> 6));
}

// Whatever sequence of outcomes a row sees, every point and every estimate
// stays at 1 or more, so every decision can be coded either way (65535 is the
// most a 16-bit point, and so an estimate between two, can hold).
TEST(Adapt, PointsStayInRangeUnderAnyOutcomes) {
  const std::uint32_t seed = 20240611;
  std::mt19937 rng(seed);
  FreshRow row;
  for (int i = 0; i < 200000; ++i) {
    std::uint32_t p16 = rng() & 0xFFFF;
    Estimation e = Estimate(*row, p16);
    ASSERT_GE(e.p16, 1u) << "seed " << seed << " step " << i;
    // Long one-sided stretches drive the points to their bounds; random
    // stretches then move them off again.
    int phase = (i >> 13) % 3;
    bool lowSide = phase == 0 ? true : phase == 1 ? false : (rng() & 1) != 0;
    Adapt(*row, e.j, lowSide);
  }
  for (std::uint32_t k = 0; k < 17; ++k) {
    EXPECT_GE((*row)[k], 1) << "point " << k;
  }
}

// A decision estimates, codes the estimate with bit 0 for the low side, and
// adapts toward the side coded; the decoder adapts toward the side it reads.
TEST(CodeDecision, CodesTheEstimateAndAdaptsTowardTheSide) {
  auto enc = std::make_unique<test::RecordingEncoder>();
  FreshRow encRow;
  (*encRow)[2] = 10000;
  (*encRow)[3] = 12000;
  const std::uint32_t p16 = 2 * 4096 + 2048;  // halfway between points 2 and 3
  EXPECT_TRUE(CodeDecision(enc->coder, *encRow, p16, true));
  EXPECT_FALSE(CodeDecision(enc->coder, *encRow, p16, false));
  std::uint16_t afterLow2 = 10000 + ((65535 - 10000) >> 6);
  std::uint16_t afterLow3 = 12000 + ((65535 - 12000) >> 6);
  std::uint32_t secondEstimate = afterLow2 + (((afterLow3 - afterLow2) * 2048) >> 12);
  ASSERT_EQ(enc->coder.log.size(), 2u);
  EXPECT_EQ(enc->coder.log[0], BitEvent(11000, 0));
  EXPECT_EQ(enc->coder.log[1], BitEvent(secondEstimate, 1));
  EXPECT_EQ((*encRow)[2], afterLow2 - (afterLow2 >> 6));
  EXPECT_EQ((*encRow)[3], afterLow3 - (afterLow3 >> 6));

  test::RecordingDecoder dec(enc->Finish());
  FreshRow decRow;
  (*decRow)[2] = 10000;
  (*decRow)[3] = 12000;
  EXPECT_TRUE(CodeDecision(dec.coder, *decRow, p16, false));  // the hint is ignored
  EXPECT_FALSE(CodeDecision(dec.coder, *decRow, p16, true));
  EXPECT_TRUE(test::SameEvents(enc->coder.log, dec.coder.log));
  for (int k = 0; k < 17; ++k) EXPECT_EQ((*decRow)[k], (*encRow)[k]) << "point " << k;
}

// Against the ranges written out by hand: every value of `last`, so each
// threshold is seen from both sides.
TEST(CountBucket, ThresholdsAndRanges) {
  const auto bucket = MakeCountBucket();
  for (const test::CountBucketRange& r : test::kCountBucketRanges) {
    for (int last = r.from; last <= r.to; ++last) {
      EXPECT_EQ(bucket[last], r.bucket) << "last " << last;
    }
  }
}

// Every row of the four tables in a new model holds the initial curve, and
// the model's countBucket is the table above.
TEST(ModelTables, StartWithTheInitialCurve) {
  auto m = std::make_unique<Model>();
  EXPECT_EQ(m->detEscapeTable.kRowCount, 131072u);
  EXPECT_EQ(m->escapeTable.kRowCount, 131072u);
  EXPECT_EQ(m->maskedEscapeTable.kRowCount, 65536u);
  EXPECT_EQ(m->firstEntryTable.kRowCount, 65536u);
  EXPECT_EQ(test::ChangedRows(m->detEscapeTable), std::vector<std::int64_t>{});
  EXPECT_EQ(test::ChangedRows(m->escapeTable), std::vector<std::int64_t>{});
  EXPECT_EQ(test::ChangedRows(m->maskedEscapeTable), std::vector<std::int64_t>{});
  EXPECT_EQ(test::ChangedRows(m->firstEntryTable), std::vector<std::int64_t>{});
  EXPECT_EQ(m->countBucket, test::ExpectedCountBucket());
}

}  // namespace
}  // namespace tuvik::model
