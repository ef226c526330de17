// The public entry points and the reusable contexts. Every call runs on a
// model in its initial state: a fresh one for the one-shot functions, the
// context's own, reset, for a context. Here the codec's own failures become
// typed errors, and the caller's exceptions are let through unchanged.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>

#include "coding/byte_io.h"
#include "coding/coding_loops.h"
#include "coding/memory_source.h"
#include "coding/step_coding.h"
#include "coding/stream_header.h"
#include "common/errors.h"
#include "tuvik/tuvik.h"

namespace tuvik {
namespace {

// The model's fixed part, charged first against a memory limit.
constexpr std::uint64_t kModelBytes = sizeof(model::Model);

// At most this much of an announced size is allocated ahead by the buffer
// calls: a damaged header may announce far more than it holds.
constexpr std::uint64_t kMaxPreallocation = std::uint64_t{1} << 24;

constexpr const char* kNoStream = "Invalid argument: no stream started";
constexpr const char* kBeyondSize = "Invalid argument: input beyond the size given to the stream";
constexpr const char* kBadBuffer =
    "Invalid argument: a buffer position beyond its size, or a null buffer";
constexpr const char* kCompressTooSmall = "Output buffer too small for the compressed stream";
constexpr const char* kDecompressTooSmall = "Output buffer too small for the size the stream announces";

// Passes the caller's Observer calls on; what they throw is the caller's.
class GuardedObserver : public Observer {
 public:
  explicit GuardedObserver(Observer* inner) : inner_(inner) {}
  Observer* get() { return inner_ != nullptr ? this : nullptr; }
  void Progress(long long percent) override {
    try {
      inner_->Progress(percent);
    } catch (...) {
      throw coding::CallerFailure{std::current_exception()};
    }
  }
  void Restart() override {
    try {
      inner_->Restart();
    } catch (...) {
      throw coding::CallerFailure{std::current_exception()};
    }
  }

 private:
  Observer* inner_;
};

// Pages are 4 KiB or a multiple of it wherever the model runs, and the
// arrays reserve whole pages.
constexpr std::uint64_t kLeastPage = 4096;

// Runs one call. The model's growth failures become kOutOfMemory, kTooLarge
// or kLimitExceeded; when decoding, the duplicate-symbol check can only have
// been reached by damaged data, so it is corrupt data there (same text).
template <class Body>
Stats Guarded(bool decoding, std::uint64_t maxMemory, Body body) {
  try {
    return body();
  } catch (const coding::CallerFailure& failure) {
    std::rethrow_exception(failure.error);
  } catch (const model::MemoryLimitReached& refusal) {
    // The least memory with which the model goes on: its tables and what
    // its arrays would have reserved had the refused growth been allowed.
    common::ThrowMemoryLimit(kModelBytes + refusal.needed, maxMemory);
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::kOutOfMemory, common::kOutOfMemory);
  } catch (const std::length_error&) {
    throw Error(ErrorKind::kTooLarge, common::kTooLarge);
  } catch (const Error& e) {
    if (decoding && e.kind() == ErrorKind::kInternal &&
        std::strcmp(e.what(), common::kDuplicateSymbol) == 0) {
      throw Error(ErrorKind::kCorruptData, e.what());
    }
    throw;
  }
}

// The model of a context: made at the first call, reset before every later
// one (whether the call before it succeeded or not).
class ModelSlot {
 public:
  model::Model& Fresh() {
    if (model_ == nullptr) {
      model_ = std::make_unique<model::Model>();
    } else if (used_) {
      model_->Reset();
    }
    used_ = true;
    return *model_;
  }

 private:
  std::unique_ptr<model::Model> model_;
  bool used_ = false;
};

class VectorSink : public Sink {
 public:
  void Write(const unsigned char* data, std::size_t n) override {
    bytes.insert(bytes.end(), data, data + n);
  }
  std::vector<unsigned char> bytes;
};

// The buffer conveniences' own vector is the codec's memory, not a caller's.
template <class Body>
std::vector<unsigned char> WithVector(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::kOutOfMemory, common::kOutOfMemory);
  } catch (const std::length_error&) {
    throw Error(ErrorKind::kTooLarge, common::kTooLarge);
  }
}

coding::EncoderThreads ThreadsOf(Threads threads) {
  switch (threads) {
    case Threads::kOne: return coding::EncoderThreads::kOne;
    case Threads::kTwo: return coding::EncoderThreads::kTwo;
    case Threads::kAuto: break;
  }
  return coding::EncoderThreads::kAuto;
}

