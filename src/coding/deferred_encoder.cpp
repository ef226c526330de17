#include "coding/deferred_encoder.h"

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

// The model's side records for this coder alone; the others estimate.
static_assert(model::DefersCoding<DeferredEncoder>);
static_assert(!model::DefersCoding<RangeEncoder> && !model::DefersCoding<RangeDecoder>);

static_assert(sizeof(model::Model) < (std::uint64_t{1} << 32),
              "a row's offset in points fits in 32 bits");

DeferredEncoder::DeferredEncoder(model::Model& m, ByteWriter& out)
    : base_(reinterpret_cast<std::uintptr_t>(&m)),
      out_(out),
      // Not value-initialised: a page of the ring is touched only when
      // events are written there.
      ring_(new std::uint64_t[kChunks * kChunkEvents]),
      cur_(ring_.get()),
      end_(ring_.get() + kChunkEvents),
      returned_(*this),
      writer_(returned_),
      coder_(writer_),
      thread_(Start()) {}

std::thread DeferredEncoder::Start() {
  // Room for what the coding thread returns between two hand-offs, so that
  // it does not allocate as it goes.
  bytes_.reserve(kReturnedBytes);
  delivering_.reserve(kReturnedBytes);
  return std::thread([this] { Run(); });
}

DeferredEncoder::~DeferredEncoder() {
  if (thread_.joinable()) Stop();
}

void DeferredEncoder::Returned::Write(const unsigned char* data, std::size_t n) {
  std::lock_guard lock(owner_.mutex_);
  owner_.bytes_.insert(owner_.bytes_.end(), data, data + n);
}

void DeferredEncoder::Publish() {
  const std::uint64_t* start = Chunk(handed_);
  length_[handed_ % kChunks] = static_cast<std::uint32_t>(cur_ - start);
  ++handed_;
}

void DeferredEncoder::Deliver() {
  for (unsigned char b : delivering_) out_.Put(b);
  delivering_.clear();
}

void DeferredEncoder::HandOff() {
  {
    std::unique_lock lock(mutex_);
    Publish();
    published_.notify_one();
    freed_.wait(lock, [&] { return handed_ - coded_ < kChunks || failure_ != nullptr; });
    if (failure_ != nullptr) {
      cur_ = end_ = Chunk(handed_);
      std::rethrow_exception(failure_);
    }
    cur_ = Chunk(handed_);
    end_ = cur_ + kChunkEvents;
    delivering_.swap(bytes_);
  }
  Deliver();
}

void DeferredEncoder::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (failure_ == nullptr && cur_ != Chunk(handed_)) Publish();
    closing_ = true;
  }
  published_.notify_one();
  thread_.join();
}

void DeferredEncoder::Finish() {
  Stop();
  if (failure_ != nullptr) std::rethrow_exception(failure_);
  try {
    coder_.Flush();
    writer_.Flush();
  } catch (const CallerFailure& returning) {
    std::rethrow_exception(returning.error);  // our own sink's, as in Run
  }
  delivering_.swap(bytes_);
  Deliver();
}

void DeferredEncoder::Abandon() noexcept {
  try {
    Stop();
    if (failure_ != nullptr) return;
    writer_.Flush();
    delivering_.swap(bytes_);
    Deliver();
  } catch (...) {
    // A sink that fails now is not called again, and the first failure is
    // the one to report.
  }
}

void DeferredEncoder::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    published_.wait(lock, [&] { return coded_ != handed_ || closing_; });
    if (coded_ == handed_) return;
    const std::uint64_t* chunk = Chunk(coded_);
    const std::uint32_t length = length_[coded_ % kChunks];
    lock.unlock();
    std::exception_ptr failure;
    try {
      Code(chunk, chunk + length);
    } catch (const CallerFailure& returning) {
      // The byte buffer wraps what its sink throws as the caller's; that
      // sink is ours, so its failure (out of memory) is the codec's own.
      failure = returning.error;
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure != nullptr) {
      failure_ = failure;
      freed_.notify_one();
      return;
    }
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
