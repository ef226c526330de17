// The little of the operating system the front end needs: files opened by
// byte-string name, the same-file check, and a monotonic clock.
//
// Guarantees the front end relies on: the input is only ever read; an output
// that is the input under another name (hard link, symlink, other spelling)
// is refused before anything is created or truncated; a directory is refused
// as input. Write failures surface as tuvik::Error of kind kIo naming the
// output file.
#ifndef TUVIK_CLI_PLATFORM_H_
#define TUVIK_CLI_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tuvik/tuvik.h"

namespace tuvik::cli {

// Milliseconds of a monotonic clock.
std::int64_t MonotonicMillis();

class InputFile : public Source {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() override;

  // False with errno set when the file cannot be opened for reading. Opening
  // a named pipe that nobody writes to waits for a writer unless
  // `waitForWriter` is false: only decompression can read a pipe, so every
  // other command must fail at once rather than hang.
  bool Open(const char* name, bool waitForWriter = true);
  // The length of a regular file; -1 with errno set for anything else.
  std::int64_t Length() const;
  std::size_t Read(unsigned char* buffer, std::size_t n) override;
  void Close();

  int fd() const { return fd_; }

  // True when the file holds more than its first `n` bytes: some files (in
  // /proc, say) report a length smaller than what they hold, and a file may
  // grow while it is read.
  bool LongerThan(std::uint64_t n);

 private:
  int fd_ = -1;
  std::string name_;
  std::uint64_t totalRead_ = 0;
};

class OutputFile : public Sink {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() override;

  // Opens `name` for writing, created or emptied, unless it is the file open
  // as `input` (then false with errno EACCES and the file untouched).
  bool Open(const char* name, const InputFile& input);
  void Write(const unsigned char* data, std::size_t n) override;
  // False with errno set when closing reports a failure.
  bool Close();

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace tuvik::cli

#endif  // TUVIK_CLI_PLATFORM_H_
