// What the command does to the files around the data, against the real
// binary: the mode, owner and times an output gets, devices and pipes left
// as they are, standard output written as the shell opened it, a pipe
// compressed through its copy, closed standard descriptors, an output name
// that takes the new file only once it is whole (never through a link,
// never changing the file it replaces), what each kind of failure leaves
// there, and interrupts that leave no temporary and end the process by the
// same signal.
//
// Devices are private nodes made in the test's directory, never the real
// /dev/null (but for one row that only opens it): a fault in the command must
// not be able to damage the machine. Where a fault could replace a standard
// stream's link with a file (the stream being a regular file), the rows
// name the stream in /proc, not in /dev.
// Rows about other users' files run as root only (CI does), with a user id
// that no account has, and a copy of the command that such a user can reach.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::test {
namespace {

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ};

Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Launch {
  std::vector<std::string> args;  // after the program's name
  std::string cwd;
  mode_t umask = 022;
  std::vector<int> closed;  // standard descriptors closed before the exec
  int ignored = 0;          // a signal the command inherits as ignored
  std::string stdoutPath;   // standard output redirected there, as `>` does
  bool stdoutAppend = false;  // ... or as `>>` does
  bool stdoutReadOnly = false;  // ... or opened for reading only, as `1<` does
  bool stdoutIsStderr = false;  // standard output the same as standard error, as `2>&1 >&2`
  Bytes stdoutPrefix;       // written to standard output before the exec
  bool stdinPipe = false;   // standard input a pipe that gives `stdinBytes`
  bool stdinSocket = false;  // ... a socket that does
  Bytes stdinBytes;
  std::string tmpdir;       // TMPDIR; empty: the test's own
  uid_t user = 0;           // not 0: run as this user and group (by root)
  std::string binary;       // the command to run; empty: the build's
  rlim_t fileSizeLimit = 0;  // not 0: RLIMIT_FSIZE in bytes
  int timeoutSeconds = 300;  // then the run is killed and the test fails
};

// Starts tuvik with standard input and output on /dev/null and standard
// error into `errPath`, every fatal signal at its default unless `ignored`,
// whatever the test runner itself ignores.
pid_t Start(const Launch& launch, const std::string& errPath) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : kFatalSignals) signal(sig, SIG_DFL);
  if (launch.ignored != 0) signal(launch.ignored, SIG_IGN);
  umask(launch.umask);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (launch.fileSizeLimit != 0) {
    const rlimit limit{launch.fileSizeLimit, launch.fileSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (launch.user != 0 && (err < 0 || setgroups(0, nullptr) != 0 || setgid(launch.user) != 0 ||
                           setuid(launch.user) != 0)) {
    _exit(126);
  }
  int null = open("/dev/null", O_RDWR);
  if (err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0) {
    _exit(126);
  }
  if (!launch.stdoutPath.empty()) {
    int out = launch.stdoutReadOnly
                  ? open(launch.stdoutPath.c_str(), O_RDONLY)
                  : open(launch.stdoutPath.c_str(),
                         O_WRONLY | O_CREAT | (launch.stdoutAppend ? O_APPEND : O_TRUNC), 0644);
    if (out < 0 || dup2(out, 1) < 0) _exit(126);
    const Bytes& prefix = launch.stdoutPrefix;
    if (!prefix.empty() &&
        write(1, prefix.data(), prefix.size()) != static_cast<ssize_t>(prefix.size())) {
      _exit(126);
    }
  }
  if (launch.stdoutIsStderr && dup2(2, 1) < 0) _exit(126);
  if (launch.stdinPipe || launch.stdinSocket) {
    int ends[2];
    if (launch.stdinSocket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 : pipe(ends) != 0) {
      _exit(126);
    }
    // The writer is a child of the command's own process, which never
    // waits for it; it ends when it has written all or the reader is gone.
    if (fork() == 0) {
      close(ends[0]);
      const Bytes& bytes = launch.stdinBytes;
      for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t put = write(ends[1], bytes.data() + done, bytes.size() - done);
        if (put <= 0) _exit(1);
        done += static_cast<std::size_t>(put);
      }
      _exit(0);
    }
    if (dup2(ends[0], 0) < 0) _exit(126);
  }
  if (!launch.tmpdir.empty()) setenv("TMPDIR", launch.tmpdir.c_str(), 1);
  if (chdir(launch.cwd.c_str()) != 0) _exit(127);
  for (int fd : launch.closed) close(fd);
  // Nothing but 0, 1 and 2 may stay open, so the command sees exactly the
  // descriptors the row asks for.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  const char* binary = launch.binary.empty() ? kBinary : launch.binary.c_str();
  std::vector<char*> argv{const_cast<char*>(binary)};
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

void Pause() {
  const timespec pause{0, 1000000};
  nanosleep(&pause, nullptr);
}

// The wait status of `pid`; a run that outlives a generous deadline is
// killed and fails the test.
int Wait(pid_t pid, int seconds = 300) {
  int status = 0;
  for (long waited = 0;; ++waited) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (waited > seconds * 1000L) {
      ADD_FAILURE() << "no end after " << seconds << " s";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return status;
    }
    Pause();
  }
}

struct Outcome {
  int status;       // the raw wait status
  std::string err;  // standard error
};

// Runs the command in `dir`, standard error kept in `errDir` (the
// directory itself unless told).
Outcome RunWith(const Launch& launch, const std::string& errDir) {
  const std::string errPath = errDir + "/.stderr";
  pid_t pid = Start(launch, errPath);
  Outcome o{Wait(pid, launch.timeoutSeconds), ""};
  struct stat st;
  // A row may make standard error a device, with nothing to read back.
  Bytes err = stat(errPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? ReadFile(errPath) : Bytes{};
  o.err.assign(err.begin(), err.end());
  unlink(errPath.c_str());
  return o;
}

Outcome RunIn(const TempDir& dir, const std::vector<std::string>& args, mode_t mask = 022,
              const std::vector<int>& closed = {}, const std::string& stdoutPath = "") {
  Launch launch;
  launch.args = args;
  launch.cwd = dir.path();
  launch.umask = mask;
  launch.closed = closed;
  launch.stdoutPath = stdoutPath;
  return RunWith(launch, dir.path());
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Times no run can give a file by accident, with nanoseconds.
const timespec kAtime{1000000000, 111111111};
const timespec kMtime{1200000000, 987654321};

void SetTimes(const std::string& path) {
  const timespec times[2] = {kAtime, kMtime};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

Bytes SomeText(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    for (int k = 2 + static_cast<int>(rng() % 8); k > 0; --k)
      w += static_cast<char>('a' + rng() % 26);
    words.push_back(w);
  }
  Bytes out;
  while (out.size() < n) {
    const std::string& w = words[rng() % words.size()];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(rng() % 10 == 0 ? '\n' : ' ');
  }
  out.resize(n);
  return out;
}

// A character device that discards what is written to it, like /dev/null,
// made in `path`; false where nodes cannot be made.
bool MakeNullDevice(const std::string& path) {
  return mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
}

// Every name in a directory, hidden ones included.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::set<std::string> With(std::set<std::string> names, const std::string& name) {
  names.insert(name);
  return names;
}

// Whatever a run could change about a name: what it is, its inode, owner
// and mode, and a file's modification time and bytes or where a link leads.
// Not the link count, which replacing one of a file's names lowers, nor the
// time of a pipe or a device, which writing to it moves. Reads the file, so
// its access time may move.
std::string Fingerprint(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "absent";
  std::string text = "type " + std::to_string(st.st_mode & S_IFMT) + " mode " +
                     std::to_string(st.st_mode & 07777) + " owner " + std::to_string(st.st_uid) +
                     ":" + std::to_string(st.st_gid) + " inode " + std::to_string(st.st_ino);
  const std::string mtime =
      " mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  if (S_ISREG(st.st_mode)) {
    const Bytes bytes = ReadFile(path);
    text += mtime + " bytes " + std::string(bytes.begin(), bytes.end());
  } else if (S_ISLNK(st.st_mode)) {
    text += mtime + " to " + std::filesystem::read_symlink(path).string();
  }
  return text;
}

