#include "cli/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace tuvik::cli {
namespace {

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The one piece of process-wide state: what a signal handler may use must
// be reachable without arguments. The name is written only while the fatal
// signals are blocked and before the flag is raised, so the handler never
// sees it half-written.
volatile sig_atomic_t removalArmed = 0;
char removalName[PATH_MAX];

sigset_t FatalSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kFatalSignals) sigaddset(&set, sig);
  return set;
}

// Only async-signal-safe calls: unlink, sigaction, raise, sigprocmask.
void RemoveOutputAndDie(int sig) {
  if (removalArmed) unlink(removalName);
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
// removal, so none can come between the two and leave the file behind.
class FatalSignalsHeld {
 public:
  FatalSignalsHeld() { Hold(); }
  ~FatalSignalsHeld() { Release(); }
  FatalSignalsHeld(const FatalSignalsHeld&) = delete;
  FatalSignalsHeld& operator=(const FatalSignalsHeld&) = delete;

  void Hold() {
    sigset_t set = FatalSignals();
    sigprocmask(SIG_BLOCK, &set, &previous_);
    held_ = true;
  }
  void Release() {
    if (held_) sigprocmask(SIG_SETMASK, &previous_, nullptr);
    held_ = false;
  }

 private:
  sigset_t previous_;
  bool held_ = false;
};

// Call with the fatal signals held. A name too long to keep is not removed.
void ArmRemoval(const char* name) {
  const std::size_t length = strlen(name);
  if (length >= sizeof removalName) return;
  memcpy(removalName, name, length + 1);
  removalArmed = 1;
}

bool IsStandardStream(const struct stat& file) {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) return true;
  }
  return false;
}

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

std::int64_t MonotonicMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

bool OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is the one missing.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) return false;
  }
  return true;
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

void DisarmRemoval() { removalArmed = 0; }

InputFile::~InputFile() { Close(); }

bool InputFile::Open(const char* name, bool waitForWriter) {
  name_ = name;
  fd_ = open(name, O_RDONLY | O_CLOEXEC | (waitForWriter ? 0 : O_NONBLOCK));
  if (fd_ < 0) return false;
  if (!waitForWriter) {
    // Reads block as usual once the file is open.
    int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      int saved = errno;
      Close();
      errno = saved;
      return false;
    }
  }
  if (fstat(fd_, &status_) != 0) return false;
  if (S_ISDIR(status_.st_mode)) {
    Close();
    errno = EISDIR;
    return false;
  }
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
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) throw Error(ErrorKind::kIo, name_, errno);
  }
}

bool InputFile::LongerThan(std::uint64_t n) {
  if (totalRead_ > n) return true;
  unsigned char byte;
  return Read(&byte, 1) != 0;
}

void InputFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
}

bool OutputFile::Open(const char* name, const InputFile& input) {
  name_ = name;
  FatalSignalsHeld held;
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    created_ = true;
    ArmRemoval(name);
  } else if (errno == EEXIST) {
    // Opening a pipe waits for its reader: an interrupt must work meanwhile,
    // and there is nothing of ours to remove yet. No truncation here, so
    // that the same-file check comes before any byte of the file is lost.
    held.Release();
    fd = open(name, O_WRONLY | O_CLOEXEC);
    held.Hold();
  }
  if (fd < 0 && errno == ENOENT) {
    // A symbolic link to a file not there yet, or a name removed meanwhile.
    fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) return false;

  auto fail = [&] {
    int saved = errno;
    DisarmRemoval();
    close(fd);
    errno = saved;
    return false;
  };
  struct stat out;
  if (fstat(fd, &out) != 0) return fail();
  const struct stat& in = input.status();
  if (out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
    errno = EACCES;
    return fail();
  }
  const bool regular = S_ISREG(out.st_mode);
  // A regular file that already is standard input, output or error (named
  // as /dev/stdout, say) belongs to whoever redirected it there: written
  // to like a device, its mode and times kept, never removed.
  regular_ = regular && !IsStandardStream(out);
  previousMode_ = created_ ? (0666 & ~CurrentUmask()) : out.st_mode;
  if (regular && !created_) {
    if (regular_) {
      // The file the name leads to is the one to remove; a symbolic link
      // itself is left alone.
      struct stat link;
      char target[PATH_MAX];
      if (lstat(name, &link) == 0 && S_ISLNK(link.st_mode) && realpath(name, target) != nullptr) {
        ArmRemoval(target);
      } else {
        ArmRemoval(name);
      }
      // Not ours, the file may refuse a new mode; it is emptied all the
      // same, as its owner allowed.
      [[maybe_unused]] int ignored = fchmod(fd, 0600);
    }
    if (ftruncate(fd, 0) != 0) return fail();
  }
  fd_ = fd;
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
  if (!regular_ || fd_ < 0) return;
  const struct stat& in = input.status();
  [[maybe_unused]] int ignored = 0;
  if (!S_ISREG(in.st_mode)) {
    // Read from a pipe or a device: the mode a plain creation would give,
    // or the one the file had.
    ignored = fchmod(fd_, previousMode_ & 0777);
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

bool OutputFile::Close() {
  int fd = fd_;
  fd_ = -1;
  return close(fd) == 0;
}

}  // namespace tuvik::cli
