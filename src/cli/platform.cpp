#include "cli/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cstdint>

#include "cli/messages.h"

namespace tuvik::cli {
namespace {

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ};

// The one piece of process-wide state: what a signal handler may use must
// be reachable without arguments. The directory and the name are written
// only while the fatal signals are blocked and before the flag is raised,
// so the handler never sees them half-written.
volatile sig_atomic_t removalArmed = 0;
int removalDir = AT_FDCWD;
char removalName[NAME_MAX + 1];

sigset_t FatalSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kFatalSignals) sigaddset(&set, sig);
  return set;
}

// Only async-signal-safe calls: unlinkat, sigaction, raise, sigprocmask.
void RemoveOutputAndDie(int sig) {
  if (removalArmed) unlinkat(removalDir, removalName, 0);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  // The signal stays blocked while its handler runs; let it through now.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + sig);
}

// Holds the fatal signals back while a file is created and named for
// removal, or renamed and forgotten, so that none can come between the two
// steps: no temporary is left behind, and no complete file removed.
class FatalSignalsHeld {
 public:
  FatalSignalsHeld() {
    sigset_t set = FatalSignals();
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~FatalSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  FatalSignalsHeld(const FatalSignalsHeld&) = delete;
  FatalSignalsHeld& operator=(const FatalSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Call with the fatal signals held; `name` fits, being a name the system
// took within `dir`.
void ArmRemoval(int dir, const char* name) {
  const std::size_t length = std::min(strlen(name), sizeof removalName - 1);
  memcpy(removalName, name, length);
  removalName[length] = '\0';
  removalDir = dir;
  removalArmed = 1;
}

void DisarmRemoval() { removalArmed = 0; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether descriptor 1 is open for writing onto `file`.
bool IsWritableStandardOutput(const struct stat& file) {
  struct stat st;
  const int flags = fcntl(1, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(1, &st) == 0 && SameFile(st, file);
}

bool IsStandardDescriptor(int fd, const struct stat& file) {
  struct stat st;
  return fstat(fd, &st) == 0 && SameFile(st, file);
}

// The device that discards what it is given (/dev/null, or a node of the
// same number): nothing written there can mix with anything.
bool IsNullDevice(const struct stat& file) {
  struct stat null;
  return S_ISCHR(file.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         file.st_rdev == null.st_rdev;
}

// What may take the data beside the messages when it is standard error
// itself: the null device keeps neither, and a terminal shows both as they
// come, as any screen does; a file or a pipe would hold them mixed.
bool MessagesMayShare(const struct stat& file) {
  return IsNullDevice(file) || (S_ISCHR(file.st_mode) && isatty(2));
}

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Bits for the temporary's name: unpredictable where the system gives
// them, merely varied otherwise (the exclusive creation is what is safe).
std::uint64_t RandomBits() {
  std::uint64_t bits = 0;
#if __has_include(<sys/random.h>)
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
    return bits;
  }
#endif
  static std::uint64_t counter = 0;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  bits = static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(ts.tv_sec) << 30) ^
         (static_cast<std::uint64_t>(getpid()) << 40) ^ ++counter * 0x9E3779B97F4A7C15ULL;
  return bits * 0xD6E8FEB86659FD93ULL;
}

// ".name.XXXXXX": hidden, next to the output, recognisably its own, with
// at most `kept` characters of the output's name.
std::string TemporaryName(const std::string& base, std::size_t kept) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t kSuffix = 6;
  std::string name = "." + base.substr(0, kept) + ".";
  std::uint64_t bits = RandomBits();
  for (std::size_t i = 0; i < kSuffix; ++i) {
    name += kLetters[bits % (sizeof kLetters - 1)];
    bits /= sizeof kLetters - 1;
  }
  return name;
}

}  // namespace

std::int64_t MonotonicMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

bool OpenStandardDescriptors(bool& outputWasClosed) {
  outputWasClosed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is the one missing.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) return false;
    outputWasClosed = outputWasClosed || fd == 1;
  }
  if (!outputWasClosed) return true;
  // Nothing but the data is ever written to descriptor 1, and only when it
  // is named as the output, which is then refused: the pipe never carries
  // a byte, and no other name leads to it.
  int ends[2];
  if (pipe(ends) != 0) return false;
  const bool placed = dup2(ends[1], 1) == 1;
  close(ends[0]);
  close(ends[1]);
  return placed;
}

void InstallInterruptHandlers() {
  for (int sig : kFatalSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = RemoveOutputAndDie;
    action.sa_mask = FatalSignals();
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
  }
}

InputFile::~InputFile() { Close(); }