bool IsPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// A user id with no account, for files of "another user".
uid_t UnusedUid() {
  uid_t uid = 47000;
  while (getpwuid(uid) != nullptr || getgrgid(uid) != nullptr) ++uid;
  return uid;
}

// A copy of the command that any user can run, in `dir` (made searchable
// by all): the build tree may lie under a directory closed to other users.
// Empty, with the reason in `why`, when `dir` itself lies under such a
// directory.
std::string CommandForAnyUser(const TempDir& dir, std::string& why) {
  for (std::filesystem::path p = dir.path(); p != p.parent_path(); p = p.parent_path()) {
    struct stat st;
    if (p != dir.path() && (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)) {
      why = p.string() + " is closed to other users";
      return "";
    }
  }
  const std::string copy = dir / "tuvik";
  std::error_code ec;
  std::filesystem::copy_file(kBinary, copy, ec);
  if (ec || chmod(dir.path().c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
    why = "cannot copy " + std::string(kBinary) + " to " + copy;
    return "";
  }
  return copy;
}

// ---- Permission bits and times ------------------------------------------

struct ModeRow {
  mode_t umask;
  mode_t mode;
  mode_t carried;  // what the outputs get
};

void PrintTo(const ModeRow& row, std::ostream* os) {
  *os << "umask " << std::oct << row.umask << ", mode " << row.mode << std::dec;
}

class Attributes : public ::testing::TestWithParam<ModeRow> {};

// The archive gets the input's permission bits and times whatever the
// umask, and so does the file restored from it; never the set-user-ID,
// set-group-ID or sticky bit.
TEST_P(Attributes, CarriedToTheArchiveAndBack) {
  const ModeRow row = GetParam();
  TempDir dir;
  const Bytes data = SomeText(20000, 1);
  WriteFile(dir / "f", data);
  ASSERT_EQ(chmod((dir / "f").c_str(), row.mode), 0);
  if ((StatOf(dir / "f").st_mode & 07777) != row.mode) {
    GTEST_SKIP() << "the file system does not keep mode " << std::oct << row.mode;
  }
  SetTimes(dir / "f");

  // The times a file had when it was opened: reading it may move its
  // access time afterwards.
  auto expectCarried = [&](const std::string& name) {
    struct stat st = StatOf(dir / name);
    EXPECT_EQ(st.st_mode & 07777, row.carried) << name;
    EXPECT_TRUE(SameTime(st.st_mtim, kMtime)) << name << " mtime " << st.st_mtim.tv_sec;
    EXPECT_TRUE(SameTime(st.st_atim, kAtime)) << name << " atime " << st.st_atim.tv_sec;
  };
  Outcome c = RunIn(dir, {"c", "f"}, row.umask);
  ASSERT_TRUE(ExitedWith(c.status, 0)) << c.err;
  expectCarried("f.ziz");
  Outcome d = RunIn(dir, {"d", "f.ziz", "g"}, row.umask);
  ASSERT_TRUE(ExitedWith(d.status, 0)) << d.err;
  expectCarried("g");
  EXPECT_EQ(ReadFile(dir / "g"), data);
  EXPECT_EQ(StatOf(dir / "f").st_mode & 07777, row.mode);
}

INSTANTIATE_TEST_SUITE_P(Modes, Attributes,
                         ::testing::Values(ModeRow{077, 0600, 0600}, ModeRow{077, 0640, 0640},
                                           ModeRow{077, 0755, 0755}, ModeRow{022, 0600, 0600},
                                           ModeRow{022, 0640, 0640}, ModeRow{022, 0755, 0755},
                                           ModeRow{022, 04755, 0755}, ModeRow{022, 02755, 0755},
                                           ModeRow{022, 01755, 0755}),
                         [](const ::testing::TestParamInfo<ModeRow>& row) {
                           char name[32];
                           std::snprintf(name, sizeof name, "Umask%03o_Mode%04o",
                                         static_cast<unsigned>(row.param.umask),
                                         static_cast<unsigned>(row.param.mode));
                           return std::string(name);
                         });

// A device or a pipe as output is written to and nothing else: its mode,
// owner and times are never the input's (run as root, any change would be
// allowed).
TEST(NonRegularOutput, KeepsItsModeOwnerAndTimes) {
  TempDir dir;
  const Bytes data = SomeText(5000, 2);
  WriteFile(dir / "f", data);
  ASSERT_EQ(chmod((dir / "f").c_str(), 0600), 0);
  SetTimes(dir / "f");
  WriteFile(dir / "f.ziz", CompressBuffer(data.data(), data.size()));
  SetTimes(dir / "f.ziz");
  if (!MakeNullDevice(dir / "null")) GTEST_SKIP() << "cannot make a device node here";
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  for (const char* out : {"null", "fifo"}) {
    const struct stat before = StatOf(dir / out);
    for (const auto& args :
         {std::vector<std::string>{"c", "f", out}, std::vector<std::string>{"d", "f.ziz", out}}) {
      Outcome o = RunIn(dir, args);
      EXPECT_TRUE(ExitedWith(o.status, 0)) << out << ": " << o.err;
      const struct stat after = StatOf(dir / out);
      EXPECT_EQ(after.st_mode, before.st_mode) << out;
      EXPECT_EQ(after.st_uid, before.st_uid) << out;
      EXPECT_EQ(after.st_gid, before.st_gid) << out;
      EXPECT_FALSE(SameTime(after.st_mtim, kMtime)) << out;
      EXPECT_FALSE(SameTime(after.st_atim, kAtime)) << out;
      unsigned char drain[65536];
      while (read(reader, drain, sizeof drain) > 0) {
      }
    }
  }
  close(reader);

  // Standard output redirected into a regular file and named as the
  // output: the file belongs to the redirection, not to this run.
  Outcome o = RunIn(dir, {"c", "f", "/dev/stdout"}, 022, {}, dir / "redirected");
  EXPECT_TRUE(ExitedWith(o.status, 0)) << o.err;
  EXPECT_EQ(ReadFile(dir / "redirected"), CompressBuffer(data.data(), data.size()));
  const struct stat st = StatOf(dir / "redirected");
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(SameTime(st.st_mtim, kMtime));
}

// ---- Standard output named as the output --------------------------------

struct StdoutRow {
  std::string name;
  std::string output;  // the output argument
  bool append;         // standard output opened as `>>` does; else as `>`, then a line written
};

void PrintTo(const StdoutRow& row, std::ostream* os) { *os << row.name; }

class StandardOutput : public ::testing::TestWithParam<StdoutRow> {};

// Whatever name leads to standard output, the data go where the shell
// pointed it: after what a `>>` found there, or after what was written
// before through the same descriptor; the file itself is neither emptied
// nor replaced.
TEST_P(StandardOutput, WrittenThroughTheShellsDescriptor) {
  const StdoutRow& row = GetParam();
  TempDir dir;
  const Bytes data = SomeText(100000, 6);
  const Bytes archive = CompressBuffer(data.data(), data.size());
  WriteFile(dir / "f", data);
  WriteFile(dir / "f.ziz", archive);
  const Bytes old = Ascii("what the log held before, longer than a line or two of it\n");
  const Bytes firstLine = Ascii("a line written before\n");
  for (const bool compress : {false, true}) {
    WriteFile(dir / "log", row.append ? old : Bytes{});
    const ino_t inode = StatOf(dir / "log").st_ino;
    Launch launch;
    launch.args = {compress ? "c" : "d", compress ? "f" : "f.ziz", row.output};
    launch.cwd = dir.path();
    launch.stdoutPath = dir / "log";
    launch.stdoutAppend = row.append;
    if (!row.append) launch.stdoutPrefix = firstLine;
    const Outcome o = RunWith(launch, dir.path());
    EXPECT_TRUE(ExitedWith(o.status, 0)) << o.err;
    EXPECT_TRUE(SameBytes(ReadFile(dir / "log"),
                          Join(row.append ? old : firstLine, compress ? archive : data)))
        << (compress ? "compressing" : "decompressing");
    EXPECT_EQ(StatOf(dir / "log").st_ino, inode);
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"f", "f.ziz", "log"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Spellings, StandardOutput,
                         ::testing::Values(StdoutRow{"DevStdout", "/dev/stdout", true},
                                           StdoutRow{"DevFd1", "/dev/fd/1", true},
                                           StdoutRow{"ProcSelfFd1", "/proc/self/fd/1", true},
                                           StdoutRow{"TheFileItself", "log", true},
                                           StdoutRow{"AfterALine", "/dev/stdout", false}),
                         [](const ::testing::TestParamInfo<StdoutRow>& row) {
                           return row.param.name;
                         });

// ---- Standard streams and other users' files as the output ---------------

// What a row prepares beyond the input files "f" and "f.ziz": files,
// descriptors of the test's own to close afterwards (a pipe's reader), and
// the launch.
using Arrange = std::function<void(const TempDir& dir, Launch& launch, std::vector<int>& held)>;
// What the row's files hold afterwards.
using Afterwards = std::function<void(const TempDir& dir, const std::vector<int>& held)>;

struct StreamRow {
  std::string name;
  std::vector<std::string> args;
  Arrange arrange;
  int status;
  std::string err;  // exact for a failure, the start of it for a success
  Afterwards check = nullptr;
  bool asRoot = false;  // acts for another user: root only
};

void PrintTo(const StreamRow& row, std::ostream* os) { *os << row.name; }

const Bytes& StreamData() {
  static const Bytes data = SomeText(5000, 9);  // fits a pipe's buffer, archive and all
  return data;
}

const Bytes& StreamArchive() {
  static const Bytes archive = CompressBuffer(StreamData().data(), StreamData().size());
  return archive;
}

// A named pipe, owned by `owner` unless 0, and a reader of the test's own
// that never waits.
void PipeWithReader(const std::string& path, uid_t owner, std::vector<int>& held) {
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << std::strerror(errno);
  if (owner != 0) {
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << std::strerror(errno);
  }
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  held.push_back(reader);
}

// Everything the pipe's reader has been given; the writer is gone.
Bytes Drained(int reader) {
  Bytes got;
  unsigned char chunk[4096];
  for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) got.insert(got.end(), chunk, chunk + n);
  return got;
}

class Streams : public ::testing::TestWithParam<StreamRow> {};

// A refused output is refused at once, with one message and nothing
// written anywhere: every name in the directory stays as it was.
TEST_P(Streams, RefusedOrWrittenWhereItBelongs) {
  const StreamRow& row = GetParam();
  if (row.asRoot && geteuid() != 0) GTEST_SKIP() << "needs root, to act for another user";
  TempDir dir;
  WriteFile(dir / "f", StreamData());
  WriteFile(dir / "f.ziz", StreamArchive());
  Launch launch;
  launch.args = row.args;
  launch.cwd = dir.path();
  launch.timeoutSeconds = 30;
  std::vector<int> held;
  if (row.arrange) row.arrange(dir, launch, held);
  if (HasFailure() || IsSkipped()) {
    for (int fd : held) close(fd);
    return;
  }
  std::vector<std::pair<std::string, std::string>> before;
  for (const std::string& name : Names(dir.path())) {
    if (name != ".stderr") before.emplace_back(name, Fingerprint(dir / name));
  }

  const Outcome o = RunWith(launch, dir.path());
  EXPECT_TRUE(ExitedWith(o.status, row.status)) << o.status << " " << o.err;
  if (row.status == 0) {
    EXPECT_EQ(o.err.rfind(row.err, 0), 0u) << o.err;
  } else {
    EXPECT_EQ(o.err, row.err);
    std::vector<std::pair<std::string, std::string>> after;
    for (const std::string& name : Names(dir.path())) after.emplace_back(name, Fingerprint(dir / name));
    EXPECT_EQ(after, before);
    for (int fd : held) EXPECT_EQ(Drained(fd), Bytes{}) << "written to the pipe";
  }
  if (row.check) row.check(dir, held);
  for (int fd : held) close(fd);
}

std::vector<StreamRow> StreamRows() {
  const std::string toStderr = ": Output is standard error, where the messages go\n";
  const std::string ofOther = ": Output is a pipe, socket or device of another user\n";
  const std::string decompressing = "Decompressing 'f.ziz'...\n";
  const auto stdoutClosed = [](const TempDir&, Launch& launch, std::vector<int>&) {
    launch.closed = {1};
  };
  const auto nullDevice = [](const std::string& name, uid_t owner) {
    return [name, owner](const TempDir& dir, Launch&, std::vector<int>&) {
      if (!MakeNullDevice(dir / name)) GTEST_SKIP() << "cannot make a device node here";
      if (owner != 0) {
        ASSERT_EQ(chown((dir / name).c_str(), owner, owner), 0);
      }
    };
  };
  const auto restored = [](const std::string& name) {
    return [name](const TempDir& dir, const std::vector<int>&) {
      EXPECT_TRUE(SameBytes(ReadFile(dir / name), StreamData())) << name;
    };
  };
  const auto stdinGives = [](const Bytes& bytes, bool socket) {
    return [bytes, socket](const TempDir&, Launch& launch, std::vector<int>&) {
      (socket ? launch.stdinSocket : launch.stdinPipe) = true;
      launch.stdinBytes = bytes;
    };
  };
  const auto readOnlyStdout = [](const TempDir& dir, Launch& launch, std::vector<int>&) {
    WriteFile(dir / "out", SomeText(3 * StreamData().size(), 10));
    launch.stdoutPath = dir / "out";
    launch.stdoutReadOnly = true;
  };
  const uid_t other = UnusedUid();
  return {
      // Standard error's file, by its own name (`2>>log` and log as the
      // output) or by the descriptor's (as /dev/stderr; these rows use names
      // in /proc, so that a fault cannot replace a link in /dev): the
      // messages would be part of the data.
      {"StandardErrorsFile", {"c5", "f", ".stderr"}, nullptr, 1, ".stderr" + toStderr},
      {"DescriptorTwo", {"d", "f.ziz", "/proc/self/fd/2"}, nullptr, 1, "/proc/self/fd/2" + toStderr},
      // Even as standard output, when that is the same file (`>log 2>&1`).
      {"StandardOutputIsStandardError", {"d", "f.ziz", "/dev/fd/1"},
       [](const TempDir&, Launch& launch, std::vector<int>&) { launch.stdoutIsStderr = true; }, 1,
       "/dev/fd/1" + toStderr},
      // The null device keeps neither the messages nor the data.
      {"NullDeviceAsStandardError", {"d", "f.ziz", ".stderr"}, nullDevice(".stderr", 0), 0, ""},

      // Standard output closed (`>&-`): nothing to receive the data, even
      // though descriptor 1 had to be given something; /dev/null and the
      // like still work.
      {"StandardOutputClosed", {"d", "f.ziz", "/dev/stdout"}, stdoutClosed, 1,
       "/dev/stdout: " + std::string(std::strerror(EBADF)) + "\n"},
      {"DevFd1Closed", {"c", "f", "/dev/fd/1"}, stdoutClosed, 1,
       "/dev/fd/1: " + std::string(std::strerror(EBADF)) + "\n"},
      // The one row with the real /dev/null, since what it shows is that the
      // descriptor opened for the closed one is not taken for /dev/null
      // itself; a device is only ever opened for writing, never replaced.
      {"DevNullWithStandardOutputClosed", {"d", "f.ziz", "/dev/null"}, stdoutClosed, 0,
       decompressing},

      // A regular file that descriptor 1 holds for reading only cannot be
      // written through it: by its own name it is replaced like any other
      // file, whole; by the descriptor's it is refused.
      {"ReadOnlyStandardOutputsFile", {"d", "f.ziz", "out"}, readOnlyStdout, 0, decompressing,
       restored("out")},
      {"ReadOnlyStandardOutputByDescriptor", {"d", "f.ziz", "/dev/fd/1"}, readOnlyStdout, 1,
       "/dev/fd/1: " + std::string(std::strerror(EBADF)) + "\n"},

      // Another user's pipe, socket or device: refused without waiting for
      // a reader, whether or not that user reads.
      {"OtherUsersPipeWithReader", {"c", "f", "fifo"},
       [other](const TempDir& dir, Launch&, std::vector<int>& held) {
         PipeWithReader(dir / "fifo", other, held);
       },
       1, "fifo" + ofOther, nullptr, true},
      {"OtherUsersPipeWithoutReader", {"d", "f.ziz", "fifo"},
       [other](const TempDir& dir, Launch&, std::vector<int>&) {
         ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
         ASSERT_EQ(chown((dir / "fifo").c_str(), other, other), 0);
       },
       1, "fifo" + ofOther, nullptr, true},
      {"OtherUsersSocket", {"c", "f", "sock"},
       [other](const TempDir& dir, Launch&, std::vector<int>&) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         const std::string path = dir / "sock";
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
         close(fd);
         ASSERT_EQ(bound, 0) << std::strerror(errno);
         ASSERT_EQ(chown(path.c_str(), other, other), 0);
       },
       1, "sock" + ofOther, nullptr, true},
      {"OtherUsersDevice", {"c", "f", "null"}, nullDevice("null", other), 1, "null" + ofOther,
       nullptr, true},
      // Unless it is standard output, which the shell opened.
      {"OtherUsersPipeAsStandardOutput", {"c", "f", "/dev/stdout"},
       [other](const TempDir& dir, Launch& launch, std::vector<int>& held) {
         PipeWithReader(dir / "fifo", other, held);
         launch.stdoutPath = dir / "fifo";
       },
       0, "Compressing 'f'...\n",
       [](const TempDir&, const std::vector<int>& held) {
         EXPECT_TRUE(SameBytes(Drained(held.at(0)), StreamArchive()));
       },
       true},
      // Root's devices are any user's (/dev/null is root's).
      {"RootsDeviceForAUser", {"d", "f.ziz", "null"},
       [other](const TempDir& dir, Launch& launch, std::vector<int>&) {
         if (!MakeNullDevice(dir / "null")) GTEST_SKIP() << "cannot make a device node here";
         ASSERT_EQ(chmod((dir / "null").c_str(), 0666), 0);
         ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
         static TempDir commandDir;
         std::string why;
         launch.binary = CommandForAnyUser(commandDir, why);
         if (launch.binary.empty()) GTEST_SKIP() << "cannot run the command as another user: " << why;
         launch.user = other;
       },
       0, decompressing, nullptr, true},

      // Standard input a socket, which /dev/stdin cannot open again: read
      // through the descriptor, as a pipe is.
      {"SocketAsStandardInput", {"c", "/dev/stdin", "out.ziz"}, stdinGives(StreamData(), true), 0,
       "Compressing '/dev/stdin'...\n",
       [](const TempDir& dir, const std::vector<int>&) {
         EXPECT_TRUE(SameBytes(ReadFile(dir / "out.ziz"), StreamArchive()));
       }},
      {"SocketAsStandardInputDecompressed", {"d", "/dev/stdin", "out"},
       stdinGives(StreamArchive(), true), 0, "Decompressing '/dev/stdin'...\n", restored("out")},
      // Standard input under a name of the descriptor's and no output name:
      // the name made from it would be a file in /dev, or here "in.ziz"
      // beside a link to the descriptor.
      {"StandardInputByLinkNeedsOutputName", {"c", "in"},
       [stdinGives](const TempDir& dir, Launch& launch, std::vector<int>& held) {
         ASSERT_EQ(symlink("/proc/self/fd/0", (dir / "in").c_str()), 0);
         stdinGives(StreamData(), false)(dir, launch, held);
       },
       1, "in: Standard input needs an output name\n"},
      {"DevFd0NeedsOutputName", {"d", "/dev/fd/0"}, stdinGives(StreamArchive(), false), 1,
       "/dev/fd/0: Standard input needs an output name\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(Outputs, Streams, ::testing::ValuesIn(StreamRows()),
                         [](const ::testing::TestParamInfo<StreamRow>& row) {
                           return row.param.name;
                         });

// A terminal that is standard output and standard error at once (`tuvik d
// f.ziz /dev/stdout` typed at a prompt) shows the data between the
// messages, as a screen does; it keeps nothing mixed, so it is written, not
// refused as standard error's file is.
TEST(TerminalOutput, SharedWithTheMessages) {
  TempDir dir;
  WriteFile(dir / "f.ziz", StreamArchive());
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  // Held open here as well, so that the master reads no end before the
  // command has the terminal; raw, so that the bytes pass unchanged.
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0) << std::strerror(errno);
  termios raw;
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0) _exit(126);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    execl(kBinary, kBinary, "d", "f.ziz", "/dev/stdout", static_cast<char*>(nullptr));
    _exit(127);
  }
  Bytes shown;
  int status = 0;
  const auto drain = [&] {
    unsigned char chunk[4096];
    for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) {
      shown.insert(shown.end(), chunk, chunk + n);
    }
  };
  for (long waited = 0;; ++waited) {
    drain();
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (waited > 30000L) {
      ADD_FAILURE() << "no end after 30 s";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    Pause();
  }
  drain();
  close(slave);
  close(master);
  const std::string text(shown.begin(), shown.end());
  EXPECT_TRUE(ExitedWith(status, 0)) << status << " " << text;
  EXPECT_NE(std::search(shown.begin(), shown.end(), StreamData().begin(), StreamData().end()),
            shown.end())
      << text;
}

