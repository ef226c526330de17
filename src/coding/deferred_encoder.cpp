#include "coding/deferred_encoder.h"

#include <cassert>

#if defined(__linux__)
#include <sched.h>
#endif

#include "model/estimator_tables.h"

namespace tuvik::coding {

bool SecondCpuAvailable() {
#if defined(__linux__)
  // The CPUs this process may run on, as taskset or a container's cpuset
  // narrow them, not the machine's.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
#endif
  return std::thread::hardware_concurrency() > 1;
}

static_assert(sizeof(model::Model) < (std::uint64_t{1} << 32),
              "a row's offset in points fits in 32 bits");

DeferredEncoder::DeferredEncoder(model::Model& m, ByteWriter& out)
    : base_(reinterpret_cast<std::uintptr_t>(&m)),
      // Not value-initialised: a page of the ring is touched only when
      // events are written there.
      ring_(new std::uint64_t[kChunks * kChunkEvents]),
      cur_(ring_.get()),
      end_(ring_.get() + kChunkEvents),
      coder_(out),
      thread_([this] { Run(); }) {}

DeferredEncoder::~DeferredEncoder() {
  if (thread_.joinable()) Stop(true);
}

void DeferredEncoder::Publish() {
  const std::uint64_t* start = Chunk(handed_);
  length_[handed_ % kChunks] = static_cast<std::uint32_t>(cur_ - start);
  ++handed_;
}

void DeferredEncoder::HandOff() {
  std::unique_lock lock(mutex_);
  Publish();
  published_.notify_one();
  freed_.wait(lock, [&] { return handed_ - coded_ < kChunks || failure_ != nullptr; });
  if (failure_ != nullptr) std::rethrow_exception(failure_);
  cur_ = Chunk(handed_);
  end_ = cur_ + kChunkEvents;
}

void DeferredEncoder::Stop(bool drain) {
  {
    std::lock_guard lock(mutex_);
    if (drain && failure_ == nullptr && cur_ != Chunk(handed_)) Publish();
    closing_ = true;
    draining_ = drain;
  }
  published_.notify_one();
  thread_.join();
}

void DeferredEncoder::Finish() {
  Stop(true);
  if (failure_ != nullptr) std::rethrow_exception(failure_);
  coder_.Flush();
}

void DeferredEncoder::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    published_.wait(lock, [&] { return coded_ != handed_ || closing_; });
    if (coded_ == handed_ || !draining_) return;
    const std::uint64_t* chunk = Chunk(coded_);
    const std::uint32_t length = length_[coded_ % kChunks];
    lock.unlock();
    try {
      Code(chunk, chunk + length);
    } catch (...) {
      lock.lock();
      failure_ = std::current_exception();
      freed_.notify_one();
      return;
    }
    lock.lock();
    ++coded_;
    freed_.notify_one();
  }
}

void DeferredEncoder::Code(const std::uint64_t* event, const std::uint64_t* end) {
  for (; event != end; ++event) {
    const std::uint64_t e = *event;
    if ((e & kFreqTag) == 0) {
      model::CodeDecision(coder_, Row(e), static_cast<std::uint32_t>(e & 0xFFFF),
                          ((e >> 16) & 1) == 0);
    } else {
      coder_.EncodeFreq(static_cast<std::uint32_t>(e >> 16) & 0xFFFF,
                        static_cast<std::uint32_t>(e >> 32) & 0xFFFF,
                        static_cast<std::uint32_t>(e & 0xFFFF));
    }
  }
}

}  // namespace tuvik::coding
