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
#include "coding/stream_header.h"
#include "common/errors.h"
#include "tuvik/tuvik.h"

namespace tuvik {
namespace {

// The model's fixed part, charged first against a memory limit.
constexpr std::uint64_t kModelBytes = sizeof(model::Model);

// At most this much of an announced size is allocated ahead by
// DecompressBuffer: a damaged header may announce far more than it holds.
constexpr std::uint64_t kMaxPreallocation = std::uint64_t{1} << 24;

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

}  // namespace

const char* Version() { return TUVIK_VERSION_STRING; }

// --- Compressor ---

struct Compressor::Impl {
  ModelSlot slot;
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
  GuardedObserver guarded(observer);
  return Guarded(false, kNoLimit, [&] {
    return coding::CompressWith(impl_->slot.Fresh(), in, size, out, order, guarded.get());
  });
}

std::vector<unsigned char> Compressor::CompressBuffer(const unsigned char* data, std::size_t size,
                                                      int order) {
  return WithVector([&] {
    coding::MemorySource in(data, size);
    VectorSink out;
    Compress(in, static_cast<std::int64_t>(size), out, order);
    return std::move(out.bytes);
  });
}

// --- Decompressor ---

struct Decompressor::Impl {
  ModelSlot slot;
  DecodeLimits limits;
  std::unique_ptr<model::MemoryBudget> budget;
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
  const std::uint64_t maxMemory = impl.limits.maxMemory();
  GuardedObserver guarded(observer);
  return Guarded(true, maxMemory, [&] {
    // Not even the tables fit: refuse before making them. To go on, the
    // arrays need their first pages, which hold the root node.
    if (maxMemory < kModelBytes) throw model::MemoryLimitReached(2 * kLeastPage);
    model::Model& m = impl.slot.Fresh();
    // The arrays hold the root node only; a reservation kept from an earlier
    // call is trimmed to the new limit when it joins the budget.
    impl.budget.reset();
    if (maxMemory != kNoLimit) {
      impl.budget = std::make_unique<model::MemoryBudget>(maxMemory - kModelBytes);
    }
    m.JoinBudget(impl.budget.get());
    return coding::DecompressWith(m, in, out, guarded.get(), impl.limits.maxOutput());
  });
}

Stats Decompressor::Decompress(Source& in, Sink& out, Observer* observer) {
  coding::ReadMagic(in);
  Stats stats = DecompressAfterMagic(in, out, observer);
  stats.bytesRead += 4;
  return stats;
}

std::vector<unsigned char> Decompressor::DecompressBuffer(const unsigned char* data,
                                                          std::size_t size) {
  const DecodeLimits limits = Limits();
  // The decoder's own reading of the header, with its errors.
  const auto announced = static_cast<std::uint64_t>(ReadStreamHeader(data, size).size);
  if (announced > limits.maxOutput()) common::ThrowOutputLimit(announced, limits.maxOutput());
  return WithVector([&] {
    coding::MemorySource in(data, size);
    VectorSink out;
    out.bytes.reserve(static_cast<std::size_t>(std::min(announced, kMaxPreallocation)));
    Decompress(in, out);
    return std::move(out.bytes);
  });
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
