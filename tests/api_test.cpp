// The C++ interface's promises about itself: every failure is a
// tuvik::Error, bad arguments included, and the version it reports is the
// one its header and the project declare.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::test {
namespace {

struct BadCall {
  const char* name;
  int order;
  std::int64_t size;
  const char* message;
};

const BadCall kBadCalls[] = {
    {"order 0", 0, 3, "Invalid argument: model order outside 1..4096"},
    {"order -5", -5, 3, "Invalid argument: model order outside 1..4096"},
    {"order 4097", 4097, 3, "Invalid argument: model order outside 1..4096"},
    {"negative size", 5, -1, "Invalid argument: negative input size"},
};

// Through the one-shot function and a context, before the sink hears of
// anything; the context works afterwards.
TEST(Api, BadArgumentsAreErrorsOfTheirOwnKind) {
  const Bytes data = {'a', 'b', 'c'};
  Compressor context;
  for (const BadCall& c : kBadCalls) {
    SCOPED_TRACE(c.name);
    for (int way = 0; way < 2; ++way) {
      BytesSource in(data);
      BytesSink out;
      try {
        if (way == 0) Compress(in, c.size, out, c.order);
        if (way == 1) context.Compress(in, c.size, out, c.order);
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::kInvalidArgument);
        EXPECT_STREQ(e.what(), c.message);
      }
      EXPECT_TRUE(out.bytes.empty());
    }
    if (c.size == 3) {
      try {
        CompressBuffer(data.data(), data.size(), c.order);
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::kInvalidArgument);
      }
    }
  }
  const Bytes packed = context.CompressBuffer(data.data(), data.size(), 5);
  EXPECT_TRUE(DecompressBuffer(packed.data(), packed.size()) == data);
}

TEST(Api, VersionAgreesWithTheHeaderAndTheProject) {
  EXPECT_STREQ(Version(), TUVIK_VERSION_STRING);
  EXPECT_EQ(std::string(TUVIK_VERSION_STRING),
            std::to_string(TUVIK_VERSION_MAJOR) + "." + std::to_string(TUVIK_VERSION_MINOR) + "." +
                std::to_string(TUVIK_VERSION_PATCH));
  EXPECT_STREQ(TUVIK_VERSION_STRING, TUVIK_PROJECT_VERSION);
}

}  // namespace
}  // namespace tuvik::test