bool InputFile::Open(const char* name, bool waitForWriter) {
  name_ = name;
  fd_ = open(name, O_RDONLY | O_CLOEXEC | (waitForWriter ? 0 : O_NONBLOCK));
  bool throughDescriptor = false;
  if (fd_ < 0 && errno == ENXIO) {
    // A socket cannot be opened by name, not even as /dev/stdin: standard
    // input's is read through the descriptor, as a pipe is.
    struct stat named;
    if (stat(name, &named) == 0 && S_ISSOCK(named.st_mode) && IsStandardDescriptor(0, named)) {
      fd_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
      throughDescriptor = true;
    } else {
      errno = ENXIO;
    }
  }
  if (fd_ < 0) return false;
  // Closes what was opened, keeping the error of the step that failed.
  const auto fail = [this](int errnum) {
    Close();
    errno = errnum;
    return false;
  };
  if (!waitForWriter && !throughDescriptor) {
    // Reads block as usual once the file is open.
    int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  }
  if (fstat(fd_, &status_) != 0) return fail(errno);
  if (S_ISDIR(status_.st_mode)) return fail(EISDIR);
  struct stat entry;
  standardInput_ = throughDescriptor || (IsStandardDescriptor(0, status_) &&
                                         lstat(name, &entry) == 0 && S_ISLNK(entry.st_mode));
  return true;
}

std::int64_t InputFile::Length() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    // Pipes and devices have no length to announce in the header.
    errno = ESPIPE;
    return -1;
  }
  return st.st_size;
}

std::size_t InputFile::Read(unsigned char* buffer, std::size_t n) {
  for (;;) {
    ssize_t got = read(fd_, buffer, n);
    if (got >= 0) {
      totalRead_ += static_cast<std::uint64_t>(got);
      if (got > 0 && !IsRegular()) lastRead_.assign(reinterpret_cast<char*>(buffer), got);
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) throw Error(ErrorKind::kIo, name_, errno);
  }
}

bool InputFile::CopyToTemporary(std::string& directory) {
  const char* tmpdir = getenv("TMPDIR");
  directory = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  int copy = -1;
#ifdef O_TMPFILE
  // A file without a name from the start: nothing can ever be left behind.
  copy = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (copy < 0) {
    // Where the kernel or the file system has no unnamed files: a name of
    // our own, removed before any fatal signal can come between.
    std::string path = directory + "/tuvik.XXXXXX";
    FatalSignalsHeld held;
    copy = mkostemp(path.data(), O_CLOEXEC);  // mode 0600
    if (copy < 0) return false;
    if (unlink(path.c_str()) != 0) {
      const int saved = errno;
      close(copy);
      errno = saved;
      return false;
    }
  }
  const auto fail = [copy](int errnum) {
    close(copy);
    errno = errnum;
    return false;
  };
  static constexpr std::size_t kChunk = 1 << 16;
  std::string buffer(kChunk, '\0');
  unsigned char* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  try {
    for (std::size_t got; (got = Read(bytes, kChunk)) != 0;) {
      for (std::size_t done = 0; done < got;) {
        const ssize_t put = write(copy, bytes + done, got - done);
        if (put < 0 && errno != EINTR) return fail(errno);
        if (put > 0) done += static_cast<std::size_t>(put);
      }
    }
  } catch (...) {
    close(copy);
    throw;
  }
  if (lseek(copy, 0, SEEK_SET) != 0) return fail(errno);
  close(fd_);
  fd_ = copy;
  totalRead_ = 0;
  return true;
}

bool InputFile::LongerThan(std::uint64_t n) {
  if (totalRead_ > n) return true;
  unsigned char byte;
  return Read(&byte, 1) != 0;
}

InputFile::After InputFile::BytesAfter(std::uint64_t end) {
  After after;
  char first[3];
  std::size_t known = 0;
  if (IsRegular()) {
    struct stat st;
    if (fstat(fd_, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) <= end) {
      return after;
    }
    after.count = static_cast<std::uint64_t>(st.st_size) - end;
    after.exact = true;
    ssize_t got;
    do {
      got = pread(fd_, first, sizeof first, static_cast<off_t>(end));
    } while (got < 0 && errno == EINTR);
    known = got > 0 ? static_cast<std::size_t>(got) : 0;
  } else {
    if (totalRead_ <= end) return after;
    after.count = totalRead_ - end;
    // The codec reads only while the stream is unfinished, so what came
    // after it came with the last read.
    if (after.count <= lastRead_.size()) {
      known = std::min<std::size_t>(sizeof first, after.count);
      memcpy(first, lastRead_.data() + (lastRead_.size() - after.count), known);
    }
  }
  after.magic = known == sizeof first && memcmp(first, "ZIZ", sizeof first) == 0;
  return after;
}

void InputFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

OutputFile::~OutputFile() {
  Abandon();
  if (dirFd_ >= 0) close(dirFd_);
}

bool OutputFile::Open(const char* name, const InputFile& input, bool standardOutputClosed) {
  name_ = name;
  const struct stat& in = input.status();
  // What the name is, and what it leads to.
  struct stat entry;
  struct stat target;
  bool named = lstat(name, &entry) == 0;
  if (!named && errno != ENOENT) return false;
  const bool link = named && S_ISLNK(entry.st_mode);
  bool reached = named;
  if (link) {
    reached = stat(name, &target) == 0;
  } else if (named) {
    target = entry;
  }
  if (reached && SameFile(target, in)) {
    errno = EACCES;
    return false;
  }
  if (reached && S_ISDIR(target.st_mode)) {
    errno = EISDIR;
    return false;
  }
  // Standard error's file would take in the messages along with the data.
  if (reached && IsStandardDescriptor(2, target) && !MessagesMayShare(target)) {
    refusal_ = kOutputIsStandardError;
    return false;
  }
  // What the name leads to is already this process's standard output:
  // written through that descriptor, as the shell set it up, so that `>>`
  // appends, a shared offset is kept and a socket works. Opening the name
  // again would start a new description at offset 0 without O_APPEND, and
  // overwrite the start of a file redirected with `>>`. A descriptor
  // opened for reading only is no way out: such a file is replaced like
  // any other.
  if (reached && IsWritableStandardOutput(target)) {
    if (standardOutputClosed) {
      // Nothing would receive the data: the shell gave no standard output.
      errno = EBADF;
      return false;
    }
    fd_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
    return fd_ >= 0;
  }
  // Standard input, or standard output opened for reading only, by a name
  // of the descriptor's (/dev/stdout, /dev/stdin): not to be written
  // through the descriptor, and replacing the link would put a file in
  // /dev. By the file's own name it is replaced like any other.
  if (reached && link && S_ISREG(target.st_mode) &&
      (IsStandardDescriptor(0, target) || IsStandardDescriptor(1, target))) {
    errno = EBADF;
    return false;
  }
  // A device or a pipe is written in place, through a link only when the
  // user or root made it (/dev/stdout is root's): a link planted by
  // somebody else must not lead root's output into a disk.
  if (reached && !S_ISREG(target.st_mode) &&
      (!link || entry.st_uid == geteuid() || entry.st_uid == 0)) {
    if (!MayWriteInPlace(target)) return false;
    return OpenInPlace(name, link, input);
  }
  const mode_t oldMode =
      reached && !link ? target.st_mode & 0777 : 0666 & ~CurrentUmask();
  return OpenTemporary(name, named, oldMode);
}

bool OutputFile::MayWriteInPlace(const struct stat& file) {
  if (IsStandardDescriptor(2, file) && !MessagesMayShare(file)) {
    refusal_ = kOutputIsStandardError;
    return false;
  }
  // Root's devices (/dev/null, /dev/tty) and the user's own pipes and
  // terminals; a pipe another user made could carry root's data to that
  // user, or hold the run until that user reads.
  if (file.st_uid != geteuid() && file.st_uid != 0) {
    refusal_ = kOutputOfOtherUser;
    return false;
  }
  return true;
}

bool OutputFile::OpenInPlace(const char* name, bool followLink, const InputFile& input) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW);
  // First without waiting for a reader, so that what is opened is judged
  // before anything can hold the run.
  int fd = open(name, flags | O_NONBLOCK);
  if (fd < 0 && errno == ENXIO) {
    // A pipe that nobody reads yet, or a socket, which cannot be opened.
    struct stat now;
    if ((followLink ? stat(name, &now) : lstat(name, &now)) != 0 || !S_ISFIFO(now.st_mode)) {
      errno = ENXIO;
      return false;
    }
    if (!MayWriteInPlace(now)) return false;
    // The user's own pipe is waited for, as any writer waits; an interrupt
    // ends the wait, with nothing of ours to remove.
    fd = open(name, flags);
  }
  if (fd < 0) return false;
  struct stat out;
  const bool known = fstat(fd, &out) == 0;
  if (!known || SameFile(out, input.status())) {
    const int saved = known ? EACCES : errno;
    close(fd);
    errno = saved;
    return false;
  }
  if (S_ISREG(out.st_mode)) {
    // The name was changed into a regular file meanwhile: replace it.
    close(fd);
    return OpenTemporary(name, true, 0666 & ~CurrentUmask());
  }
  // What was opened is what counts, whatever the name led to before.
  if (!MayWriteInPlace(out)) {
    close(fd);
    return false;
  }
  // Writes wait as usual.
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  fd_ = fd;
  return true;
}

