// The tuvik command: `tuvik c[order] infile [outfile]`, `tuvik d infile [outfile]`.
//
// Every message goes to standard error, standard output is never used, and
// the exit status is 0 on success and 1 on any failure. The command letter,
// the order digits and the magic letters are checked before the output file
// is created, so a rejected invocation leaves nothing behind; the input is
// never written.
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/platform.h"
#include "tuvik/tuvik.h"

namespace tuvik::cli {
namespace {

constexpr std::size_t kMaxNameLength = 259;

constexpr const char* kInputLonger =
    "Input is longer than its reported size (the file grew while being read)";

constexpr const char* kBanner =
    "Tuvik - Experimental PPM compressor, v0.10\n\nUsage: Tuvik command infile [outfile]\n\n"
    "Commands:\n  c[#] Compress; set model order (default: %d)\n  d    Decompress\n";

// The text, a colon, a blank and the system's description of `errnum`.
int SystemError(const char* text, int errnum) {
  std::fprintf(stderr, "%s: %s\n", text, std::strerror(errnum));
  return 1;
}

int Fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  return 1;
}

class ConsoleObserver : public Observer {
 public:
  void Progress(long long percent) override { std::fprintf(stderr, "%3lld%%\r", percent); }
  void Restart() override { std::fputs("Restarting model...\n", stderr); }
};

// The order digits after the command letter: leading blanks, an optional
// sign, then decimal digits up to the first other character (none gives 0).
// False when the value is outside the signed 32-bit range.
bool ParseOrder(const char* text, long long& value) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > 2147483648LL) return false;
  }
  v = negative ? -v : v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  value = v;
  return true;
}

std::string OutputName(char command, const std::string& input) {
  if (command == 'd') {
    if (input.size() >= 5 && input.compare(input.size() - 4, 4, ".ziz") == 0) {
      return input.substr(0, input.size() - 4);
    }
    return input + ".out";
  }
  return input + ".ziz";
}

int Run(int argc, char** argv) {
  const std::int64_t start = MonotonicMillis();
  if (argc < 3) {
    std::fprintf(stderr, kBanner, kDefaultOrder);
    return 1;
  }
  const char* command = argv[1];
  const char* inName = argv[2];

  InputFile input;
  if (!input.Open(inName, /*waitForWriter=*/command[0] == 'd')) {
    return SystemError(inName, errno);
  }

  const std::string outName = argc >= 4 ? std::string(argv[3]) : OutputName(command[0], inName);
  if (outName.size() > kMaxNameLength) return SystemError(outName.c_str(), ENAMETOOLONG);

  int order = kDefaultOrder;
  std::int64_t fileSize = 0;
  const bool compressing = command[0] == 'c';
  if (compressing) {
    if (command[1] != '\0') {
      long long value = 0;
      if (!ParseOrder(command + 1, value) || value < kMinOrder || value > kMaxOrder) {
        std::fprintf(stderr, "Model order is out of range (1..%d)\n", kMaxOrder);
        return 1;
      }
      order = static_cast<int>(value);
    }
    fileSize = input.Length();
    if (fileSize < 0) {
      int saved = errno;
      std::fprintf(stderr, "Compressing '%s'...\n", inName);
      return SystemError("Filelength64() failed", saved);
    }
  } else if (command[0] == 'd') {
    unsigned char magic[4];
    std::size_t got = 0;
    try {
      while (got < 4) {
        std::size_t n = input.Read(magic + got, 4 - got);
        if (n == 0) return Fail("Corrupt data: Unexpected end of file");
        got += n;
      }
    } catch (const Error& e) {
      return SystemError(e.what(), e.errnum());
    }
    if (!HasMagic(magic)) {
      std::fprintf(stderr, "%s: Not in Tuvik v0.10 format\n", inName);
      return 1;
    }
  } else {
    std::fprintf(stderr, "Unknown command '%s'\n", command);
    return 1;
  }

  OutputFile output;
  if (!output.Open(outName.c_str(), input)) return SystemError(outName.c_str(), errno);

  ConsoleObserver observer;
  Stats stats;
  try {
    if (compressing) {
      std::fprintf(stderr, "Compressing '%s'...\n", inName);
      stats = Compress(input, fileSize, output, order, &observer);
      // The archive holds exactly the measured length; never call a partial
      // copy a success.
      if (input.LongerThan(stats.bytesRead)) {
        std::fprintf(stderr, "%s: %s\n", inName, kInputLonger);
        return 1;
      }
    } else {
      std::fprintf(stderr, "Decompressing '%s'...\n", inName);
      stats = DecompressAfterMagic(input, output, &observer);
      stats.bytesRead += 4;
    }
  } catch (const Error& e) {
    switch (e.kind()) {
      case ErrorKind::kIo:
        return SystemError(e.what(), e.errnum());
      case ErrorKind::kInputChanged:
        std::fprintf(stderr, "%s: %s\n", inName, e.what());
        return 1;
      default:
        return Fail(e.what());
    }
  }

  input.Close();
  if (!output.Close()) return SystemError(outName.c_str(), errno);

  const std::int32_t elapsed = static_cast<std::int32_t>(MonotonicMillis() - start);
  std::fprintf(stderr, "Done.\n%lld -> %lld in %.3fs\nModel = %llu MB (%llu nodes)\n",
               static_cast<long long>(stats.bytesRead), static_cast<long long>(stats.bytesWritten),
               elapsed / 1000.0, static_cast<unsigned long long>(stats.modelSizeMB),
               static_cast<unsigned long long>(stats.nodeCount));
  return 0;
}

}  // namespace
}  // namespace tuvik::cli

int main(int argc, char** argv) { return tuvik::cli::Run(argc, argv); }
