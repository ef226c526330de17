#include "coding/coding_loops.h"

#include <memory>
#include <new>
#include <system_error>
#include <type_traits>

#include "coding/crc32c.h"
#include "coding/deferred_encoder.h"
#include "coding/range_coder.h"
#include "common/errors.h"
#include "model/symbol_coding.h"

namespace tuvik::coding {

using model::Model;

void PutVarint(ByteWriter& out, std::uint64_t v) {
  while (v >= 128) {
    out.Put(static_cast<std::uint8_t>((v & 127) + 128));
    v = (v - 128) >> 7;
  }
  out.Put(static_cast<std::uint8_t>(v));
}

std::int64_t GetVarint(ByteReader& in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    int b = in.Get();
    if (b < 0) common::ThrowCorrupt(common::kUnexpectedEof);
    if (i == 8 && b >= 128) common::ThrowCorrupt(common::kIntegerOverflow);
    v += static_cast<std::uint64_t>(b) << (7 * i);
    if (b < 128) break;
  }
  return static_cast<std::int64_t>(v);
}

HeaderFields GetHeaderFields(ByteReader& in) {
  const std::uint64_t order = static_cast<std::uint64_t>(GetVarint(in));
  if (order < kMinOrder || order > kMaxOrder) common::ThrowCorrupt(common::kInvalidOrder);
  const std::int64_t size = GetVarint(in);
  if (size < 0) common::ThrowCorrupt(common::kInvalidSize);
  return {static_cast<std::int32_t>(order), size};
}

