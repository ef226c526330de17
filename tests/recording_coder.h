// A coder that logs every call the model makes on it, wrapped around a real
// range coder, the coding loops' per-byte step driven with it, and builders
// for nodes made by hand.
//
// The model codes each binary decision through CodeBit and each choice among
// several symbols through EncodeFreq (encoder) or GetFreq + DecodeFreq
// (decoder). Logged as events of the same shape on both sides, encoding an
// input and decoding it again must give equal logs; when they differ, the
// first differing event shows where the two sides parted, long before a
// wrong byte would come out.
#ifndef TUVIK_TESTS_RECORDING_CODER_H_
#define TUVIK_TESTS_RECORDING_CODER_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include "coding/byte_io.h"
#include "coding/coding_loops.h"
#include "coding/range_coder.h"
#include "model/model_store.h"
#include "model/symbol_coding.h"
#include "test_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::model {

// The per-byte state the model keeps to itself, for the tests that set it up
// by hand or check what a step left there.
struct ModelProbe {
  static std::int64_t& Run(Model& m) { return m.run; }
  static std::int32_t& Masked(Model& m) { return m.masked; }
  static std::uint8_t* Excluded(Model& m) { return m.excluded; }
  // How many new nodes the last advance made and the next step passes in
  // place.
  static std::uint32_t FreshCount(const Model& m) { return m.freshCount; }
  // Hides the last advance's new nodes from the next step, which then
  // passes them along their suffix links as any other nodes.
  static void HideFreshNodes(Model& m) { m.freshHead = NONE; }
};

}  // namespace tuvik::model

namespace tuvik::test {

struct CoderEvent {
  enum class Kind : std::uint8_t { kBit, kFreq };
  Kind kind;
  std::uint32_t a;  // kBit: probability of the low side (1/65536); kFreq: cum
  std::uint32_t b;  // kBit: the bit coded, 0 for the low side; kFreq: freq
  std::uint32_t c;  // kFreq: total; 0 for kBit
  bool operator==(const CoderEvent&) const = default;
};

inline CoderEvent BitEvent(std::uint32_t p16, std::uint32_t bit) {
  return {CoderEvent::Kind::kBit, p16, bit, 0};
}
inline CoderEvent FreqEvent(std::uint32_t cum, std::uint32_t freq, std::uint32_t total) {
  return {CoderEvent::Kind::kFreq, cum, freq, total};
}

inline std::ostream& operator<<(std::ostream& os, const CoderEvent& e) {
  if (e.kind == CoderEvent::Kind::kBit) return os << "bit(p16 " << e.a << ", bit " << e.b << ")";
  return os << "freq(cum " << e.a << ", freq " << e.b << ", total " << e.c << ")";
}

using EventLog = std::vector<CoderEvent>;

// Index of the first event where the logs differ; the shorter length when
// one is a prefix of the other; npos when they are equal.
inline std::size_t FirstDifference(const EventLog& x, const EventLog& y) {
  std::size_t n = x.size() < y.size() ? x.size() : y.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!(x[i] == y[i])) return i;
  }
  return x.size() == y.size() ? std::string::npos : n;
}

// Passes when the two logs are equal; otherwise names the first differing
// event with a few events of context before it.
inline ::testing::AssertionResult SameEvents(const EventLog& encoded, const EventLog& decoded) {
  std::size_t i = FirstDifference(encoded, decoded);
  if (i == std::string::npos) return ::testing::AssertionSuccess();
  std::ostringstream os;
  os << "logs differ at event " << i << " of " << encoded.size() << " encoded and "
     << decoded.size() << " decoded";
  std::size_t from = i >= 3 ? i - 3 : 0;
  for (std::size_t k = from; k <= i; ++k) {
    os << "\n  [" << k << "] encoded ";
    if (k < encoded.size()) os << encoded[k]; else os << "(end)";
    os << "  decoded ";
    if (k < decoded.size()) os << decoded[k]; else os << "(end)";
  }
  return ::testing::AssertionFailure() << os.str();
}