bool OutputFile::OpenTemporary(const char* name, bool nameTaken, mode_t oldMode) {
  const std::string path = name;
  const std::size_t slash = path.rfind('/');
  base_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base_.empty()) {
    // "name/" with nothing there: no directory to write into.
    errno = EISDIR;
    return false;
  }
  const std::string dir =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
#ifdef O_PATH
  dirFd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  dirFd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
  if (dirFd_ < 0) return false;
  // The whole name fits a directory entry of NAME_MAX characters; a file
  // system with shorter ones gets less of the output's name.
  std::size_t kept = std::min<std::size_t>(NAME_MAX - 8, base_.size());
  for (int attempt = 0;; ++attempt) {
    tempName_ = TemporaryName(base_, kept);
    FatalSignalsHeld held;
    fd_ = openat(dirFd_, tempName_.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      ArmRemoval(dirFd_, tempName_.c_str());
      break;
    }
    if (errno == ENAMETOOLONG && kept > 0) {
      kept /= 2;
    } else if (errno != EEXIST || attempt == 100) {
      return false;
    }
  }
  temporary_ = true;
  nameTaken_ = nameTaken;
  oldMode_ = oldMode;
  return true;
}

void OutputFile::Write(const unsigned char* data, std::size_t n) {
  while (n > 0) {
    ssize_t put = write(fd_, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw Error(ErrorKind::kIo, name_, errno);
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
}

void OutputFile::TakeAttributes(const InputFile& input) {
  const struct stat& in = input.status();
  [[maybe_unused]] int ignored = 0;
  if (!S_ISREG(in.st_mode)) {
    // Read from a pipe or a device: the mode a plain creation would give,
    // or the one the replaced file had.
    ignored = fchmod(fd_, oldMode_);
    return;
  }
  // The group before the mode: a change of group may clear mode bits. The
  // owner changes only for root.
  if (fchown(fd_, in.st_uid, in.st_gid) != 0)
    ignored = fchown(fd_, static_cast<uid_t>(-1), in.st_gid);
  mode_t mode = in.st_mode & 0777;
  struct stat out;
  if (fstat(fd_, &out) == 0 && out.st_gid != in.st_gid) {
    // Another group than the input's: it gets no more than everyone else.
    mode &= ~(((mode >> 3) & ~mode & 07) << 3);
  }
  ignored = fchmod(fd_, mode);
  const timespec times[2] = {in.st_atim, in.st_mtim};
  ignored = futimens(fd_, times);
}

bool OutputFile::Commit(const InputFile& input) {
  if (finished_ || fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (!temporary_) {
    finished_ = true;
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }
  // Attributes are a courtesy whose failure changes nothing.
  TakeAttributes(input);
  // Where a file is replaced, its bytes reach the disk before its name
  // moves, so that a crash leaves the old file or the whole new one.
  if (nameTaken_ && fsync(fd_) != 0) return false;
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return false;

  FatalSignalsHeld held;
  struct stat now;
  if ((fstatat(dirFd_, base_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
       SameFile(now, input.status())) ||
      (fstatat(dirFd_, base_.c_str(), &now, 0) == 0 && SameFile(now, input.status()))) {
    errno = EACCES;
    return false;
  }
  if (renameat(dirFd_, tempName_.c_str(), dirFd_, base_.c_str()) != 0) return false;
  // Complete under its name: from here on nothing removes it.
  DisarmRemoval();
  finished_ = true;
  return true;
}

bool OutputFile::TakeNameIfFree() {
#ifdef RENAME_NOREPLACE
  if (renameat2(dirFd_, tempName_.c_str(), dirFd_, base_.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // A file system that cannot rename without replacing: a second name, then
  // the first one removed; and where there are no hard links, a rename after
  // a look.
  if (linkat(dirFd_, tempName_.c_str(), dirFd_, base_.c_str(), 0) == 0) {
    unlinkat(dirFd_, tempName_.c_str(), 0);
    return true;
  }
  struct stat st;
  if (errno == EEXIST || fstatat(dirFd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return false;
  }
  return renameat(dirFd_, tempName_.c_str(), dirFd_, base_.c_str()) == 0;
}

void OutputFile::Abandon() {
  if (finished_) return;
  finished_ = true;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_) return;
  FatalSignalsHeld held;
  if (nameTaken_ || !TakeNameIfFree()) unlinkat(dirFd_, tempName_.c_str(), 0);
  DisarmRemoval();
}

}  // namespace tuvik::cli
