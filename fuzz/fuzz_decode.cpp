// Decoding arbitrary bytes: every input must end in success or in a
// corrupt-data report, never in a crash, a sanitizer report, another kind of
// error or more output than the stream announced. Decoding runs in one
// reused context with a memory and an output limit.
//
// Two readings of each input:
//  - as a whole .ziz stream, as `tuvik d` would read a file;
//  - as a payload behind a valid header built from its first bytes (a small
//    order, a size below 8 KiB), so that the fuzzer spends its time in the
//    model and the range decoder rather than on the header fields.
// The header is also read here, independently of the library, so that a
// header fault must produce exactly its own message. Each stream is decoded
// twice, through a Source and a Sink and then by the step calls in pieces
// of input and room of every size: the two must give the same bytes and
// end alike, and the step calls must take exactly what was read.
//
// Bounds. A stream may announce at most MaxOutput(order) bytes, which keeps
// each run short: a whole stream that announces more must be refused by the
// output limit, and is then decoded with its size field lowered to that.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::fuzz {
namespace {

std::uint64_t MaxOutput(std::uint64_t order) {
  return MaxCodedBytes(static_cast<std::size_t>(order), std::size_t{1} << 13);
}

// What the header of a whole stream says, read without the library.
struct HeaderView {
  const char* failure = nullptr;  // the expected message, or null when valid
  bool notTuvik = false;
  std::uint64_t order = 0;
  std::int64_t size = 0;
  std::size_t sizeBegin = 0;  // where the size field starts and ends
  std::size_t sizeEnd = 0;
};

bool ReadVarint(const unsigned char* data, std::size_t n, std::size_t& pos, std::uint64_t& value,
                const char*& failure) {
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos == n) {
      failure = "Corrupt data: Unexpected end of file";
      return false;
    }
    const std::uint64_t b = data[pos++];
    if (i == 8 && b >= 128) {
      failure = "Corrupt data: Integer overflow";
      return false;
    }
    value += b << (7 * i);
    if (b < 128) break;
  }
  return true;
}

HeaderView ReadHeader(const unsigned char* data, std::size_t n) {
  HeaderView h;
  if (n < 4) {
    h.failure = "Corrupt data: Unexpected end of file";
    return h;
  }
  if (std::memcmp(data, kMagic, 4) != 0) {
    h.notTuvik = true;
    return h;
  }
  std::size_t pos = 4;
  if (!ReadVarint(data, n, pos, h.order, h.failure)) return h;
  if (h.order < static_cast<std::uint64_t>(kMinOrder) ||
      h.order > static_cast<std::uint64_t>(kMaxOrder)) {
    h.failure = "Corrupt header: Invalid model order";
    return h;
  }
  h.sizeBegin = pos;
  std::uint64_t size = 0;
  if (!ReadVarint(data, n, pos, size, h.failure)) return h;
  h.sizeEnd = pos;
  h.size = static_cast<std::int64_t>(size);
  if (h.size < 0) h.failure = "Corrupt header: Invalid file size";
  return h;
}

// The one check of the model's own consistency that damaged data can reach.
// A node that escapes excludes its symbols, but a lower node with exclusion
// in force lifts the exclusion of its own placeholders; the decoder can then
// decode a byte that a deterministic node above still holds, and the update
// that follows finds that node holding the byte. An encoder never escapes
// from a node that holds the byte, so a valid stream cannot get there, and
// the decoder reports it as corrupt data.
constexpr const char* kDuplicateSymbol =
    "Internal error: AddSymbol() duplicate deterministic symbol";

// The limits of a run decoding a stream that announces `size` bytes.
DecodeLimits LimitsFor(std::uint64_t size) {
  return DecodeLimits().SetMaxMemory(kFuzzMemory).SetMaxOutput(size);
}

// An error is acceptable when it reports damaged data with one of the
// system's messages; `expected`, when given, is the only message allowed.
// A model that outgrows the memory limit is a finding too: the coded bytes
// are bounded far below it.
void CheckError(const Error& e, const char* expected, const char* where) {
  const std::string what = e.what();
  if (e.kind() == ErrorKind::kCorruptData && what == kDuplicateSymbol && expected == nullptr) {
    return;
  }
  if (e.kind() != ErrorKind::kCorruptData) {
    Finding(std::string(where) + ": error of kind " + KindName(e.kind()) + ": " + what);
  }
  if (!IsCorruptDataMessage(e.what())) Finding(std::string(where) + ": unknown message: " + what);
  if (expected != nullptr && what != expected) {
    Finding(std::string(where) + ": \"" + what + "\" where the header calls for \"" + expected +
            "\"");
  }
}

