// The little of the operating system the front end needs: files opened by
// byte-string name, the same-file check, the file's attributes, the safe
// replacement of a regular output, its removal on a fatal signal, and a
// monotonic clock.
//
// Guarantees the front end relies on: the input is only ever read; an output
// that is the input under another name (hard link, symlink, other spelling)
// is refused before anything is created, and again for the name at the
// moment the output takes it; a directory is refused as input. Write
// failures surface as tuvik::Error of kind kIo naming the output file.
//
// A regular output is written into a temporary of this run's own, created
// exclusively beside the output name (".name.XXXXXX", mode 0600) and renamed
// onto the name only when the work is complete, so that the name holds the
// old file or the whole new one and never anything in between: a symbolic
// link at the name is replaced, never followed; the old file's other hard
// links keep its data; nothing of the old file is ever changed. Outputs
// that are not regular files (a device, a pipe) are written in place, and
// nothing but their bytes is changed, when they are the user's own or
// root's; an output that is already standard output, by whatever name, is
// written through that descriptor, so that a `>>` of the shell appends. An
// output that is standard error's file is refused (the messages would be
// part of the data), unless it is the null device or a terminal, which
// keep nothing mixed; so is standard output
// by any name when descriptor 1 was closed at start.
//
// An input with no length (a pipe, a terminal, a device) can be copied
// into an unnamed temporary file first, which then stands in for it.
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
// A closed descriptor 1 gets a pipe of its own with no reader instead, a
// file no name but standard output's can reach, so that an output named
// as standard output is refused rather than lost in /dev/null
// (`outputWasClosed` tells). False when that is impossible.
bool OpenStandardDescriptors(bool& outputWasClosed);

// Installs the handler that removes an incomplete output and then ends the
// process by the same signal, for SIGINT, SIGTERM, SIGHUP and SIGPIPE, and
// for SIGXCPU and SIGXFSZ, with which the system ends a process past its
// limits; a signal ignored at start-up stays ignored. The file to remove is
// the temporary OutputFile::Open created, until it takes the output name or
// is disposed of.
void InstallInterruptHandlers();

class InputFile : public Source {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() override;

  // False with errno set when the file cannot be opened for reading. Opening
  // a named pipe that nobody writes to waits for a writer unless
  // `waitForWriter` is false: a command that is going to be refused must
  // fail at once rather than hang. A name for standard input that cannot
  // be opened again (a socket on descriptor 0) is read through descriptor
  // 0 itself.
  bool Open(const char* name, bool waitForWriter = true);
  // The file is standard input, reached by a name that stands for the
  // descriptor (/dev/stdin, /dev/fd/0, another symbolic link to it) or
  // through the descriptor itself: no output name can be made from it.
  bool IsStandardInput() const { return standardInput_; }
  // The length of a regular file; -1 with errno set for anything else.
  std::int64_t Length() const;
  bool IsRegular() const { return S_ISREG(status_.st_mode); }
  // Reads the whole input into a new file of this process's alone in
  // TMPDIR (or /tmp when that is unset or empty), mode 0600 and without a
  // name, so that no end of the process can leave it behind; from then on
  // that copy is read, from its start, and has the length. status() still
  // tells what was opened. False with errno set, and `directory` naming
  // where the copy was to be, when it cannot be made or written (a full
  // disk): the input is then spent. A read failure throws as Read does.
  bool CopyToTemporary(std::string& directory);
  std::size_t Read(unsigned char* buffer, std::size_t n) override;
  void Close();

  int fd() const { return fd_; }
  // What the file was when it was opened: its mode, owner and times.
  const struct stat& status() const { return status_; }

  // True when the file holds more than its first `n` bytes: some files (in
  // /proc, say) report a length smaller than what they hold, and a file may
  // grow while it is read.
  bool LongerThan(std::uint64_t n);

  // What follows the first `end` bytes, never waiting for more: in a
  // regular file all of it (`exact`), in a pipe or a socket what its reads
  // have already brought. `count` bytes, and whether they begin with the
  // magic letters of a stream.
  struct After {
    std::uint64_t count = 0;
    bool exact = false;
    bool magic = false;
  };
  After BytesAfter(std::uint64_t end);

 private:
  int fd_ = -1;
  std::string name_;
  std::uint64_t totalRead_ = 0;
  struct stat status_ = {};
  bool standardInput_ = false;
  // The bytes of the latest read from a file that is not regular: what a
  // stream that ended inside it left over.
  std::string lastRead_;
};

class OutputFile : public Sink {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // An output never committed is abandoned.
  ~OutputFile() override;

  // Prepares `name` for writing, unless it is the file open as `input`
  // (then false with errno EACCES). Nothing at the name is touched yet: a
  // regular output, a symbolic link or nothing at the name gets a new
  // temporary in the name's directory, named for removal by a fatal signal;
  // a device or a pipe (also through a symbolic link of the user's or of
  // root's own) is opened for writing in place without waiting for a
  // reader first, and what is standard output is written through that
  // descriptor. False with errno set when that fails: a directory that
  // allows no new file is refused with its error, however writable the
  // old file may be. False with refusal() set for an output that must not
  // be written: standard error's file (the null device and a terminal
  // excepted), or a
  // pipe, socket or device of another user than the one running and root,
  // unless it is standard output. Standard output by any name when
  // descriptor 1 was closed at start (`standardOutputClosed`) is refused
  // with EBADF.
  bool Open(const char* name, const InputFile& input, bool standardOutputClosed);
  // Why Open refused, a message; null when it failed with errno.
  const char* refusal() const { return refusal_; }
  void Write(const unsigned char* data, std::size_t n) override;
  // Ends a complete run. The temporary gets the attributes of a regular
  // input (owner, group, permission bits, times; see TakeAttributes), is
  // flushed to the disk when it replaces a file, is closed, and takes the
  // output name, unless the name has become the input meanwhile (EACCES).
  // An output written in place is closed. False with errno set on failure:
  // the output is then abandoned like that of any failed run.
  bool Commit(const InputFile& input);
  // Ends a failed run: where a file or a link had the output name it stays
  // as it was and the temporary is removed; where nothing had it, what was
  // written so far takes the name, unless something has taken it meanwhile.
  void Abandon();

 private:
  bool OpenInPlace(const char* name, bool followLink, const InputFile& input);
  // False with refusal_ set when `file`, a device, pipe or socket, is not
  // to be written in place.
  bool MayWriteInPlace(const struct stat& file);
  bool OpenTemporary(const char* name, bool nameTaken, mode_t oldMode);
  void TakeAttributes(const InputFile& input);
  bool TakeNameIfFree();

  int fd_ = -1;
  std::string name_;
  const char* refusal_ = nullptr;
  bool finished_ = false;  // committed or abandoned
  // A temporary beside the name, not the output itself.
  bool temporary_ = false;
  int dirFd_ = -1;        // the output name's directory, held for the run
  std::string base_;      // the output's name within it
  std::string tempName_;  // the temporary's
  bool nameTaken_ = false;  // something had the output name when the run began
  mode_t oldMode_ = 0;      // what a pipe's output gets: the old file's mode, or the umask's
};

}  // namespace tuvik::cli

#endif  // TUVIK_CLI_PLATFORM_H_