// ---- Compressing a pipe --------------------------------------------------

// Standard error from its second line on, without the elapsed time (from
// the summary's " in " to its "s").
std::string AfterFirstLine(const std::string& err) {
  std::string rest = err.substr(std::min(err.find('\n'), err.size()));
  const std::size_t in = rest.find(" in ");
  const std::size_t s = in == std::string::npos ? in : rest.find("s\n", in);
  if (s != std::string::npos) rest.erase(in, s - in);
  return rest;
}

// A pipe is copied whole into an unnamed file and compressed from there:
// the archive and the summary are those of a file with the same bytes,
// nothing stays in TMPDIR, and the archive restores the bytes.
TEST(PipeInput, CompressedAsTheSameBytesInAFile) {
  TempDir dir;
  TempDir tmp;
  const Bytes data = SomeText(1 << 20, 7);
  WriteFile(dir / "f", data);
  Launch file;
  file.args = {"c", "f", "file.ziz"};
  file.cwd = dir.path();
  const Outcome fromFile = RunWith(file, dir.path());
  ASSERT_TRUE(ExitedWith(fromFile.status, 0)) << fromFile.err;

  Launch pipe = file;
  pipe.args = {"c", "/dev/stdin", "pipe.ziz"};
  pipe.stdinPipe = true;
  pipe.stdinBytes = data;
  pipe.tmpdir = tmp.path();
  const Outcome fromPipe = RunWith(pipe, dir.path());
  ASSERT_TRUE(ExitedWith(fromPipe.status, 0)) << fromPipe.err;
  EXPECT_EQ(fromPipe.err.rfind("Compressing '/dev/stdin'...\n", 0), 0u) << fromPipe.err;
  EXPECT_EQ(AfterFirstLine(fromPipe.err), AfterFirstLine(fromFile.err));
  EXPECT_TRUE(SameBytes(ReadFile(dir / "pipe.ziz"), CompressBuffer(data.data(), data.size())));
  // A new file's mode under the umask, not the copy's 0600.
  EXPECT_EQ(StatOf(dir / "pipe.ziz").st_mode & 07777, 0644u);
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{});

  Launch back = file;
  back.args = {"d", "pipe.ziz", "back"};
  const Outcome restored = RunWith(back, dir.path());
  ASSERT_TRUE(ExitedWith(restored.status, 0)) << restored.err;
  EXPECT_TRUE(SameBytes(ReadFile(dir / "back"), data));
}

