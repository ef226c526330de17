// The tuvik command: `tuvik c[order] infile [outfile]`, `tuvik d infile [outfile]`.
//
// Every message goes to standard error, standard output gets only the data
// and only when the output is named so (/dev/stdout), and the exit status
// is 0 on success and 1 on any failure. The command letter,
// the order digits and the whole header of a file to decompress are checked
// before the output file is created, so a rejected invocation leaves nothing
// behind; the input is never written. A regular output is written beside its
// name and takes the name, with the input's permission bits and times, only
// once the work is complete: a failure leaves a file that had the name as it
// was, a new one with what was written so far, and a fatal signal leaves
// neither.
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "cli/messages.h"
#include "cli/platform.h"
#include "coding/memory_source.h"
#include "tuvik/tuvik.h"

namespace tuvik::cli {
namespace {

constexpr std::size_t kMaxNameLength = 259;

// The text, a colon, a blank and the system's description of `errnum`.
int SystemError(const char* text, int errnum) {
  std::fprintf(stderr, kNamed, text, std::strerror(errnum));
  return 1;
}

int Fail(const char* message) {
  std::fprintf(stderr, kLine, message);
  return 1;
}

// Progress and restarts while the work runs. A progress line ends with a
// carriage return, for the next one to overwrite; a message that follows
// starts on a line of its own, so that a log shows it apart.
class ConsoleObserver : public Observer {
 public:
  void Progress(long long percent) override {
    std::fprintf(stderr, kProgress, percent);
    lineOpen_ = true;
  }
  void Restart() override {
    std::fputs(kRestarting, stderr);
    lineOpen_ = false;
  }
  // Before a failure's message.
  void EndLine() {
    if (lineOpen_) std::fputc('\n', stderr);
    lineOpen_ = false;
  }

 private:
  bool lineOpen_ = false;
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

// The bytes the header check read, given out again before the rest of the
// file, so that decompression reads the stream from its fifth byte on.
class HeaderThenRest : public Source {
 public:
  HeaderThenRest(const unsigned char* data, std::size_t size, Source& rest)
      : header_(data, size), rest_(rest) {}
  std::size_t Read(unsigned char* buffer, std::size_t n) override {
    const std::size_t got = header_.Read(buffer, n);
    return got != 0 || n == 0 ? got : rest_.Read(buffer, n);
  }