namespace {

constexpr std::int64_t kProgressMask = (std::int64_t{1} << 20) - 1;

inline void ReportProgress(std::int64_t position, std::int64_t size, Observer* observer) {
  if ((position & kProgressMask) == 0 && observer != nullptr) {
    observer->Progress(position * 100 / size);
  }
}

Stats Finish(const Model& m, const ByteReader& in, const ByteWriter& out) {
  return Stats{in.Consumed(), out.Written(), m.ModelSizeMB(), m.NodeCount()};
}

// Hands the sink what was produced before a failure, as a buffered file
// stream would at exit, then lets the failure go on.
template <class Body>
Stats KeepOutputOnFailure(ByteWriter& out, Body body) {
  try {
    return body();
  } catch (...) {
    try {
      out.Flush();
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
}

}  // namespace

// The store the model keeps its nodes in at `order`: it changes no byte of
// output, only what the nodes cost. A chain holds at most one node a context
// length, so its descriptor must hold the highest order.
static_assert(kMaxOrder <= model::ChainStore::kMaxLevels);
void ChooseStore(Model& m, int order) {
  m.maxOrder = order;
  m.UseChainStore(order >= model::kChainStoreFromOrder);
}

// Runs `loop` with the form of the model's code for its store (as the
// template argument's value of its one argument): the one place, for both
// sides, where the form is chosen, once per stream.
template <class Loop>
void InStoreForm(const Model& m, Loop loop) {
  if (!m.UsesChainStore()) {
    loop(std::integral_constant<model::StoreForm, model::kRecordStore>{});
  } else if (model::PopcntFormRuns()) {
    if constexpr (TUVIK_POPCNT_FORM) {
      loop(std::integral_constant<model::StoreForm, model::kChainStorePopcnt>{});
    }
  } else {
    loop(std::integral_constant<model::StoreForm, model::kChainStore>{});
  }
}

// The byte loops stay functions of their own: inlined at link time into
// the command's large caller, the loop shared its registers with the
// caller's state and ran about 1.5 % more instructions a byte.
//
// The byte loop of the encoder, over either coder.
template <model::StoreForm kChains, class Coder>
[[gnu::noinline]] void CompressBytes(Model& m, Coder& coder, ByteReader& in, std::int64_t size,
                                     Observer* observer) {
  for (std::int64_t position = 0; position < size; ++position) {
    m.position = position;
    ReportProgress(position, size, observer);
    int next = in.Get();
    if (next < 0) throw Error(ErrorKind::kInputChanged, common::kInputChanged);
    std::uint8_t c = static_cast<std::uint8_t>(next);

    if (m.CodeByte<kChains>(coder, c) && observer != nullptr) observer->Restart();
  }
}

template <class Coder>
void CompressBytes(Model& m, Coder& coder, ByteReader& in, std::int64_t size,
                   Observer* observer) {
  InStoreForm(m, [&](auto form) {
    CompressBytes<decltype(form)::value>(m, coder, in, size, observer);
  });
}

Stats CompressWith(Model& m, Source& source, std::int64_t size, Sink& sink, int order,
                   Observer* observer, EncoderThreads threads, Lender* lender) {
  auto in = std::make_unique<ByteReader>(source, /*check=*/true, lender);
  auto out = std::make_unique<ByteWriter>(sink, /*check=*/false, lender);
  return KeepOutputOnFailure(*out, [&] {
    for (unsigned char b : kMagic) out->Put(b);
    PutVarint(*out, static_cast<std::uint64_t>(order));
    PutVarint(*out, static_cast<std::uint64_t>(size));
    ChooseStore(m, order);
    std::unique_ptr<DeferredEncoder> deferred;
    if (threads == EncoderThreads::kTwo ||
        (threads == EncoderThreads::kAuto && SecondThreadPays(order, size) &&
         SecondCpuAvailable())) {
      try {
        deferred = std::make_unique<DeferredEncoder>(m, *out);
      } catch (const std::system_error&) {
        // No thread to be had: the same bytes on this one.
      } catch (const std::bad_alloc&) {
      }
    }
    if (deferred != nullptr) {
      try {
        CompressBytes(m, *deferred, *in, size, observer);
      } catch (...) {
        deferred->Abandon();
        throw;
      }
      deferred->Finish();
    } else {
      RangeEncoder coder(*out);
      CompressBytes(m, coder, *in, size, observer);
      coder.Flush();
    }
    const std::uint32_t check = ~in->CheckRegister();
    for (int i = 0; i < 4; ++i) out->Put(static_cast<std::uint8_t>(check >> (8 * i)));
    out->Flush();
    return Finish(m, *in, *out);
  });
}

// The byte loop of the decoder.
template <model::StoreForm kChains>
[[gnu::noinline]] void DecompressBytes(Model& m, RangeDecoder& coder, ByteWriter& out,
                                       std::int64_t size, Observer* observer) {
  for (std::int64_t position = 0; position < size; ++position) {
    m.position = position;
    ReportProgress(position, size, observer);

    std::uint8_t c = 0;
    if (m.CodeByte<kChains>(coder, c) && observer != nullptr) observer->Restart();
    out.Put(c);
  }
}

Stats DecompressWith(Model& m, Source& source, Sink& sink, Observer* observer,
                     std::uint64_t maxOutput, Lender* lender) {
  auto in = std::make_unique<ByteReader>(source, /*check=*/false, lender);
  auto out = std::make_unique<ByteWriter>(sink, /*check=*/true, lender);
  return KeepOutputOnFailure(*out, [&] {
    const HeaderFields header = GetHeaderFields(*in);
    ChooseStore(m, static_cast<int>(header.order));
    const std::int64_t size = header.size;
    if (static_cast<std::uint64_t>(size) > maxOutput) {
      common::ThrowOutputLimit(static_cast<std::uint64_t>(size), maxOutput);
    }
    RangeDecoder coder(*in);
    coder.Init();
    InStoreForm(m, [&](auto form) {
      DecompressBytes<decltype(form)::value>(m, coder, *out, size, observer);
    });
    const std::uint32_t computed = ~out->CheckRegister();
    // Everything decoded is written before the check is judged.
    out->Flush();
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) {
      int b = in->Get();
      if (b < 0) common::ThrowCorrupt(common::kUnexpectedEof);
      stored |= static_cast<std::uint32_t>(b) << (8 * i);
    }
    if (stored != computed) common::ThrowCorrupt(common::kCrcFailed);
    return Finish(m, *in, *out);
  });
}

}  // namespace tuvik::coding
