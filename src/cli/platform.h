// The little of the operating system the front end needs: files opened by
// byte-string name, the same-file check, the file's attributes, removal of
// an incomplete output on a fatal signal, and a monotonic clock.
//
// Guarantees the front end relies on: the input is only ever read; an output
// that is the input under another name (hard link, symlink, other spelling)
// is refused before anything is created or truncated; a directory is refused
// as input. Write failures surface as tuvik::Error of kind kIo naming the
// output file. A regular output is readable by its owner alone until it is
// complete; nothing but its bytes is ever changed on an output that is not a
// regular file (a device, a pipe).
#ifndef TUVIK_CLI_PLATFORM_H_
#define TUVIK_CLI_PLATFORM_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tuvik/tuvik.h"

namespace tuvik::cli {

// Milliseconds of a monotonic clock.
std::int64_t MonotonicMillis();

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so no
// file opened later can become standard error and take in the messages.
// False when that is impossible.
bool OpenStandardDescriptors();

// Installs the handler that removes an incomplete output and then ends the
// process by the same signal, for SIGINT, SIGTERM, SIGHUP and SIGPIPE; a
// signal ignored at start-up stays ignored. The output to remove is named by
// OutputFile::Open; DisarmRemoval forgets it.
void InstallInterruptHandlers();
void DisarmRemoval();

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
  // What the file was when it was opened: its mode, owner and times.
  const struct stat& status() const { return status_; }

  // True when the file holds more than its first `n` bytes: some files (in
  // /proc, say) report a length smaller than what they hold, and a file may
  // grow while it is read.
  bool LongerThan(std::uint64_t n);

 private:
  int fd_ = -1;
  std::string name_;
  std::uint64_t totalRead_ = 0;
  struct stat status_ = {};
};

class OutputFile : public Sink {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() override;

  // Opens `name` for writing, created or emptied, unless it is the file open
  // as `input` (then false with errno EACCES and the file untouched). A
  // regular file is created with mode 0600, or set to 0600 before it is
  // emptied, and is named for removal by a fatal signal from then on.
  bool Open(const char* name, const InputFile& input);
  void Write(const unsigned char* data, std::size_t n) override;
  // For a complete regular output: the owner, group, permission bits and
  // times of a regular input, or for any other input the mode the file would
  // have had without Tuvik. Each is tried; none failing is an error.
  void TakeAttributes(const InputFile& input);
  // False with errno set when closing reports a failure.
  bool Close();

 private:
  int fd_ = -1;
  std::string name_;
  bool regular_ = false;  // a regular file of this run's own, not a standard stream's
  bool created_ = false;
  mode_t previousMode_ = 0;  // of an existing regular file, before it was emptied
};

}  // namespace tuvik::cli

#endif  // TUVIK_CLI_PLATFORM_H_