struct CopyFailureRow {
  std::string name;
  bool missingDirectory;  // TMPDIR names nothing
  rlim_t fileSizeLimit;   // the copy's disk fills up at this many bytes
  bool sigxfszIgnored;    // then the write fails rather than the process
  int status;             // exit status; -N: ended by signal N
  int errnum;             // of the message, for an exit status of 1
};

void PrintTo(const CopyFailureRow& row, std::ostream* os) { *os << row.name; }

class PipeCopyFailure : public ::testing::TestWithParam<CopyFailureRow> {};

// A copy that cannot be made or completed is reported with where it was to
// be, before any output exists: nothing is created, nothing stays in TMPDIR.
TEST_P(PipeCopyFailure, LeavesNoOutput) {
  const CopyFailureRow& row = GetParam();
  TempDir dir;
  TempDir tmp;
  const std::string where = row.missingDirectory ? tmp / "missing" : tmp.path();
  const std::set<std::string> names = Names(dir.path());
  Launch launch;
  launch.args = {"c", "/dev/stdin", "out.ziz"};
  launch.cwd = dir.path();
  launch.stdinPipe = true;
  launch.stdinBytes = SomeText(1 << 20, 8);
  launch.tmpdir = where;
  launch.fileSizeLimit = row.fileSizeLimit;
  launch.ignored = row.sigxfszIgnored ? SIGXFSZ : 0;
  const Outcome o = RunWith(launch, dir.path());
  if (row.status >= 0) {
    EXPECT_TRUE(ExitedWith(o.status, row.status)) << o.status << " " << o.err;
    EXPECT_EQ(o.err, "Copying the input to " + where + ": " + std::strerror(row.errnum) + "\n");
  } else {
    EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == -row.status) << o.status;
  }
  EXPECT_EQ(Names(dir.path()), names);
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Copies, PipeCopyFailure,
    ::testing::Values(CopyFailureRow{"NoSuchDirectory", true, 0, false, 1, ENOENT},
                      CopyFailureRow{"DiskFull", false, 64 << 10, true, 1, EFBIG},
                      CopyFailureRow{"DiskFullBySignal", false, 64 << 10, false, -SIGXFSZ, 0}),
    [](const ::testing::TestParamInfo<CopyFailureRow>& row) { return row.param.name; });