void CheckStepBuffers(const InBuffer& in, const OutBuffer& out) {
  if (in.pos > in.size || out.pos > out.size || (in.data == nullptr && in.size != 0) ||
      (out.data == nullptr && out.size != 0)) {
    common::ThrowInvalidArgument(kBadBuffer);
  }
}

// The calls into a caller's buffer: the same checks as the step calls'.
void CheckBuffers(const unsigned char* in, std::size_t inSize, const unsigned char* out,
                  std::size_t outSize) {
  if ((in == nullptr && inSize != 0) || (out == nullptr && outSize != 0)) {
    common::ThrowInvalidArgument(kBadBuffer);
  }
}

// A caller's buffer as a Sink: `full` throws when a write does not fit.
template <class Full>
class RoomSink : public Sink {
 public:
  RoomSink(unsigned char* room, std::size_t size, Full full) : room_(room), left_(size), full_(full) {}
  void Write(const unsigned char* data, std::size_t n) override {
    const std::size_t k = std::min(n, left_);
    if (k != 0) std::memcpy(room_ + used_, data, k);
    used_ += k;
    left_ -= k;
    if (k != n) full_();
  }
  std::size_t Used() const { return used_; }

 private:
  unsigned char* room_;
  std::size_t used_ = 0;
  std::size_t left_;
  Full full_;
};

std::size_t VarintLength(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 128; v = (v - 128) >> 7) ++n;
  return n;
}

// The arrays' share of a memory limit: what the model's tables leave.
std::uint64_t ArraysLimit(std::uint64_t maxMemory) {
  if (maxMemory == kNoLimit) return kNoLimit;
  return maxMemory > kModelBytes ? maxMemory - kModelBytes : 0;
}

// A memory refusal that can wait for a higher limit: `wait` (with
// `context`) is given what the model's arrays need and returns true once
// the limit may have been raised, false to refuse (see
// model::MemoryBudget::RefusalHandler).
struct MemoryWait {
  model::MemoryBudget::RefusalHandler wait = nullptr;
  void* context = nullptr;
};

// Decodes the stream behind the magic letters on the model of `slot`,
// within `limits`; `budget` holds the memory budget while it runs. With a
// `memoryWait`, a refusal waits for it, and `limits` is read again after
// each wait.
Stats DecodeAfterMagic(ModelSlot& slot, const DecodeLimits& limits,
                       std::unique_ptr<model::MemoryBudget>& budget, Source& in, Sink& out,
                       Observer* observer, coding::Lender* lender = nullptr,
                       MemoryWait memoryWait = {}) {
  GuardedObserver guarded(observer);
  return Guarded(true, limits.maxMemory(), [&] {
    // Not even the tables fit: refuse before making them. To go on, the
    // arrays need their first pages, which hold the root node.
    while (limits.maxMemory() < kModelBytes) {
      if (memoryWait.wait == nullptr || !memoryWait.wait(memoryWait.context, 2 * kLeastPage)) {
        throw model::MemoryLimitReached(2 * kLeastPage);
      }
    }
    const std::uint64_t maxMemory = limits.maxMemory();
    model::Model& m = slot.Fresh();
    // The arrays hold the root node only; a reservation kept from an earlier
    // call is trimmed to the new limit when it joins the budget.
    budget.reset();
    if (maxMemory != kNoLimit) {
      budget = std::make_unique<model::MemoryBudget>(ArraysLimit(maxMemory));
      budget->SetRefusalHandler(memoryWait.wait, memoryWait.context);
    }
    m.JoinBudget(budget.get());
    return coding::DecompressWith(m, in, out, guarded.get(), limits.maxOutput(), lender);
  });
}

}  // namespace

const char* Version() { return TUVIK_VERSION_STRING; }

std::size_t OutputToReserve(std::uint64_t announced, const DecodeLimits& limits) {
  return static_cast<std::size_t>(std::min({announced, limits.maxOutput(), kMaxPreallocation}));
}