// Same interface as RangeEncoder / RangeDecoder for what the model uses;
// every call goes through to `inner` and is logged.
template <class Inner>
class RecordingCoder {
 public:
  static constexpr bool kDecoding = Inner::kDecoding;

  explicit RecordingCoder(Inner& inner) : inner_(inner) {}

  std::uint32_t CodeBit(std::uint32_t bit, std::uint32_t p16) {
    std::uint32_t coded = inner_.CodeBit(bit, p16);
    log.push_back(BitEvent(p16, coded));
    return coded;
  }

  void EncodeFreq(std::uint32_t cum, std::uint32_t freq, std::uint32_t total)
    requires(!kDecoding)
  {
    inner_.EncodeFreq(cum, freq, total);
    log.push_back(FreqEvent(cum, freq, total));
  }

  std::uint32_t GetFreq(std::uint32_t total)
    requires(kDecoding)
  {
    if (pendingTotal_ != 0) ADD_FAILURE() << "GetFreq twice without DecodeFreq";
    pendingTotal_ = total;
    return inner_.GetFreq(total);
  }

  void DecodeFreq(std::uint32_t cum, std::uint32_t freq)
    requires(kDecoding)
  {
    if (pendingTotal_ == 0) ADD_FAILURE() << "DecodeFreq without GetFreq";
    inner_.DecodeFreq(cum, freq);
    log.push_back(FreqEvent(cum, freq, pendingTotal_));
    pendingTotal_ = 0;
  }

  EventLog log;

 private:
  Inner& inner_;
  std::uint32_t pendingTotal_ = 0;
};

// A recording range encoder writing into memory. Large (the byte buffer):
// make it with std::make_unique.
struct RecordingEncoder {
  BytesSink sink;
  coding::ByteWriter writer{sink};
  coding::RangeEncoder range{writer};
  RecordingCoder<coding::RangeEncoder> coder{range};

  // The payload: everything coded, flushed.
  std::vector<unsigned char> Finish() {
    range.Flush();
    writer.Flush();
    return sink.bytes;
  }
};

// A recording range decoder reading a payload from memory.
struct RecordingDecoder {
  explicit RecordingDecoder(Bytes bytes) : payload(std::move(bytes)) { range.Init(); }
  Bytes payload;
  BytesSource source{payload};
  coding::ByteReader reader{source};
  coding::RangeDecoder range{reader};
  RecordingCoder<coding::RangeDecoder> coder{range};
};

// --- Nodes built by hand ---

struct Slot {
  std::uint8_t symbol;
  std::uint8_t freq;
  std::uint32_t successor = model::NONE;
};

// Appends a multi-symbol node holding `slots` (slot 0 first, at least two)
// in a block of its capacity; returns its index.
inline std::uint32_t MakeBlock(model::Model& m, const std::vector<Slot>& slots,
                               std::uint8_t escape, std::uint32_t suffix) {
  const std::uint32_t last = static_cast<std::uint32_t>(slots.size() - 1);
  std::uint32_t link = m.AppendEntries(model::BlockMask(last) + 1);
  std::uint32_t total = 0;
  for (std::uint32_t i = 0; i <= last; ++i) {
    m.entries[link + i] = model::SymbolEntry{slots[i].successor, slots[i].symbol, slots[i].freq};
    total += slots[i].freq;
  }
  return m.AppendNode(model::Node{suffix, link, static_cast<std::uint16_t>(total), escape,
                                  static_cast<std::uint8_t>(last)});
}

// Appends a deterministic node; its successor is NONE.
inline std::uint32_t MakeDeterministic(model::Model& m, std::uint8_t symbol, std::uint8_t freq,
                                       std::uint8_t escape, std::uint32_t suffix) {
  return m.AppendNode(model::Node{suffix, model::NONE,
                                  static_cast<std::uint16_t>(symbol << 8 | freq), escape, 0});
}