 private:
  coding::MemorySource header_;
  Source& rest_;
};

// Reads and judges the header of a file to decompress, with the messages
// decompression itself would give. Reads stop as soon as the header is
// whole, so a pipe whose writer waits is never waited for. Returns 0 with
// the bytes read in `bytes` and their number in `got`, or the exit status.
int CheckHeader(InputFile& input, const char* inName, unsigned char (&bytes)[kMaxHeaderSize],
                std::size_t& got) {
  got = 0;
  bool magicSeen = false;
  try {
    for (;;) {
      const std::size_t n = input.Read(bytes + got, kMaxHeaderSize - got);
      got += n;
      if (got < 4) {
        if (n != 0) continue;
        ReadStreamHeader(bytes, got);  // throws the early end of file
      }
      // A foreign file is refused with the library's own text.
      if (!HasMagic(bytes)) ReadStreamHeader(bytes, got);
      magicSeen = true;
      try {
        ReadStreamHeader(bytes, got);
        return 0;
      } catch (const Error&) {
        if (n != 0 && got < kMaxHeaderSize) continue;  // more may come
        throw;
      }
    }
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kNotTuvik) {
      std::fprintf(stderr, kNamed, inName, e.what());
      return 1;
    }
    // Past the magic letters decompression would have begun.
    if (magicSeen) std::fprintf(stderr, kDecompressing, inName);
    if (e.kind() == ErrorKind::kIo) return SystemError(e.what(), e.errnum());
    return Fail(e.what());
  }
}

// Bytes after the stream's check: not decoded, and not an error, but said,
// since a second stream there (two files put together) is not restored.
void ReportBytesAfter(InputFile& input, const char* inName, std::uint64_t end) {
  const InputFile::After after = input.BytesAfter(end);
  if (after.count == 0) return;
  const std::string count = std::string(after.exact ? "" : "at least ") +
                            std::to_string(after.count) + (after.count == 1 ? " byte" : " bytes");
  std::fprintf(stderr, kBytesAfterStream, inName, count.c_str(),
               after.magic ? kLikeAnotherStream : "");
}

int Run(int argc, char** argv, bool standardOutputClosed) {
  const std::int64_t start = MonotonicMillis();
  if (argc < 3) {
    std::fprintf(stderr, kBanner, kDefaultOrder);
    return 1;
  }
  // Refused before anything is opened: with `tuvik c *.txt` the second file
  // would be taken as the output and lost.
  if (argc > 4) {
    std::fprintf(stderr, kExtraArgument, argv[4]);
    std::fprintf(stderr, kBanner, kDefaultOrder);
    return 1;
  }
  const char* command = argv[1];
  const char* inName = argv[2];
  const bool compressing = command[0] == 'c';
  long long orderValue = kDefaultOrder;
  const bool orderValid =
      !compressing || command[1] == '\0' ||
      (ParseOrder(command + 1, orderValue) && orderValue >= kMinOrder && orderValue <= kMaxOrder);

  // A named pipe is waited for, as any reader waits, only by a command that
  // is going to read it: a refused one reports at once.
  InputFile input;
  if (!input.Open(inName, /*waitForWriter=*/command[0] == 'd' || (compressing && orderValid))) {
    return SystemError(inName, errno);
  }

  // A name made from /dev/stdin would be a file in /dev.
  if (argc < 4 && input.IsStandardInput()) {
    std::fprintf(stderr, kNamed, inName, kStandardInputNeedsName);
    return 1;
  }
  const std::string outName = argc >= 4 ? std::string(argv[3]) : OutputName(command[0], inName);
  if (outName.size() > kMaxNameLength) return SystemError(outName.c_str(), ENAMETOOLONG);

  int order = kDefaultOrder;
  std::int64_t fileSize = 0;
  unsigned char header[kMaxHeaderSize];
  std::size_t headerRead = 0;
  if (compressing) {
    if (!orderValid) {
      std::fprintf(stderr, kOrderRange, kMaxOrder);
      return 1;
    }
    order = static_cast<int>(orderValue);
    // The header announces the size: a pipe or a terminal is measured by
    // reading it whole into a copy, before anything is created.
    if (!input.IsRegular()) {
      std::string directory;
      try {
        if (!input.CopyToTemporary(directory)) {
          const int saved = errno;
          std::fprintf(stderr, kCopyFailed, directory.c_str(), std::strerror(saved));
          return 1;
        }
      } catch (const Error& e) {
        return SystemError(e.what(), e.errnum());
      }
    }
    fileSize = input.Length();
    if (fileSize < 0) {
      int saved = errno;
      std::fprintf(stderr, kCompressing, inName);
      return SystemError(kFilelengthFailed, saved);
    }
  } else if (command[0] == 'd') {
    if (int status = CheckHeader(input, inName, header, headerRead); status != 0) return status;
  } else {
    std::fprintf(stderr, kUnknownCommand, command);
    return 1;
  }

  OutputFile output;
  if (!output.Open(outName.c_str(), input, standardOutputClosed)) {
    if (output.refusal() != nullptr) {
      std::fprintf(stderr, kNamed, outName.c_str(), output.refusal());
      return 1;
    }
    return SystemError(outName.c_str(), errno);
  }

  ConsoleObserver observer;
  Stats stats;
  try {
    if (compressing) {
      std::fprintf(stderr, kCompressing, inName);
      stats = Compress(input, fileSize, output, order, &observer);
      // The archive holds exactly the measured length; never call a partial
      // copy a success.
      if (input.LongerThan(stats.bytesRead)) {
        observer.EndLine();
        std::fprintf(stderr, kNamed, inName, kInputLonger);
        return 1;
      }
    } else {
      std::fprintf(stderr, kDecompressing, inName);
      HeaderThenRest rest(header + 4, headerRead - 4, input);
      stats = DecompressAfterMagic(rest, output, &observer);
      stats.bytesRead += 4;
    }
  } catch (const Error& e) {
    observer.EndLine();
    switch (e.kind()) {
      case ErrorKind::kIo:
        return SystemError(e.what(), e.errnum());
      case ErrorKind::kInputChanged:
        std::fprintf(stderr, kNamed, inName, e.what());
        return 1;
      default:
        return Fail(e.what());
    }
  } catch (const std::bad_alloc&) {
    observer.EndLine();
    return Fail(kOutOfMemory);
  }

  // The work is complete: the output takes its name, and from then on
  // nothing removes it.
  if (!output.Commit(input)) {
    const int saved = errno;
    observer.EndLine();
    return SystemError(outName.c_str(), saved);
  }

  const std::int32_t elapsed = static_cast<std::int32_t>(MonotonicMillis() - start);
  std::fprintf(stderr, kSummary, static_cast<long long>(stats.bytesRead),
               static_cast<long long>(stats.bytesWritten), elapsed / 1000.0,
               static_cast<unsigned long long>(stats.modelSizeMB),
               static_cast<unsigned long long>(stats.nodeCount));
  if (!compressing) ReportBytesAfter(input, inName, stats.bytesRead);
  input.Close();
  return 0;
}

}  // namespace
}  // namespace tuvik::cli

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would make the
  // output file standard error, and every message part of the data.
  bool standardOutputClosed = false;
  if (!tuvik::cli::OpenStandardDescriptors(standardOutputClosed)) return 1;
  tuvik::cli::InstallInterruptHandlers();
  // Caught here, so that the output's destructor disposes of the temporary
  // whatever ends the run.
  try {
    return tuvik::cli::Run(argc, argv, standardOutputClosed);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, tuvik::cli::kLine, tuvik::cli::kOutOfMemory);
  } catch (const std::exception& e) {
    std::fprintf(stderr, tuvik::cli::kLine, e.what());
  }
  return 1;
}
