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

coding::StepBuffers BuffersOf(const InBuffer& in, const OutBuffer& out, bool lastInput) {
  if (in.pos > in.size || out.pos > out.size || (in.data == nullptr && in.size != 0) ||
      (out.data == nullptr && out.size != 0)) {
    common::ThrowInvalidArgument(kBadBuffer);
  }
  coding::StepBuffers b;
  b.in = in.data;
  b.inSize = in.size;
  b.inPos = in.pos;
  b.out = out.data;
  b.outSize = out.size;
  b.outPos = out.pos;
  b.lastInput = lastInput;
  return b;
}

std::size_t VarintLength(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 128; v = (v - 128) >> 7) ++n;
  return n;
}

// Decodes the stream behind the magic letters on the model of `slot`,
// within `limits`; `budget` holds the memory budget while it runs.
Stats DecodeAfterMagic(ModelSlot& slot, const DecodeLimits& limits,
                       std::unique_ptr<model::MemoryBudget>& budget, Source& in, Sink& out,
                       Observer* observer, coding::Lender* lender = nullptr) {
  const std::uint64_t maxMemory = limits.maxMemory();
  GuardedObserver guarded(observer);
  return Guarded(true, maxMemory, [&] {
    // Not even the tables fit: refuse before making them. To go on, the
    // arrays need their first pages, which hold the root node.
    if (maxMemory < kModelBytes) throw model::MemoryLimitReached(2 * kLeastPage);
    model::Model& m = slot.Fresh();
    // The arrays hold the root node only; a reservation kept from an earlier
    // call is trimmed to the new limit when it joins the budget.
    budget.reset();
    if (maxMemory != kNoLimit) {
      budget = std::make_unique<model::MemoryBudget>(maxMemory - kModelBytes);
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
    impl->step = std::make_unique<coding::StepStream>([impl, size, order](coding::StepStream& s) {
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
  coding::StepBuffers b = BuffersOf(in, out, lastInput);
  if (in.size - in.pos > static_cast<std::uint64_t>(impl.stepLeft)) {
    common::ThrowInvalidArgument(kBeyondSize);
  }
  bool done = false;
  try {
    done = impl.step->Step(b);
  } catch (...) {
    in.pos = b.inPos;
    out.pos = b.outPos;
    impl.step.reset();
    throw;
  }
  impl.stepLeft -= static_cast<std::int64_t>(b.inPos - in.pos);
  in.pos = b.inPos;
  out.pos = b.outPos;
  if (done) impl.step.reset();
  return done;
}

std::size_t Compressor::CompressInto(const unsigned char* data, std::size_t size,
                                     unsigned char* dst, std::size_t capacity, int order) {
  StartStream(static_cast<std::int64_t>(size), order);
  InBuffer in{data, size, 0};
  OutBuffer out{dst, capacity, 0};
  if (!CompressStep(in, out, /*lastInput=*/true)) {
    impl_->step.reset();
    throw Error::BufferTooSmall(kCompressTooSmall, 0);
  }
  return out.pos;
}

// --- Decompressor ---

struct Decompressor::Impl {
  ModelSlot slot;
  DecodeLimits limits;
  std::unique_ptr<model::MemoryBudget> budget;

  // The stream of the step calls.
  std::unique_ptr<coding::StepStream> step;
  bool keep = false;                 // keep the input taken, to go on after a refusal
  std::vector<unsigned char> taken;  // the input taken, when kept
  std::size_t replayed = 0;          // bytes of `taken` the current run has taken
  std::uint64_t given = 0;           // output given to the caller
  std::uint64_t produced = 0;        // output of the current run
  bool refused = false;              // stopped by the memory limit; goes on at the next call

  void StartStep(bool keepInput) {
    step.reset();
    step = std::make_unique<coding::StepStream>([this](coding::StepStream& s) {
      coding::ReadMagic(s);
      DecodeAfterMagic(slot, limits, budget, s, s, nullptr, &s);
    });
    keep = keepInput && limits.maxMemory() != kNoLimit;
  }

  void EndStep() {
    step.reset();
    taken.clear();
    taken.shrink_to_fit();
    replayed = 0;
    given = 0;
    produced = 0;
    refused = false;
  }

  // One step over `b`, with what it used counted; a failure ends the
  // stream, or leaves it waiting after a memory refusal that can be
  // answered.
  bool Step(coding::StepBuffers& b, bool fromCaller, bool toCaller = true) {
    const std::size_t inStart = b.inPos;
    const std::size_t outStart = b.outPos;
    bool done = false;
    try {
      done = step->Step(b);
    } catch (const Error& e) {
      Count(b, inStart, outStart, fromCaller, toCaller);
      if (keep && e.kind() == ErrorKind::kLimitExceeded && e.neededMemory() != 0) {
        step.reset();
        refused = true;
      } else {
        EndStep();
      }
      throw;
    } catch (...) {
      EndStep();
      throw;
    }
    Count(b, inStart, outStart, fromCaller, toCaller);
    return done;
  }

  void Count(const coding::StepBuffers& b, std::size_t inStart, std::size_t outStart,
             bool fromCaller, bool toCaller) {
    produced += b.outPos - outStart;
    if (toCaller) given += b.outPos - outStart;
    if (!fromCaller) {
      replayed = b.inPos;
    } else if (keep) {
      taken.insert(taken.end(), b.in + inStart, b.in + b.inPos);
      replayed = taken.size();
    }
  }

  // After a refusal: a new run of the stream over the input it had taken,
  // up to the output it had given, all of it dropped.
  void Restart() {
    StartStep(/*keepInput=*/true);
    refused = false;
    replayed = 0;
    produced = 0;
    unsigned char scratch[4096];
    while (produced < given) {
      coding::StepBuffers b;
      b.in = taken.data();
      b.inSize = taken.size();
      b.inPos = replayed;
      b.out = scratch;
      b.outSize =
          static_cast<std::size_t>(std::min<std::uint64_t>(given - produced, sizeof scratch));
      const bool done = Step(b, /*fromCaller=*/false, /*toCaller=*/false);
      // The same bytes give the same output: a run that ends or stops
      // short of it is a defect.
      if (done || (b.outPos == 0 && b.inPos == b.inSize)) {
        EndStep();
        common::ThrowInternal("Internal error: a stream decoded again did not repeat itself");
      }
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
  impl_->limits = limits;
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
  if (impl_ == nullptr) impl_ = std::make_unique<Impl>();
  Impl& impl = *impl_;
  try {
    impl.EndStep();
    impl.StartStep(/*keepInput=*/false);
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::kOutOfMemory, common::kOutOfMemory);
  }
  coding::StepBuffers b = BuffersOf(InBuffer{data, size, 0}, OutBuffer{dst, capacity, 0}, true);
  // With all of the input and room for all of the output, one step ends
  // the stream or fails.
  const bool done = impl.Step(b, /*fromCaller=*/true);
  impl.EndStep();
  if (!done) throw Error::BufferTooSmall(kDecompressTooSmall, announced);
  return b.outPos;
}

bool Decompressor::DecompressStep(InBuffer& in, OutBuffer& out, bool lastInput) {
  if (impl_ == nullptr) impl_ = std::make_unique<Impl>();
  Impl& impl = *impl_;
  coding::StepBuffers b = BuffersOf(in, out, lastInput);
  try {
    if (impl.refused) impl.Restart();
    if (impl.step == nullptr) impl.StartStep(/*keepInput=*/true);
  } catch (const std::bad_alloc&) {
    impl.EndStep();
    throw Error(ErrorKind::kOutOfMemory, common::kOutOfMemory);
  }
  if (impl.replayed < impl.taken.size()) {
    // Input taken before a refusal that the new run has yet to take again.
    coding::StepBuffers r = b;
    r.in = impl.taken.data();
    r.inSize = impl.taken.size();
    r.inPos = impl.replayed;
    r.lastInput = false;
    bool done = false;
    try {
      done = impl.Step(r, /*fromCaller=*/false);
    } catch (...) {
      out.pos = r.outPos;
      throw;
    }
    out.pos = b.outPos = r.outPos;
    if (done) {
      impl.EndStep();
      return true;
    }
    if (impl.replayed < impl.taken.size()) return false;
  }
  bool done = false;
  try {
    done = impl.Step(b, /*fromCaller=*/true);
  } catch (...) {
    in.pos = b.inPos;
    out.pos = b.outPos;
    throw;
  }
  in.pos = b.inPos;
  out.pos = b.outPos;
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