std::uint64_t CompressBound(std::uint64_t size, int order) {
  if (order < kMinOrder || order > kMaxOrder) return 0;
  constexpr std::uint64_t kMax = UINT64_MAX;
  const std::uint64_t perByte = static_cast<std::uint64_t>(order) + 3;
  if (size > kMax / perByte) return 0;
  const std::uint64_t steps = size * perByte;
  if (steps > kMax / 2) return 0;
  const std::uint64_t fixed = 4 + VarintLength(static_cast<std::uint64_t>(order)) +
                              VarintLength(size) + 1 + 5 + 4;
  const std::uint64_t payload = 2 * steps + steps / 1024;
  if (payload < 2 * steps || payload > kMax - fixed) return 0;
  return payload + fixed;
}

bool TryReadStreamHeader(const unsigned char* data, std::size_t size, StreamHeader& header) {
  if (size != 0 && std::memcmp(data, kMagic, std::min<std::size_t>(size, 4)) != 0) {
    common::ThrowNotTuvik();
  }
  if (size < 4) return false;
  try {
    header = ReadStreamHeader(data, size);
  } catch (const Error& e) {
    // Only the end of the bytes given ends a header early; with
    // kMaxHeaderSize bytes every field is complete or broken.
    if (e.kind() == ErrorKind::kCorruptData && std::strcmp(e.what(), common::kUnexpectedEof) == 0) {
      return false;
    }
    throw;
  }
  return true;
}

// --- Compressor ---

struct Compressor::Impl {
  ModelSlot slot;
  Threads threads = Threads::kAuto;
  coding::StepStack stack;  // the step streams', outlives them
  std::unique_ptr<coding::StepStream> step;
  std::int64_t stepLeft = 0;  // input bytes the stream still takes
};

Compressor::Compressor() : impl_(std::make_unique<Impl>()) {}
Compressor::~Compressor() = default;
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;

Stats Compressor::Compress(Source& in, std::int64_t size, Sink& out, int order,
                           Observer* observer) {
  if (order < kMinOrder || order > kMaxOrder) common::ThrowInvalidArgument(common::kOrderArgument);
  if (size < 0) common::ThrowInvalidArgument(common::kSizeArgument);
  if (impl_ == nullptr) impl_ = std::make_unique<Impl>();
  // The model is this call's: a step stream in progress is abandoned.
  impl_->step.reset();
  GuardedObserver guarded(observer);
  return Guarded(false, kNoLimit, [&] {
    return coding::CompressWith(impl_->slot.Fresh(), in, size, out, order, guarded.get(),
                                ThreadsOf(impl_->threads));
  });
}

Stats Compressor::Compress(const unsigned char* data, std::size_t size, Sink& out, int order) {
  coding::MemorySource in(data, size);
  return Compress(in, static_cast<std::int64_t>(size), out, order);
}

std::vector<unsigned char> Compressor::CompressBuffer(const unsigned char* data, std::size_t size,
                                                      int order) {
  return WithVector([&] {
    VectorSink out;
    Compress(data, size, out, order);
    return std::move(out.bytes);
  });
}

void Compressor::SetThreads(Threads threads) {
  if (impl_ == nullptr) impl_ = std::make_unique<Impl>();
  impl_->threads = threads;
}

void Compressor::StartStream(std::int64_t size, int order) {
  if (order < kMinOrder || order > kMaxOrder) common::ThrowInvalidArgument(common::kOrderArgument);
  if (size < 0) common::ThrowInvalidArgument(common::kSizeArgument);
  if (impl_ == nullptr) impl_ = std::make_unique<Impl>();
  Impl* impl = impl_.get();
  impl->step.reset();
  impl->stepLeft = size;
  try {
    // One thread: the loops switch stacks with the caller, and a coding
    // thread would be left running behind a switch.
    impl->step = std::make_unique<coding::StepStream>(impl->stack, [impl, size, order](coding::StepStream& s) {
      Guarded(false, kNoLimit, [&] {
        return coding::CompressWith(impl->slot.Fresh(), s, size, s, order, nullptr,
                                    coding::EncoderThreads::kOne, &s);
      });
    });
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::kOutOfMemory, common::kOutOfMemory);
  }
}

bool Compressor::CompressStep(InBuffer& in, OutBuffer& out, bool lastInput) {
  if (impl_ == nullptr || impl_->step == nullptr) common::ThrowInvalidArgument(kNoStream);
  Impl& impl = *impl_;
  CheckStepBuffers(in, out);
  if (in.size - in.pos > static_cast<std::uint64_t>(impl.stepLeft)) {
    common::ThrowInvalidArgument(kBeyondSize);
  }
  // The positions advance in place, a failure's included.
  const std::size_t before = in.pos;
  coding::StepBuffers b{&in, &out, lastInput};
  bool done = false;
  try {
    // The stream's size bounds what it may take ahead.
    done = impl.step->Step(b, static_cast<std::uint64_t>(impl.stepLeft));
  } catch (...) {
    impl.step.reset();
    throw;
  }
  impl.stepLeft -= static_cast<std::int64_t>(in.pos - before);
  if (done) impl.step.reset();
  return done;
}

