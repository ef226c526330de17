#include "cli/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tuvik::cli {

std::int64_t MonotonicMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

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
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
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
  // Open without truncating, so that the same-file check comes before any
  // byte of an existing file is lost.
  int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat out, in;
  if (fstat(fd, &out) != 0 || fstat(input.fd(), &in) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  if (out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
    close(fd);
    errno = EACCES;
    return false;
  }
  if (S_ISREG(out.st_mode) && ftruncate(fd, 0) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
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

bool OutputFile::Close() {
  int fd = fd_;
  fd_ = -1;
  return close(fd) == 0;
}

}  // namespace tuvik::cli
