// Uses the installed library the way an application would: a round trip
// through the buffer calls and one through the stream interface, and the
// error kinds a caller branches on.
#include <tuvik/tuvik.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

class ByteSource : public tuvik::Source {
 public:
  explicit ByteSource(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  std::size_t Read(unsigned char* buffer, std::size_t n) override {
    // A few bytes at a time, as a slow pipe would give them.
    if (n > 7) n = 7;
    if (n > bytes_.size() - at_) n = bytes_.size() - at_;
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::vector<unsigned char>& bytes_;
  std::size_t at_ = 0;
};

class ByteSink : public tuvik::Sink {
 public:
  void Write(const unsigned char* data, std::size_t n) override {
    bytes.insert(bytes.end(), data, data + n);
  }
  std::vector<unsigned char> bytes;
};

// True when decompressing `bytes` throws tuvik::Error of `kind` with
// `message` (any message when it is empty).
bool Rejects(const std::vector<unsigned char>& bytes, tuvik::ErrorKind kind,
             const std::string& message) {
  try {
    tuvik::DecompressBuffer(bytes.data(), bytes.size());
  } catch (const tuvik::Error& e) {
    std::fprintf(stderr, "rejected: %s\n", e.what());
    return e.kind() == kind && (message.empty() || message == e.what());
  }
  return false;
}

}  // namespace

int main() {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "line " + std::to_string(i % 17) + ": the quick brown fox jumps over the lazy dog\n";
  }
  const std::vector<unsigned char> input(text.begin(), text.end());

  const std::vector<unsigned char> packed = tuvik::CompressBuffer(input.data(), input.size(), 6);
  Check(packed.size() > 8 && std::memcmp(packed.data(), tuvik::kMagic, 4) == 0,
        "compressed data starts with the magic letters");
  Check(packed.size() < input.size() / 4, "repetitive text compresses well");
  Check(tuvik::DecompressBuffer(packed.data(), packed.size()) == input, "buffer round trip");

  ByteSource source(input);
  ByteSink sink;
  const tuvik::Stats stats =
      tuvik::Compress(source, static_cast<std::int64_t>(input.size()), sink);
  Check(stats.bytesRead == input.size() && stats.bytesWritten == sink.bytes.size(),
        "stream statistics");
  ByteSource packedSource(sink.bytes);
  ByteSink restored;
  tuvik::Decompress(packedSource, restored);
  Check(restored.bytes == input, "stream round trip");

  std::vector<unsigned char> damaged = packed;
  damaged.back() ^= 0x01;  // the last byte of the check
  Check(Rejects(damaged, tuvik::ErrorKind::kCorruptData, "Corrupt data: CRC check failed"),
        "a damaged check is corrupt data");
  const std::vector<unsigned char> cut(packed.begin(), packed.end() - 2);
  Check(Rejects(cut, tuvik::ErrorKind::kCorruptData, "Corrupt data: Unexpected end of file"),
        "a cut check is an unexpected end of file");
  const std::vector<unsigned char> foreign(input.begin(), input.begin() + 16);
  Check(Rejects(foreign, tuvik::ErrorKind::kNotTuvik, ""),
        "data without the magic letters is not Tuvik data");

  if (failures == 0) std::fprintf(stderr, "consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
