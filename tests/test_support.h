// Helpers shared by the tests: bytes in memory (building, comparing, an
// in-memory Source and Sink, one-shot coding), names for parameterised
// tests, the estimator tables' expected starting state written out by hand,
// temporary directories, whole-file I/O, and running the real tuvik binary as
// a child process under resource limits.
#ifndef TUVIK_TESTS_TEST_SUPPORT_H_
#define TUVIK_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iomanip>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tuvik/tuvik.h"

// Under AddressSanitizer an address-space limit means nothing (its shadow
// memory alone exceeds any), so the tests that set one are left out there.
#if defined(__SANITIZE_ADDRESS__)
#define TUVIK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TUVIK_TEST_ASAN 1
#endif
#endif

namespace tuvik::test {

using Bytes = std::vector<unsigned char>;

inline const char* kBinary = TUVIK_BINARY;
inline const char* kCorpusDir = TUVIK_CORPUS_DIR;
inline const char* kVectorsDir = TUVIK_VECTORS_DIR;
inline const char* kFixturesDir = TUVIK_FIXTURES_DIR;

// Whether a corpus file is above the cap that the sanitized, Debug and
// emulated runs of CI set (TUVIK_TEST_MAX_CORPUS_BYTES): the files of a
// megabyte and more exercise no path the smaller ones miss, at ten times the
// cost there. Judged before reading, which is slow there too.
inline bool AboveCorpusCap(const std::string& path) {
  const char* cap = std::getenv("TUVIK_TEST_MAX_CORPUS_BYTES");
  return cap != nullptr && std::filesystem::file_size(path) > std::strtoull(cap, nullptr, 10);
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Equal bytes, or where and how the two first differ, without printing
// megabytes on failure.
inline ::testing::AssertionResult SameBytes(const Bytes& actual, const Bytes& expected) {
  std::size_t n = std::min(actual.size(), expected.size());
  std::size_t i = 0;
  while (i < n && actual[i] == expected[i]) ++i;
  if (i == n && actual.size() == expected.size()) return ::testing::AssertionSuccess();
  std::ostringstream s;
  s << "first difference at offset " << i << " of " << expected.size() << " expected bytes ("
    << actual.size() << " produced)";
  if (i < n) {
    s << std::hex << std::uppercase << std::setfill('0') << ": produced 0x" << std::setw(2)
      << int{actual[i]} << ", expected 0x" << std::setw(2) << int{expected[i]};
  }
  return ::testing::AssertionFailure() << s.str();
}

// A parameterised test's name from any text: GoogleTest allows only letters,
// digits and underscores.
inline std::string TestName(std::string s) {
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

// A Source over bytes in memory, given out in whatever pieces are asked for.
class BytesSource : public Source {
 public:
  explicit BytesSource(const Bytes& bytes) : bytes_(bytes) {}
  std::size_t Read(unsigned char* buffer, std::size_t n) override {
    n = std::min(n, bytes_.size() - pos_);
    if (n != 0) std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const Bytes& bytes_;
  std::size_t pos_ = 0;
};

// A Sink that keeps everything it is given.
class BytesSink : public Sink {
 public:
  void Write(const unsigned char* data, std::size_t n) override {
    bytes.insert(bytes.end(), data, data + n);
  }
  Bytes bytes;
};

// The one-shot buffer calls over Bytes.
inline Bytes Compress(const Bytes& data, int order) {
  return CompressBuffer(data.data(), data.size(), order);
}
inline Bytes Decompress(const Bytes& file) { return DecompressBuffer(file.data(), file.size()); }

// The curve every estimator row starts with, written out by hand: point k is
// 4096 * k, except the ends 1 and 65535.
inline constexpr std::array<std::uint16_t, 17> kFreshCurve = {
    1,     4096,  8192,  12288, 16384, 20480, 24576, 28672, 32768,
    36864, 40960, 45056, 49152, 53248, 57344, 61440, 65535};

// The rows of an estimator table that no longer hold the fresh curve.
template <class Table>
std::vector<std::int64_t> ChangedRows(const Table& table) {
  static_assert(sizeof table.points[0] == sizeof kFreshCurve);
  std::vector<std::int64_t> rows;
  for (std::uint32_t r = 0; r < table.kRowCount; ++r) {
    if (std::memcmp(table.points[r], kFreshCurve.data(), sizeof kFreshCurve) != 0) {
      rows.push_back(r);
    }
  }
  return rows;
}

// countBucket written out by hand: `last` from..to falls in `bucket`, one
// range per threshold 3, 5, 8, 13, 20, 33, 54 passed.
struct CountBucketRange {
  int from, to, bucket;
};
inline constexpr CountBucketRange kCountBucketRanges[] = {
    {0, 3, 0},    {4, 5, 1},    {6, 8, 2},    {9, 13, 3},
    {14, 20, 4},  {21, 33, 5},  {34, 54, 6},  {55, 255, 7}};

inline std::array<std::uint8_t, 256> ExpectedCountBucket() {
  std::array<std::uint8_t, 256> table{};
  for (const CountBucketRange& r : kCountBucketRanges) {
    for (int last = r.from; last <= r.to; ++last) table[last] = static_cast<std::uint8_t>(r.bucket);
  }
  return table;
}

// A fresh directory under TMPDIR, removed with its contents at scope exit.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/tuvik-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file. One that the project or the shared folder provides (a
// path under the fixtures, corpus or vectors directory) and that cannot be
// read throws, naming it: an empty result would let the test go on with no
// data (a corpus file missing from a clone once had a test index an empty
// vector), and GoogleTest reports the exception as the test's failure. A
// file the tests make themselves reads as empty until it exists, as the
// tests that wait for a command's messages expect.
inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const bool provided = [&] {
    for (const char* dir : {kFixturesDir, kCorpusDir, kVectorsDir}) {
      if (path.rfind(std::string(dir) + "/", 0) == 0) return true;
    }
    return false;
  }();
  if (!in.is_open()) {
    if (!provided) return {};
    throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  Bytes bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

struct RunOptions {
  std::string cwd;              // empty: inherit
  std::uint64_t addressSpace = 0;  // RLIMIT_AS in bytes, 0: unlimited
  std::uint64_t fileSize = 0;      // RLIMIT_FSIZE in bytes, 0: unlimited
  bool ignoreSigxfsz = false;
  int timeoutSeconds = 120;
};

struct RunResult {
  int exitCode = -1;   // -1 when killed by a signal
  int signal = 0;      // the terminating signal, 0 if none
  bool timedOut = false;
  std::string err;     // everything written to standard error
  std::string out;     // everything written to standard output
};

// Runs `args` (args[0] is the program) with the given limits.
inline RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
  RunResult result;
  char errPath[] = "/tmp/tuvik-err-XXXXXX";
  char outPath[] = "/tmp/tuvik-out-XXXXXX";
  int errFd = mkstemp(errPath);
  int outFd = mkstemp(outPath);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(errFd, 2);
    dup2(outFd, 1);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // rlim_t has 32 bits on 32-bit systems: a larger limit is no limit.
    const auto limit = [](std::uint64_t bytes) {
      return static_cast<rlim_t>(std::min<std::uint64_t>(bytes, RLIM_INFINITY));
    };
    if (options.addressSpace != 0) {
      rlimit lim{limit(options.addressSpace), limit(options.addressSpace)};
      setrlimit(RLIMIT_AS, &lim);
    }
    if (options.fileSize != 0) {
      rlimit lim{limit(options.fileSize), limit(options.fileSize)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (options.ignoreSigxfsz) signal(SIGXFSZ, SIG_IGN);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  const timespec pause{0, 2000000};
  for (long waited = 0;; waited += 2) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (waited > options.timeoutSeconds * 1000L) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timedOut = true;
      break;
    }
    nanosleep(&pause, nullptr);
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  auto slurp = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  result.err = slurp(errPath);
  result.out = slurp(outPath);
  close(errFd);
  close(outFd);
  unlink(errPath);
  unlink(outPath);
  return result;
}

// Runs the tuvik binary with these arguments.
inline RunResult RunTuvik(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::vector<std::string> full{kBinary};
  full.insert(full.end(), args.begin(), args.end());
  return Run(full, options);
}

}  // namespace tuvik::test

#endif  // TUVIK_TESTS_TEST_SUPPORT_H_