// ---- Closed standard descriptors ----------------------------------------

class ClosedDescriptors : public ::testing::TestWithParam<int> {};

// Whichever of 0, 1 and 2 are closed, no file takes their place: the
// archive and the restored file hold their data and nothing else.
TEST_P(ClosedDescriptors, OutputHoldsOnlyTheData) {
  std::vector<int> closed;
  for (int fd = 0; fd <= 2; ++fd) {
    if (GetParam() & (1 << fd)) closed.push_back(fd);
  }
  TempDir dir;
  const Bytes data = SomeText(30000, 3);
  WriteFile(dir / "f", data);

  Outcome c = RunIn(dir, {"c", "f", "a.ziz"}, 022, closed);
  EXPECT_TRUE(ExitedWith(c.status, 0)) << c.err;
  EXPECT_EQ(ReadFile(dir / "a.ziz"), CompressBuffer(data.data(), data.size()));
  Outcome d = RunIn(dir, {"d", "a.ziz", "back"}, 022, closed);
  EXPECT_TRUE(ExitedWith(d.status, 0)) << d.err;
  EXPECT_EQ(ReadFile(dir / "back"), data);
  if (GetParam() & 4) {
    EXPECT_EQ(c.err + d.err, "");
  } else {
    EXPECT_EQ(c.err.rfind("Compressing 'f'...\n", 0), 0u) << c.err;
    EXPECT_EQ(d.err.rfind("Decompressing 'a.ziz'...\n", 0), 0u) << d.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Fds, ClosedDescriptors, ::testing::Range(1, 8),
                         [](const ::testing::TestParamInfo<int>& row) {
                           std::string name = "Closed";
                           for (int fd = 0; fd <= 2; ++fd) {
                             if (row.param & (1 << fd)) name += std::to_string(fd);
                           }
                           return name;
                         });

// ---- An existing output and a bad archive --------------------------------

const Bytes kMagic4 = {0x5A, 0x49, 0x5A, 0x0A};
const Bytes kNineBytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};

struct HeaderRow {
  std::string name;
  Bytes archive;
  std::string err;  // exact
};

void PrintTo(const HeaderRow& row, std::ostream* os) { *os << row.name; }

class ExistingOutput : public ::testing::TestWithParam<HeaderRow> {};

// Refused before anything is created: the old file and the directory stay.
TEST_P(ExistingOutput, KeptAfterABadHeader) {
  const HeaderRow& row = GetParam();
  TempDir dir;
  WriteFile(dir / "bad.ziz", row.archive);
  WriteFile(dir / "keep.out", Ascii("the only copy of something that matters\n"));
  ASSERT_EQ(chmod((dir / "keep.out").c_str(), 0644), 0);
  const std::string before = Fingerprint(dir / "keep.out");
  const std::set<std::string> names = Names(dir.path());

  Outcome o = RunIn(dir, {"d", "bad.ziz", "keep.out"});
  EXPECT_TRUE(ExitedWith(o.status, 1));
  EXPECT_EQ(o.err, row.err);
  EXPECT_EQ(Fingerprint(dir / "keep.out"), before);
  EXPECT_EQ(Names(dir.path()), names);
}