std::size_t Compressor::CompressInto(const unsigned char* data, std::size_t size,
                                     unsigned char* dst, std::size_t capacity, int order) {
  if (order < kMinOrder || order > kMaxOrder) common::ThrowInvalidArgument(common::kOrderArgument);
  const auto signedSize = static_cast<std::int64_t>(size);
  if (signedSize < 0) common::ThrowInvalidArgument(common::kSizeArgument);
  CheckBuffers(data, size, dst, capacity);
  coding::MemorySource in(data, size);
  RoomSink out(dst, capacity, [] { throw Error::BufferTooSmall(kCompressTooSmall, 0); });
  Compress(in, signedSize, out, order);
  return out.Used();
}

// --- Decompressor ---

struct Decompressor::Impl {
  ModelSlot slot;
  DecodeLimits limits;
  std::unique_ptr<model::MemoryBudget> budget;

  // The stream of the step calls, and whether it waits for a higher memory
  // limit, suspended inside the model's refused growth.
  coding::StepStack stack;  // the step streams', outlives them
  std::unique_ptr<coding::StepStream> step;
  bool refused = false;

  // A memory refusal suspends the stream where it stands instead of ending
  // it.
  void StartStep() {
    step.reset();
    refused = false;
    const MemoryWait memoryWait{&Impl::WaitForMemory, this};
    step = std::make_unique<coding::StepStream>(stack, [this, memoryWait](coding::StepStream& s) {
      coding::ReadMagic(s);
      DecodeAfterMagic(slot, limits, budget, s, s, nullptr, &s, memoryWait);
    });
  }

  // Abandons a stream in progress; a suspended one is unwound.
  void EndStep() {
    step.reset();
    refused = false;
  }

  // From the loops' side, inside the refused growth: the caller's call
  // reports the refusal with what the model needs, and the loops go on from
  // here at the next call, once SetLimits may have raised the limit.
  static bool WaitForMemory(void* context, std::uint64_t needed) {
    Impl& impl = *static_cast<Impl*>(context);
    // Only a step stream on its own stack can wait.
    if (impl.step == nullptr || !impl.step->Running()) return false;
    std::exception_ptr refusal;
    try {
      common::ThrowMemoryLimit(kModelBytes + needed, impl.limits.maxMemory());
    } catch (const Error&) {
      // (A std::bad_alloc for its text leaves the growth as the system's
      // refusal would, and ends the stream.)
      refusal = std::current_exception();
    }
    // True while the loops wait here: the refusal may reach the caller a
    // call or more later, once the output before it has.
    impl.refused = true;
    impl.step->Pause(std::move(refusal));
    impl.refused = false;
    return true;
  }

  // One step over `b`; a failure ends the stream, except a memory refusal,
  // after which it waits.
  bool Step(coding::StepBuffers& b) {
    try {
      return step->Step(b);
    } catch (...) {
      if (!refused) EndStep();
      throw;
    }
  }
};

Decompressor::Decompressor() : impl_(std::make_unique<Impl>()) {}
Decompressor::Decompressor(const DecodeLimits& limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
}
Decompressor::~Decompressor() = default;
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;

void Decompressor::SetLimits(const DecodeLimits& limits) {
  if (impl_ == nullptr) impl_ = std::make_unique<Impl>();
  Impl& impl = *impl_;
  impl.limits = limits;
  // A step stream in progress that runs under a memory limit goes on under
  // the new one (one that waits after a refusal included). Before its model
  // is made it has no budget of its own yet and reads the limits when it
  // makes one; a budget left by an earlier call is replaced then.
  if (impl.step != nullptr && impl.budget != nullptr) {
    impl.budget->SetLimit(ArraysLimit(limits.maxMemory()));
  }
}

DecodeLimits Decompressor::Limits() const {
  return impl_ != nullptr ? impl_->limits : DecodeLimits{};
}