// A copy of every record, to show that an operation changed nothing.
struct Snapshot {
  explicit Snapshot(model::Model& m) {
    for (std::uint32_t i = 0; i < m.NodeCount(); ++i) nodes.push_back(m.NodeAt(i));
    for (std::uint32_t i = 0; i < m.entries.size(); ++i) entries.push_back(m.entries[i]);
  }
  bool operator==(const Snapshot& o) const {
    return SameRecords(nodes, o.nodes) && SameRecords(entries, o.entries);
  }
  template <class Record>
  static bool SameRecords(const std::vector<Record>& x, const std::vector<Record>& y) {
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(Record)) == 0);
  }
  std::vector<model::Node> nodes;
  std::vector<model::SymbolEntry> entries;
};

// Passes when two models hold the same records and per-byte state; names
// the first difference otherwise. The estimator tables are not compared.
inline ::testing::AssertionResult SameModelState(model::Model& x, model::Model& y) {
  if (x.NodeCount() != y.NodeCount() || x.EntryCount() != y.EntryCount()) {
    return ::testing::AssertionFailure() << "sizes differ: " << x.NodeCount() << " nodes, "
                                         << x.EntryCount() << " entries vs " << y.NodeCount()
                                         << " nodes, " << y.EntryCount() << " entries";
  }
  for (std::uint32_t i = 0; i < x.NodeCount(); ++i) {
    const model::Node a = x.NodeAt(i), b = y.NodeAt(i);
    if (std::memcmp(&a, &b, sizeof(model::Node)) != 0) {
      return ::testing::AssertionFailure() << "node " << i << " differs";
    }
  }
  if (x.entries.size() != y.entries.size()) {
    return ::testing::AssertionFailure() << "the stores hold different numbers of entries";
  }
  for (std::uint32_t i = 0; i < x.entries.size(); ++i) {
    if (std::memcmp(&x.entries[i], &y.entries[i], sizeof(model::SymbolEntry)) != 0) {
      return ::testing::AssertionFailure() << "entry " << i << " differs";
    }
  }
  for (int s = 0; s < 256; ++s) {
    if (model::ModelProbe::Excluded(x)[s] != model::ModelProbe::Excluded(y)[s]) {
      return ::testing::AssertionFailure() << "exclusion mark " << s << " differs";
    }
  }
  if (x.current != y.current || x.order != y.order || x.history != y.history ||
      model::ModelProbe::Masked(x) != model::ModelProbe::Masked(y) ||
      model::ModelProbe::Run(x) != model::ModelProbe::Run(y)) {
    return ::testing::AssertionFailure() << "per-byte state differs";
  }
  return ::testing::AssertionSuccess();
}

// One byte through the model's per-byte step, as the coding loops run it. The
// encoder codes `c`; the decoder ignores it. Returns the byte coded.
template <class Coder>
std::uint8_t CodeByte(model::Model& m, Coder& coder, std::uint8_t c) {
  m.CodeByte(coder, c);
  return c;
}

// Encodes `input` from the model's present state; returns the payload.
inline std::vector<unsigned char> EncodeAll(model::Model& m, RecordingEncoder& enc,
                                            const std::vector<unsigned char>& input) {
  for (std::size_t i = 0; i < input.size(); ++i) {
    m.position = static_cast<std::int64_t>(i);
    CodeByte(m, enc.coder, input[i]);
  }
  return enc.Finish();
}

// Decodes `count` bytes from the model's present state. A decoder that
// finds the data corrupt fails the test and stops there, its log kept for
// comparison.
inline std::vector<unsigned char> DecodeAll(model::Model& m, RecordingDecoder& dec,
                                            std::size_t count) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < count; ++i) {
    m.position = static_cast<std::int64_t>(i);
    try {
      out.push_back(CodeByte(m, dec.coder, 0));
    } catch (const Error& e) {
      ADD_FAILURE() << "decoding byte " << i << " after " << dec.coder.log.size()
                    << " events: " << e.what();
      break;
    }
  }
  return out;
}

}  // namespace tuvik::test

#endif  // TUVIK_TESTS_RECORDING_CODER_H_