// What a decoding came to: its output and its error, if any.
struct Outcome {
  std::vector<unsigned char> bytes;
  bool failed = false;
  ErrorKind kind = ErrorKind::kCorruptData;
  std::string what;
  std::uint64_t used = 0;  // input taken, on success
};

// The stream through the step calls, in pieces of input and of room that
// vary with `step`, on the same context and limits.
Outcome DecodeBySteps(const std::vector<unsigned char>& stream, std::uint64_t size,
                      std::size_t step) {
  Outcome o;
  Decompressor& context = SharedDecompressor();
  context.SetLimits(LimitsFor(size));
  context.ResetStream();
  std::vector<unsigned char> room(size + 1);
  OutBuffer out{room.data(), room.size(), 0};
  std::size_t given = 0;
  for (std::size_t call = 0;; ++call) {
    const std::size_t piece = 1 + (call * (step + 1)) % 4099;
    const std::size_t end = std::min(stream.size(), given + piece);
    InBuffer in{stream.data() + given, end - given, 0};
    OutBuffer part{room.data(), std::min(room.size(), out.pos + piece), out.pos};
    bool done = false;
    try {
      done = context.DecompressStep(in, part, end == stream.size());
    } catch (const Error& e) {
      o.failed = true;
      o.kind = e.kind();
      o.what = e.what();
    }
    const std::size_t before = out.pos;
    given += in.pos;
    out.pos = part.pos;
    if (o.failed) break;
    if (done) {
      o.used = given;
      break;
    }
    if (out.pos > size) Finding("steps: more output than the header announced");
    if (in.pos == 0 && out.pos == before && end == stream.size()) {
      Finding("steps: a call with the last of the input and room to spare did nothing");
    }
  }
  o.bytes.assign(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos));
  return o;
}

// Decodes a stream with a valid header announcing `size` bytes, reading it
// in pieces of `step`: success must deliver exactly `size` bytes, failure
// must be a corrupt-data report with no byte beyond `size` written.
Outcome DecodeByCallbacks(const std::vector<unsigned char>& stream, std::uint64_t size,
                          std::size_t step, const char* where) {
  PieceSource in(stream.data(), stream.size(), step);
  CappedSink out(size);
  Outcome o;
  try {
    Decompressor& context = SharedDecompressor();
    context.SetLimits(LimitsFor(size));
    Stats stats = context.Decompress(in, out);
    o.used = stats.bytesRead;
    if (stats.bytesWritten != size || out.bytes.size() != size) {
      Finding(std::string(where) + ": decoded " + std::to_string(out.bytes.size()) +
              " bytes, header announced " + std::to_string(size));
    }
    if (stats.bytesRead > in.Given()) {
      Finding(std::string(where) + ": counted more bytes read than the source gave");
    }
  } catch (const Error& e) {
    o.failed = true;
    o.kind = e.kind();
    o.what = e.what();
    CheckError(e, nullptr, where);
  } catch (const OutputCapReached&) {
    Finding(std::string(where) + ": the decoder wrote past the announced size");
  }
  o.bytes = out.bytes;
  return o;
}

// The callbacks, then the step calls, which must come to the same: the same
// bytes, the same error, and on success exactly the bytes the callback
// decoding counted as read.
void DecodeStream(const std::vector<unsigned char>& stream, std::uint64_t size, std::size_t step,
                  const char* where) {
  const Outcome callbacks = DecodeByCallbacks(stream, size, step, where);
  const Outcome steps = DecodeBySteps(stream, size, step);
  if (steps.bytes != callbacks.bytes) {
    Finding(std::string(where) + ": the step calls gave " + std::to_string(steps.bytes.size()) +
            " bytes, not the callbacks' " + std::to_string(callbacks.bytes.size()));
  }
  if (steps.failed != callbacks.failed || steps.what != callbacks.what) {
    Finding(std::string(where) + ": the step calls ended in \"" + steps.what +
            "\", the callbacks in \"" + callbacks.what + "\"");
  }
  if (!steps.failed && steps.used != callbacks.used) {
    Finding(std::string(where) + ": the step calls took " + std::to_string(steps.used) +
            " bytes, the callback decoding read " + std::to_string(callbacks.used));
  }
}