std::vector<HeaderRow> HeaderRows() {
  const std::string dec = "Decompressing 'bad.ziz'...\n";
  const std::string eof = "Corrupt data: Unexpected end of file\n";
  return {
      {"ThreeBytes", {0x5A, 0x49, 0x5A}, eof},
      {"Foreign", Ascii("PK\x03\x04 an archive of another kind"),
       "bad.ziz: Not in Tuvik v0.10 format\n"},
      {"CutInOrder", Join(kMagic4, {0x80}), dec + eof},
      {"CutInSize", Join(kMagic4, {0x05, 0x80, 0x80}), dec + eof},
      {"OrderField0", Join(kMagic4, {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       dec + "Corrupt header: Invalid model order\n"},
      {"OrderField4097", Join(kMagic4, {0x81, 0x1F, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       dec + "Corrupt header: Invalid model order\n"},
      {"SizeNegative", Join(Join(kMagic4, {0x05}), Join(kNineBytes, Bytes(9, 0))),
       dec + "Corrupt header: Invalid file size\n"},
      {"SizeOverflows",
       Join(kMagic4, {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0}),
       dec + "Corrupt data: Integer overflow\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(Headers, ExistingOutput, ::testing::ValuesIn(HeaderRows()),
                         [](const ::testing::TestParamInfo<HeaderRow>& row) {
                           return row.param.name;
                         });

// ---- Replacing the output name ------------------------------------------

// What is at the output name before the run.
enum class AtName {
  kNothing,
  kOldFile,
  kHardLink,        // an old file with a second name, "other"
  kDanglingLink,    // a link to "target", which does not exist
  kLinkToRootFile,  // planted by another user: a link to root's private file
  kLinkToDevice,    // planted by another user: a link to a device
  kReadOnlyDir,     // an old file the user may write, in a directory the user may not
};
enum class Archive { kWhole, kCutInPayload, kWrongCheck };
// What the output name holds afterwards.
enum class Left {
  kNew,     // exactly the data, with the input's owner, mode and times
  kOld,     // whatever was there, unchanged to the inode
  kPrefix,  // what was written before the failure, private
};

struct ReplaceRow {
  std::string name;
  AtName atName;
  Archive archive = Archive::kWhole;
  bool compress = false;        // c x -> x.ziz rather than d x.ziz -> x
  rlim_t fileSizeLimit = 0;     // a disk that fills up at this many bytes
  bool sigxfszIgnored = true;   // then the write fails rather than the process
  int status = 0;               // exit status; -N: ended by signal N
  std::string lastLine = "";    // of standard error, for a failure
  Left left = Left::kNew;
};

void PrintTo(const ReplaceRow& row, std::ostream* os) { *os << row.name; }

class Replacement : public ::testing::TestWithParam<ReplaceRow> {};

// The output name gets the new file whole or not at all, as a file of its
// own: nothing at the name is followed or changed, and no temporary stays.
TEST_P(Replacement, NameHoldsTheOldFileOrTheWholeNewOne) {
  const ReplaceRow& row = GetParam();
  const bool otherUser = row.atName == AtName::kLinkToRootFile ||
                         row.atName == AtName::kLinkToDevice ||
                         (row.atName == AtName::kReadOnlyDir && geteuid() == 0);
  if (otherUser && geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  const uid_t other = otherUser ? UnusedUid() : 0;
  TempDir dir;        // the output's directory, the other user's where one acts
  TempDir elsewhere;  // root's: what a planted link leads to, standard error
  const std::string in = row.compress ? "x" : "x.ziz";
  const std::string out = row.compress ? "x.ziz" : "x";
  const Bytes data = SomeText(200000, 5);
  const Bytes whole = CompressBuffer(data.data(), data.size());
  Bytes archive = whole;
  if (row.archive == Archive::kCutInPayload) archive.resize(whole.size() / 2);
  if (row.archive == Archive::kWrongCheck) archive.back() ^= 0x01;
  WriteFile(dir / in, row.compress ? data : archive);
  ASSERT_EQ(chmod((dir / in).c_str(), 0640), 0);
  SetTimes(dir / in);

  // Each path that must come through as it was.
  std::vector<std::string> kept;
  const Bytes old = Ascii("the old output, to be replaced only by a whole new one\n");
  switch (row.atName) {
    case AtName::kNothing:
      break;
    case AtName::kOldFile:
    case AtName::kReadOnlyDir:
      WriteFile(dir / out, old);
      break;
    case AtName::kHardLink:
      WriteFile(dir / out, old);
      ASSERT_EQ(link((dir / out).c_str(), (dir / "other").c_str()), 0);
      kept.push_back(dir / "other");
      break;
    case AtName::kDanglingLink:
      ASSERT_EQ(symlink("target", (dir / out).c_str()), 0);
      kept.push_back(dir / "target");
      break;
    case AtName::kLinkToRootFile:
      WriteFile(elsewhere / "secret", Ascii("root's alone\n"));
      ASSERT_EQ(chmod((elsewhere / "secret").c_str(), 0600), 0);
      ASSERT_EQ(symlink((elsewhere / "secret").c_str(), (dir / out).c_str()), 0);
      kept.push_back(elsewhere / "secret");
      break;
    case AtName::kLinkToDevice:
      if (!MakeNullDevice(elsewhere / "device")) GTEST_SKIP() << "cannot make a device node here";
      ASSERT_EQ(symlink((elsewhere / "device").c_str(), (dir / out).c_str()), 0);
      kept.push_back(elsewhere / "device");
      break;
  }
  if (row.left == Left::kOld) kept.push_back(dir / out);
  if (otherUser) {
    for (const std::string& name : Names(dir.path())) {
      ASSERT_EQ(lchown((dir / name).c_str(), other, other), 0) << std::strerror(errno);
    }
    ASSERT_EQ(chown(dir.path().c_str(), other, other), 0);
  }
  if (row.atName == AtName::kReadOnlyDir) {
    ASSERT_EQ(chmod((dir / out).c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  }
  std::vector<std::string> before;
  for (const std::string& path : kept) before.push_back(Fingerprint(path));
  const std::set<std::string> names = Names(dir.path());
  const struct stat input = StatOf(dir / in);

  Launch launch;
  launch.args = {row.compress ? "c" : "d", in};
  launch.cwd = dir.path();
  launch.fileSizeLimit = row.fileSizeLimit;
  launch.ignored = row.sigxfszIgnored ? SIGXFSZ : 0;
  TempDir commandDir;
  if (row.atName == AtName::kReadOnlyDir) {
    launch.user = other;
    std::string why;
    launch.binary = CommandForAnyUser(commandDir, why);
    if (launch.binary.empty()) GTEST_SKIP() << "cannot run the command as another user: " << why;
  }
  const Outcome o = RunWith(launch, elsewhere.path());
  chmod(dir.path().c_str(), 0755);  // so that it can be cleaned up

  if (row.status >= 0) {
    EXPECT_TRUE(ExitedWith(o.status, row.status)) << o.status << " " << o.err;
  } else {
    EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == -row.status) << o.status;
  }
  const std::string ending = row.lastLine.empty() ? " nodes)\n" : row.lastLine + "\n";
  if (row.status >= 0) {
    EXPECT_TRUE(o.err.size() >= ending.size() &&
                o.err.compare(o.err.size() - ending.size(), ending.size(), ending) == 0)
        << o.err;
  }
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(Fingerprint(kept[i]), before[i]);
  EXPECT_EQ(Names(dir.path()), row.left == Left::kOld ? names : With(names, out));
  EXPECT_TRUE(ReadFile(dir / in) == (row.compress ? data : archive)) << "the input changed";
  EXPECT_TRUE(SameTime(StatOf(dir / in).st_mtim, kMtime)) << "the input changed";

  const struct stat st = StatOf(dir / out);
  const Bytes now = ReadFile(dir / out);
  switch (row.left) {
    case Left::kNew:
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_TRUE(now == (row.compress ? whole : data)) << now.size() << " bytes";
      EXPECT_EQ(st.st_mode & 07777, input.st_mode & 07777);
      EXPECT_EQ(st.st_uid, input.st_uid);
      EXPECT_EQ(st.st_gid, input.st_gid);
      EXPECT_TRUE(SameTime(st.st_mtim, kMtime));
      EXPECT_TRUE(SameTime(st.st_atim, kAtime));
      break;
    case Left::kOld:
      break;
    case Left::kPrefix:
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_TRUE(IsPrefix(now, data)) << now.size() << " bytes";
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      break;
  }
}

const std::string kTooLarge = std::string("x: ") + std::strerror(EFBIG);
const std::string kCut = "Corrupt data: Unexpected end of file";

INSTANTIATE_TEST_SUITE_P(
    Outputs, Replacement,
    ::testing::Values(
        ReplaceRow{.name = "NewFile", .atName = AtName::kNothing},
        ReplaceRow{.name = "OldFile", .atName = AtName::kOldFile},
        ReplaceRow{.name = "CompressOverOldFile", .atName = AtName::kOldFile, .compress = true},
        ReplaceRow{.name = "HardLink", .atName = AtName::kHardLink},
        ReplaceRow{.name = "DanglingLink", .atName = AtName::kDanglingLink},
        ReplaceRow{.name = "PlantedLinkToRootFile", .atName = AtName::kLinkToRootFile},
        ReplaceRow{.name = "PlantedLinkToDevice", .atName = AtName::kLinkToDevice},
        ReplaceRow{.name = "CutOverOldFile",
                   .atName = AtName::kOldFile,
                   .archive = Archive::kCutInPayload,
                   .status = 1,
                   .lastLine = kCut,
                   .left = Left::kOld},
        ReplaceRow{.name = "CutOverHardLink",
                   .atName = AtName::kHardLink,
                   .archive = Archive::kCutInPayload,
                   .status = 1,
                   .lastLine = kCut,
                   .left = Left::kOld},
        ReplaceRow{.name = "WrongCheckOverOldFile",
                   .atName = AtName::kOldFile,
                   .archive = Archive::kWrongCheck,
                   .status = 1,
                   .lastLine = "Corrupt data: CRC check failed",
                   .left = Left::kOld},
        ReplaceRow{.name = "DiskFullOverOldFile",
                   .atName = AtName::kOldFile,
                   .fileSizeLimit = 64 << 10,
                   .status = 1,
                   .lastLine = kTooLarge,
                   .left = Left::kOld},
        ReplaceRow{.name = "DiskFullBySignalOverOldFile",
                   .atName = AtName::kOldFile,
                   .fileSizeLimit = 64 << 10,
                   .sigxfszIgnored = false,
                   .status = -SIGXFSZ,
                   .left = Left::kOld},
        // Nothing to lose: what was written so far stays.
        ReplaceRow{.name = "CutOverNothing",
                   .atName = AtName::kNothing,
                   .archive = Archive::kCutInPayload,
                   .status = 1,
                   .lastLine = kCut,
                   .left = Left::kPrefix},
        ReplaceRow{.name = "DiskFullOverNothing",
                   .atName = AtName::kNothing,
                   .fileSizeLimit = 64 << 10,
                   .status = 1,
                   .lastLine = kTooLarge,
                   .left = Left::kPrefix},
        // Refused with the directory's error, however writable the old file.
        ReplaceRow{.name = "ReadOnlyDirectory",
                   .atName = AtName::kReadOnlyDir,
                   .status = 1,
                   .lastLine = std::string("x: ") + std::strerror(EACCES),
                   .left = Left::kOld}),
    [](const ::testing::TestParamInfo<ReplaceRow>& row) { return row.param.name; });

// The header is read from a pipe only as far as it goes: a writer that
// keeps the pipe open after a complete archive does not hold the command.
TEST(PipeInput, WholeArchiveWithoutEndOfFile) {
  TempDir dir;
  const std::string fifo = dir / "in";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Bytes data = Ascii("through a pipe that stays open");
  const Bytes archive = CompressBuffer(data.data(), data.size());
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    alarm(120);
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0 ||
        write(fd, archive.data(), archive.size()) != static_cast<ssize_t>(archive.size())) {
      _exit(1);
    }
    pause();
    _exit(0);
  }
  Outcome o = RunIn(dir, {"d", "in", "out"});
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_TRUE(ExitedWith(o.status, 0)) << o.err;
  EXPECT_EQ(ReadFile(dir / "out"), data);
}

// ---- Interrupts ----------------------------------------------------------

enum class OutputKind { kNew, kExisting, kSymlink, kFifo, kDevice };

struct SignalRow {
  std::string name;
  int sig;
  OutputKind output;
  bool decompress = false;
  bool ignoredAtStart = false;
};

void PrintTo(const SignalRow& row, std::ostream* os) { *os << row.name; }

// Big enough that order 16 takes a while after its first progress lines.
const Bytes& BigInput() {
  static const Bytes data = SomeText(4u << 20, 4);
  return data;
}

// Made once for a whole ctest run when ctest names a file for it (the
// tuvik_big_archive fixture of tests/CMakeLists.txt): the test below writes
// it there first, and the tests that decompress it read it back rather
// than each compress 4 MiB at order 16 again. A program run by hand makes
// its own.
const char* SharedBigArchive() { return std::getenv("TUVIK_TEST_BIG_ARCHIVE"); }

const Bytes& BigArchive() {
  static const Bytes archive = [] {
    const char* shared = SharedBigArchive();
    if (shared != nullptr && Exists(shared)) return ReadFile(shared);
    return CompressBuffer(BigInput().data(), BigInput().size(), 16);
  }();
  return archive;
}

TEST(BigArchive, MadeOnceForTheSignalAndRenameTests) {
  const char* shared = SharedBigArchive();
  if (shared == nullptr) GTEST_SKIP() << "no TUVIK_TEST_BIG_ARCHIVE: each test makes its own";
  // Never the file of an earlier run, which another build may have made.
  std::remove(shared);
  const Bytes archive = CompressBuffer(BigInput().data(), BigInput().size(), 16);
  const std::string partial = std::string(shared) + ".partial";
  WriteFile(partial, archive);
  ASSERT_EQ(std::rename(partial.c_str(), shared), 0) << shared << ": " << std::strerror(errno);
  EXPECT_TRUE(ReadFile(shared) == archive);
}

// Waits until the run has coded past its first progress line and, when
// `temporary` is set, has bytes in a file named like the output's
// temporary, whose mode it then returns (0 otherwise). No fixed delay: only
// what the command has done counts. False if the run ended first.
bool WaitMidway(pid_t pid, const TempDir& dir, const std::string& errPath, bool temporary,
                mode_t& mode, const std::function<void()>& meanwhile) {
  mode = 0;
  for (long waited = 0; waited < 300000; ++waited) {
    meanwhile();
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ADD_FAILURE() << "the run ended before it could be interrupted";
      return false;
    }
    Bytes err = ReadFile(errPath);
    if (std::count(err.begin(), err.end(), '%') >= 2) {
      if (!temporary) return true;
      for (const std::string& name : Names(dir.path())) {
        struct stat st;
        if (name.rfind(".out.", 0) == 0 && stat((dir / name).c_str(), &st) == 0 &&
            st.st_size > 0) {
          mode = st.st_mode & 07777;
          return true;
        }
      }
    }
    Pause();
  }
  ADD_FAILURE() << "not midway after 300 s";
  return true;
}

class Interrupt : public ::testing::TestWithParam<SignalRow> {};

TEST_P(Interrupt, LeavesWhatWasThereAndEndsBySignal) {
  const SignalRow& row = GetParam();
  TempDir dir;
  const std::string in = row.decompress ? "big.ziz" : "big";
  const Bytes& input = row.decompress ? BigArchive() : BigInput();
  WriteFile(dir / in, input);
  ASSERT_EQ(chmod((dir / in).c_str(), 0640), 0);
  const std::string out = dir / "out";
  int reader = -1;
  std::vector<std::string> kept;
  switch (row.output) {
    case OutputKind::kNew:
      break;
    case OutputKind::kExisting:
      WriteFile(out, Ascii("old contents"));
      ASSERT_EQ(chmod(out.c_str(), 0644), 0);
      kept.push_back(out);
      break;
    case OutputKind::kSymlink:
      WriteFile(dir / "target", Ascii("old contents"));
      ASSERT_EQ(symlink("target", out.c_str()), 0);
      kept = {out, dir / "target"};
      break;
    case OutputKind::kFifo:
      ASSERT_EQ(mkfifo(out.c_str(), 0644), 0);
      reader = open(out.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
      kept.push_back(out);
      break;
    case OutputKind::kDevice:
      if (!MakeNullDevice(out)) GTEST_SKIP() << "cannot make a device node here";
      kept.push_back(out);
      break;
  }
  const bool regular = row.output == OutputKind::kNew || row.output == OutputKind::kExisting ||
                       row.output == OutputKind::kSymlink;
  unsigned char drain[65536];
  auto drainFifo = [&] {
    if (reader >= 0) {
      while (read(reader, drain, sizeof drain) > 0) {
      }
    }
  };
  std::vector<std::string> before;
  for (const std::string& path : kept) before.push_back(Fingerprint(path));
  const std::set<std::string> names = With(Names(dir.path()), ".stderr");

  Launch launch;
  launch.args = {row.decompress ? "d" : "c16", in, "out"};
  launch.cwd = dir.path();
  launch.ignored = row.ignoredAtStart ? row.sig : 0;
  const std::string errPath = dir / ".stderr";
  pid_t pid = Start(launch, errPath);
  ASSERT_GT(pid, 0);
  mode_t written = 0;
  if (!WaitMidway(pid, dir, errPath, regular, written, drainFifo)) return;
  if (regular) {
    EXPECT_EQ(written, 0600u) << "while it is written";
  }
  ASSERT_EQ(kill(pid, row.sig), 0);
  int status = 0;
  for (long waited = 0; waitpid(pid, &status, WNOHANG) != pid; ++waited) {
    drainFifo();
    if (waited > 300000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "no end after the signal";
      break;
    }
    Pause();
  }
  if (reader >= 0) close(reader);

  EXPECT_TRUE(ReadFile(dir / in) == input) << "the input changed";
  if (row.ignoredAtStart) {
    EXPECT_TRUE(ExitedWith(status, 0)) << "status " << status;
    EXPECT_EQ(StatOf(out).st_mode & 07777, 0640u) << "the input's, once complete";
    EXPECT_EQ(Names(dir.path()), With(names, "out"));
    return;
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.sig) << "status " << status;
  // Nothing new: no temporary, no partial output; the rest as it was.
  EXPECT_EQ(Names(dir.path()), names);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(Fingerprint(kept[i]), before[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupt,
    ::testing::Values(SignalRow{"SigintNew", SIGINT, OutputKind::kNew},
                      SignalRow{"SigtermNew", SIGTERM, OutputKind::kNew},
                      SignalRow{"SigintExistingDecompressing", SIGINT, OutputKind::kExisting, true},
                      SignalRow{"SigtermExisting", SIGTERM, OutputKind::kExisting},
                      SignalRow{"SighupSymlinkDecompressing", SIGHUP, OutputKind::kSymlink, true},
                      SignalRow{"SigpipeExisting", SIGPIPE, OutputKind::kExisting},
                      SignalRow{"SigxcpuNew", SIGXCPU, OutputKind::kNew},
                      SignalRow{"SigintFifo", SIGINT, OutputKind::kFifo},
                      SignalRow{"SigtermDevice", SIGTERM, OutputKind::kDevice},
                      SignalRow{"SigintIgnoredAtStart", SIGINT, OutputKind::kNew, false, true}),
    [](const ::testing::TestParamInfo<SignalRow>& row) { return row.param.name; });

// What takes the output name while the input is decoded, and what the
// name then leads to: the input either way.
enum class Planted { kInputMovedThere, kLinkToInput };

class SameFile : public ::testing::TestWithParam<Planted> {};

// The check at the rename still finds the input at the output name,
// whether the name is the input's own entry or a link that leads to it,
// refuses, and keeps what is there.
TEST_P(SameFile, CheckedAgainWhenTheOutputTakesItsName) {
  const bool moved = GetParam() == Planted::kInputMovedThere;
  TempDir dir;
  WriteFile(dir / "big.ziz", BigArchive());
  Launch launch;
  launch.args = {"d", "big.ziz", "out"};
  launch.cwd = dir.path();
  const std::string errPath = dir / ".stderr";
  pid_t pid = Start(launch, errPath);
  ASSERT_GT(pid, 0);
  mode_t written = 0;
  if (!WaitMidway(pid, dir, errPath, true, written, [] {})) return;
  if (moved) {
    ASSERT_EQ(rename((dir / "big.ziz").c_str(), (dir / "out").c_str()), 0);
  } else {
    ASSERT_EQ(symlink("big.ziz", (dir / "out").c_str()), 0);
  }
  const int status = Wait(pid);
  const Bytes bytes = ReadFile(errPath);
  const std::string err(bytes.begin(), bytes.end());
  const std::string denied = "%\r\nout: " + std::string(std::strerror(EACCES)) + "\n";
  EXPECT_TRUE(ExitedWith(status, 1)) << status;
  EXPECT_TRUE(err.size() > denied.size() &&
              err.compare(err.size() - denied.size(), denied.size(), denied) == 0)
      << err;
  EXPECT_TRUE(ReadFile(dir / "out") == BigArchive()) << "the input was replaced";
  if (moved) {
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{".stderr", "out"}));
  } else {
    EXPECT_TRUE(S_ISLNK(StatOf(dir / "out").st_mode)) << "the link was replaced";
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{".stderr", "big.ziz", "out"}));
  }
}

INSTANTIATE_TEST_SUITE_P(AtTheRename, SameFile,
                         ::testing::Values(Planted::kInputMovedThere, Planted::kLinkToInput),
                         [](const ::testing::TestParamInfo<Planted>& row) {
                           return row.param == Planted::kInputMovedThere ? "InputMovedThere"
                                                                         : "LinkToInput";
                         });

}  // namespace
}  // namespace tuvik::test