Stats Decompressor::DecompressAfterMagic(Source& in, Sink& out, Observer* observer) {
  if (impl_ == nullptr) impl_ = std::make_unique<Impl>();
  Impl& impl = *impl_;
  // The model is this call's: a step stream in progress is abandoned.
  impl.EndStep();
  return DecodeAfterMagic(impl.slot, impl.limits, impl.budget, in, out, observer);
}

Stats Decompressor::Decompress(Source& in, Sink& out, Observer* observer) {
  coding::ReadMagic(in);
  Stats stats = DecompressAfterMagic(in, out, observer);
  stats.bytesRead += 4;
  return stats;
}

Stats Decompressor::Decompress(const unsigned char* data, std::size_t size, Sink& out) {
  coding::MemorySource in(data, size);
  return Decompress(in, out);
}

std::vector<unsigned char> Decompressor::DecompressBuffer(const unsigned char* data,
                                                          std::size_t size) {
  const DecodeLimits limits = Limits();
  // The decoder's own reading of the header, with its errors.
  const auto announced = static_cast<std::uint64_t>(ReadStreamHeader(data, size).size);
  if (announced > limits.maxOutput()) common::ThrowOutputLimit(announced, limits.maxOutput());
  return WithVector([&] {
    VectorSink out;
    out.bytes.reserve(OutputToReserve(announced, limits));
    Decompress(data, size, out);
    return std::move(out.bytes);
  });
}

std::size_t Decompressor::DecompressInto(const unsigned char* data, std::size_t size,
                                         unsigned char* dst, std::size_t capacity) {
  const DecodeLimits limits = Limits();
  const auto announced = static_cast<std::uint64_t>(ReadStreamHeader(data, size).size);
  if (announced > limits.maxOutput()) common::ThrowOutputLimit(announced, limits.maxOutput());
  if (announced > capacity) throw Error::BufferTooSmall(kDecompressTooSmall, announced);
  CheckBuffers(data, size, dst, capacity);
  coding::MemorySource in(data, size);
  // The decoder writes exactly the size its header announces, which fits:
  // the refusal only guards the caller's buffer.
  RoomSink out(dst, capacity, [announced] {
    throw Error::BufferTooSmall(kDecompressTooSmall, announced);
  });
  Decompress(in, out);
  return out.Used();
}

bool Decompressor::DecompressStep(InBuffer& in, OutBuffer& out, bool lastInput) {
  if (impl_ == nullptr) impl_ = std::make_unique<Impl>();
  Impl& impl = *impl_;
  CheckStepBuffers(in, out);
  if (impl.step == nullptr) {
    try {
      impl.StartStep();
    } catch (const std::bad_alloc&) {
      impl.EndStep();
      throw Error(ErrorKind::kOutOfMemory, common::kOutOfMemory);
    }
  }
  // The positions advance in place, a failure's included.
  coding::StepBuffers b{&in, &out, lastInput};
  const bool done = impl.Step(b);
  if (done) impl.EndStep();
  return done;
}

void Decompressor::ResetStream() {
  if (impl_ != nullptr) impl_->EndStep();
}

// --- One-shot functions ---

Stats Compress(Source& in, std::int64_t size, Sink& out, int order, Observer* observer) {
  return Compressor().Compress(in, size, out, order, observer);
}

Stats Decompress(Source& in, Sink& out, Observer* observer) {
  return Decompressor().Decompress(in, out, observer);
}

Stats Decompress(Source& in, Sink& out, const DecodeLimits& limits, Observer* observer) {
  return Decompressor(limits).Decompress(in, out, observer);
}

Stats DecompressAfterMagic(Source& in, Sink& out, Observer* observer) {
  return Decompressor().DecompressAfterMagic(in, out, observer);
}

Stats DecompressAfterMagic(Source& in, Sink& out, const DecodeLimits& limits,
                           Observer* observer) {
  return Decompressor(limits).DecompressAfterMagic(in, out, observer);
}

std::vector<unsigned char> CompressBuffer(const unsigned char* data, std::size_t size,
                                          int order) {
  return Compressor().CompressBuffer(data, size, order);
}

std::vector<unsigned char> DecompressBuffer(const unsigned char* data, std::size_t size) {
  return Decompressor().DecompressBuffer(data, size);
}

std::vector<unsigned char> DecompressBuffer(const unsigned char* data, std::size_t size,
                                            const DecodeLimits& limits) {
  return Decompressor(limits).DecompressBuffer(data, size);
}

}  // namespace tuvik