// The input as a whole stream.
void DecodeWhole(const unsigned char* data, std::size_t n) {
  const HeaderView h = ReadHeader(data, n);
  const bool valid = h.failure == nullptr && !h.notTuvik;
  Decompressor& context = SharedDecompressor();
  if (valid && static_cast<std::uint64_t>(h.size) > MaxOutput(h.order)) {
    // Beyond the output limit: refused by the announcement alone.
    context.SetLimits(LimitsFor(MaxOutput(h.order)));
    try {
      context.DecompressBuffer(data, n);
      Finding("whole: decoded past the output limit");
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::kLimitExceeded ||
          std::string(e.what()).rfind("Output limit exceeded", 0) != 0) {
        Finding(std::string("whole: over the output limit, reported as ") + KindName(e.kind()) +
                ": " + e.what());
      }
    }
    // Too long for a fuzz run: the same stream announcing fewer bytes.
    std::vector<unsigned char> stream(data, data + h.sizeBegin);
    PutVarint(stream, MaxOutput(h.order));
    stream.insert(stream.end(), data + h.sizeEnd, data + n);
    DecodeStream(stream, MaxOutput(h.order), 0, "whole, size lowered");
    return;
  }
  try {
    // The memory convenience, exactly as a caller would use it.
    context.SetLimits(LimitsFor(valid ? static_cast<std::uint64_t>(h.size) : 0));
    std::vector<unsigned char> out = context.DecompressBuffer(data, n);
    if (!valid) Finding("whole: a bad header decoded successfully");
    if (out.size() != static_cast<std::uint64_t>(h.size)) {
      Finding("whole: decoded " + std::to_string(out.size()) + " bytes, header announced " +
              std::to_string(h.size));
    }
  } catch (const Error& e) {
    if (h.notTuvik) {
      if (e.kind() != ErrorKind::kNotTuvik) {
        Finding(std::string("whole: bad magic reported as ") + KindName(e.kind()) + ": " +
                e.what());
      }
      return;
    }
    CheckError(e, h.failure, "whole");
  }
}

// Orders for the payload reading: mostly the small ones where most of the
// model's paths are taken quickly, a few large ones up to the maximum.
int OrderFrom(unsigned char b) {
  static const int kLarge[16] = {48,  64,   96,   128,  192,  256,  384,  512,
                                 768, 1024, 1536, 2048, 2560, 3072, 3584, 4096};
  return b < 0xF0 ? 1 + b % 32 : kLarge[b & 15];
}

// The input behind a valid header: byte 0 picks the order, bytes 1 and 2 the
// announced size, byte 3 how the source splits its reads; the rest is the
// payload.
void DecodePayload(const unsigned char* data, std::size_t n) {
  if (n < 4) return;
  const int order = OrderFrom(data[0]);
  const std::uint64_t size =
      (data[1] | std::uint64_t{data[2]} << 8) % (MaxOutput(static_cast<std::uint64_t>(order)) + 1);
  std::vector<unsigned char> stream(kMagic, kMagic + 4);
  PutVarint(stream, static_cast<std::uint64_t>(order));
  PutVarint(stream, size);
  stream.insert(stream.end(), data + 4, data + n);
  DecodeStream(stream, size, data[3], "payload");
}

}  // namespace
}  // namespace tuvik::fuzz

#ifdef TUVIK_LIBFUZZER
// Mutation that knows the format, for one input in four: a stream that
// decodes is decoded, its bytes are mutated, and the result is compressed
// again and then damaged in one byte. Plain byte mutations rarely keep a
// stream decodable for long; these reach model states that only long valid
// prefixes build, and then break them.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  using namespace tuvik::fuzz;
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  if (next() % 4 != 0) return LLVMFuzzerMutate(data, size, maxSize);

  const HeaderView h = ReadHeader(data, size);
  if (h.failure != nullptr || h.notTuvik ||
      static_cast<std::uint64_t>(h.size) > MaxOutput(h.order)) {
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  std::vector<unsigned char> plain;
  try {
    tuvik::Decompressor& context = SharedDecompressor();
    context.SetLimits(LimitsFor(MaxOutput(h.order)));
    plain = context.DecompressBuffer(data, size);
  } catch (const tuvik::Error&) {
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  // Mutate the decoded bytes in place, with room to grow up to what a run
  // may decode at this order.
  std::size_t n = plain.size();
  if (n == 0) {
    plain.assign(1, 0);
    n = 1;
  }
  const std::size_t limit = std::max<std::size_t>(static_cast<std::size_t>(MaxOutput(h.order)), n);
  plain.resize(limit);
  plain.resize(LLVMFuzzerMutate(plain.data(), n, limit));
  std::vector<unsigned char> packed =
      SharedCompressor().CompressBuffer(plain.data(), plain.size(), static_cast<int>(h.order));
  const std::size_t payload = ReadHeader(packed.data(), packed.size()).sizeEnd;
  if (packed.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  if (next() % 2 == 0) {
    const std::size_t at = payload + next() % (packed.size() - payload);
    packed[at] = static_cast<unsigned char>(packed[at] ^ (1 + next() % 255));
  }
  std::memcpy(data, packed.data(), packed.size());
  return packed.size();
}
#endif  // TUVIK_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tuvik::fuzz::DecodeWhole(data, size);
  tuvik::fuzz::DecodePayload(data, size);
  return 0;
}
