// The encoder with its coding stage on a second thread: the same bytes as
// the encoder on one thread, whatever the input's length against the chunks
// and the ring, across model restarts, and the same behaviour on failure:
// the sink's exception comes back as it was, a failing input leaves the
// output the one-thread encoder would have left.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "coding/coding_loops.h"
#include "coding/deferred_encoder.h"
#include "model/model_store.h"
#include "test_support.h"

namespace tuvik::test {
namespace {

using coding::EncoderThreads;

struct Packed {
  Bytes stream;
  Stats stats;
};

Packed CompressOn(EncoderThreads threads, const Bytes& input, int order,
                  std::uint32_t restartLimit = model::kRestartLimit) {
  auto m = std::make_unique<model::Model>(restartLimit);
  BytesSource source(input);
  BytesSink sink;
  Packed p;
  p.stats = coding::CompressWith(*m, source, static_cast<std::int64_t>(input.size()), sink, order,
                                 nullptr, threads);
  p.stream = std::move(sink.bytes);
  return p;
}

Bytes Fixture(const char* name) { return ReadFile(std::string(kFixturesDir) + "/" + name); }

// Random bytes at order 2 escape to order -1 at almost every byte: several
// events a byte, so 400 KB run the ring round more than once.
TEST(DeferredEncoder, GivesTheBytesOfTheOneThreadEncoder) {
  const Bytes prose = Fixture("prose.txt");
  Bytes repeated;
  while (repeated.size() < 300000) repeated.insert(repeated.end(), prose.begin(), prose.end());
  struct Case {
    const char* name;
    Bytes input;
    int order;
    std::uint32_t restartLimit;
  };
  const Case cases[] = {
      {"empty", {}, 5, model::kRestartLimit},
      {"one byte", {'x'}, 5, model::kRestartLimit},
      {"prose", prose, 5, model::kRestartLimit},
      {"random, ring wraps", RandomBytes(400000, 11), 2, model::kRestartLimit},
      {"prose repeated, order 16", repeated, 16, model::kRestartLimit},
      {"prose repeated, restarts", repeated, 5, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Packed one = CompressOn(EncoderThreads::kOne, c.input, c.order, c.restartLimit);
    const Packed two = CompressOn(EncoderThreads::kTwo, c.input, c.order, c.restartLimit);
    EXPECT_TRUE(SameBytes(two.stream, one.stream));
    EXPECT_EQ(two.stats.bytesWritten, one.stats.bytesWritten);
    EXPECT_EQ(two.stats.nodeCount, one.stats.nodeCount);
    // A lowered limit is the test's own: only a model with it decodes that.
    if (c.restartLimit == model::kRestartLimit) {
      EXPECT_EQ(Decompress(two.stream), c.input);
    }
  }
}

// The committed fixtures pin the bytes of both paths on any machine, whether
// or not the automatic choice would take a second thread there.
TEST(DeferredEncoder, GivesTheCommittedFixtures) {
  for (const char* what : {"prose", "records", "repeat"}) {
    const std::string original = std::string(what) + (std::string(what) == "records" ? ".bin" : ".txt");
    for (int order : {1, 5, 64}) {
      SCOPED_TRACE(std::string(what) + " at order " + std::to_string(order));
      const Bytes expected =
          Fixture(("good-" + std::string(what) + ".o" + std::to_string(order) + ".ziz").c_str());
      EXPECT_TRUE(SameBytes(CompressOn(EncoderThreads::kTwo, Fixture(original.c_str()), order).stream,
                            expected));
    }
  }
}

class FailingSink : public Sink {
 public:
  explicit FailingSink(std::size_t failAt) : failAt_(failAt) {}
  void Write(const unsigned char* data, std::size_t n) override {
    ++calls;
    if (std::this_thread::get_id() != caller_) otherThread = true;
    if (bytes.size() + n > failAt_) throw std::runtime_error("sink full");
    bytes.insert(bytes.end(), data, data + n);
  }
  Bytes bytes;
  int calls = 0;
  bool otherThread = false;

 private:
  std::size_t failAt_;
  std::thread::id caller_ = std::this_thread::get_id();
};

// The coded bytes reach the sink from the calling thread. When it fails, the
// caller gets its exception, the sink is not called again, and what it took
// is the stream's start.
TEST(DeferredEncoder, PassesTheSinksFailureBack) {
  const Bytes input = RandomBytes(400000, 12);
  const Bytes whole = CompressOn(EncoderThreads::kOne, input, 2).stream;
  auto m = std::make_unique<model::Model>();
  BytesSource source(input);
  FailingSink sink(100000);
  try {
    coding::CompressWith(*m, source, static_cast<std::int64_t>(input.size()), sink, 2, nullptr,
                         EncoderThreads::kTwo);
    ADD_FAILURE() << "no exception";
  } catch (const coding::CallerFailure& failure) {
    // The caller's own exception, as the public functions pass it on.
    try {
      std::rethrow_exception(failure.error);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "sink full");
    }
  }
  EXPECT_EQ(sink.calls, 2);
  EXPECT_FALSE(sink.otherThread);
  ASSERT_LE(sink.bytes.size(), whole.size());
  EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), whole.begin()));
}

// An input that ends early is found on the model thread; the output handed
// to the sink is what the one-thread encoder hands it.
TEST(DeferredEncoder, LeavesTheOneThreadOutputWhenTheInputEndsEarly) {
  const Bytes input = RandomBytes(300000, 13);
  for (std::size_t promised : {input.size() + 1, input.size() + 100000}) {
    Bytes written[2];
    for (EncoderThreads threads : {EncoderThreads::kOne, EncoderThreads::kTwo}) {
      auto m = std::make_unique<model::Model>();
      BytesSource source(input);
      BytesSink sink;
      try {
        coding::CompressWith(*m, source, static_cast<std::int64_t>(promised), sink, 2, nullptr,
                             threads);
        ADD_FAILURE() << "no exception";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::kInputChanged);
      }
      written[threads == EncoderThreads::kTwo] = std::move(sink.bytes);
    }
    EXPECT_GT(written[0].size(), 0u);
    EXPECT_TRUE(SameBytes(written[1], written[0]));
  }
}

#if defined(__linux__)
// The choice follows the CPUs the process may use, not the machine's count:
// narrowed to one CPU, as by taskset, the encoder keeps to one thread.
TEST(DeferredEncoder, IsChosenOnlyWithASecondCpuToRunOn) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) allowed.push_back(cpu);
  }
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  CPU_SET(allowed[0], &narrowed);
  ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
  const bool withOne = coding::SecondCpuAvailable();
  bool withTwo = true;
  if (allowed.size() >= 2) {
    CPU_SET(allowed[1], &narrowed);
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    withTwo = coding::SecondCpuAvailable();
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_FALSE(withOne);
  EXPECT_TRUE(withTwo);
}
#endif

}  // namespace
}  // namespace tuvik::test
