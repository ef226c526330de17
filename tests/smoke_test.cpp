/*
 * Packs a small file and unpacks it through the command-line program, requiring identical bytes
 * and empty output.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace tuvik::test {
namespace {

TEST(Smoke, BinaryRoundTripsASmallFile) {
  TempDir dir;
  Bytes data = RandomBytes(5000, 7);
  WriteFile(dir / "x", data);
  RunResult c = RunTuvik({"c", dir / "x"});
  ASSERT_EQ(c.exitCode, 0) << c.err;
  // The first run was given no output name; x.ziz is where its result is expected.
  RunResult d = RunTuvik({"d", dir / "x.ziz", dir / "y"});
  ASSERT_EQ(d.exitCode, 0) << d.err;
  EXPECT_EQ(ReadFile(dir / "y"), data);
  EXPECT_EQ(c.out + d.out, "");
}

}  // namespace
}  // namespace tuvik::test
