// What the command does to the files around the data, against the real
// binary: the mode, owner and times an output gets, devices and pipes left
// as they are, closed standard descriptors, an existing output kept when the
// header is bad, and interrupts that remove an incomplete output and end the
// process by the same signal.
//
// Devices are private nodes made in the test's directory, never the real
// /dev/null: a fault in the command must not be able to damage the machine.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::test {
namespace {

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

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
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int null = open("/dev/null", O_RDWR);
  if (err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0) {
    _exit(126);
  }
  if (!launch.stdoutPath.empty()) {
    int out = open(launch.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, 1) < 0) _exit(126);
  }
  if (chdir(launch.cwd.c_str()) != 0) _exit(127);
  for (int fd : launch.closed) close(fd);
  // Nothing but 0, 1 and 2 may stay open, so the command sees exactly the
  // descriptors the row asks for.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  std::vector<char*> argv{const_cast<char*>(kBinary)};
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

Outcome RunIn(const TempDir& dir, const std::vector<std::string>& args, mode_t mask = 022,
              const std::vector<int>& closed = {}, const std::string& stdoutPath = "") {
  const Launch launch{args, dir.path(), mask, closed, 0, stdoutPath};
  const std::string errPath = dir / ".stderr";
  pid_t pid = Start(launch, errPath);
  Outcome o{Wait(pid), ""};
  Bytes err = ReadFile(errPath);
  o.err.assign(err.begin(), err.end());
  unlink(errPath.c_str());
  return o;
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

// ---- Permission bits and times ------------------------------------------

struct ModeRow {
  mode_t umask;
  mode_t mode;
};

void PrintTo(const ModeRow& row, std::ostream* os) {
  *os << "umask " << std::oct << row.umask << ", mode " << row.mode << std::dec;
}

class Attributes : public ::testing::TestWithParam<ModeRow> {};

// The archive gets the input's mode and times whatever the umask, and so
// does the file restored from it.
TEST_P(Attributes, CarriedToTheArchiveAndBack) {
  const ModeRow row = GetParam();
  TempDir dir;
  const Bytes data = SomeText(20000, 1);
  WriteFile(dir / "f", data);
  ASSERT_EQ(chmod((dir / "f").c_str(), row.mode), 0);
  SetTimes(dir / "f");

  // The times a file had when it was opened: reading it may move its
  // access time afterwards.
  auto expectCarried = [&](const std::string& name) {
    struct stat st = StatOf(dir / name);
    EXPECT_EQ(st.st_mode & 07777, row.mode) << name;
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
                         ::testing::Values(ModeRow{077, 0600}, ModeRow{077, 0640},
                                           ModeRow{077, 0755}, ModeRow{022, 0600},
                                           ModeRow{022, 0640}, ModeRow{022, 0755}),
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
  std::string err;    // exact
  Bytes outputAfter;  // empty: the old contents stay, with their mode
};

void PrintTo(const HeaderRow& row, std::ostream* os) { *os << row.name; }

class ExistingOutput : public ::testing::TestWithParam<HeaderRow> {};

TEST_P(ExistingOutput, KeptUnlessDecodingBegan) {
  const HeaderRow& row = GetParam();
  TempDir dir;
  const Bytes old = Ascii("the only copy of something that matters\n");
  WriteFile(dir / "bad.ziz", row.archive);
  WriteFile(dir / "keep.out", old);
  ASSERT_EQ(chmod((dir / "keep.out").c_str(), 0644), 0);

  Outcome o = RunIn(dir, {"d", "bad.ziz", "keep.out"});
  EXPECT_TRUE(ExitedWith(o.status, 1));
  EXPECT_EQ(o.err, row.err);
  const struct stat st = StatOf(dir / "keep.out");
  if (row.outputAfter.empty()) {
    EXPECT_EQ(ReadFile(dir / "keep.out"), old);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  } else {
    // What was decoded before the failure stays, still private.
    EXPECT_EQ(ReadFile(dir / "keep.out"), row.outputAfter);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

std::vector<HeaderRow> HeaderRows() {
  const std::string dec = "Decompressing 'bad.ziz'...\n";
  const std::string eof = "Corrupt data: Unexpected end of file\n";
  const Bytes hello = Ascii("hello hello");
  Bytes wrongCheck = CompressBuffer(hello.data(), hello.size());
  wrongCheck.back() ^= 0x20;
  return {
      {"ThreeBytes", {0x5A, 0x49, 0x5A}, eof, {}},
      {"Foreign",
       Ascii("PK\x03\x04 an archive of another kind"),
       "bad.ziz: Not in Tuvik v0.10 format\n",
       {}},
      {"CutInOrder", Join(kMagic4, {0x80}), dec + eof, {}},
      {"CutInSize", Join(kMagic4, {0x05, 0x80, 0x80}), dec + eof, {}},
      {"OrderField0",
       Join(kMagic4, {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       dec + "Corrupt header: Invalid model order\n",
       {}},
      {"OrderField4097",
       Join(kMagic4, {0x81, 0x1F, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       dec + "Corrupt header: Invalid model order\n",
       {}},
      {"SizeNegative",
       Join(Join(kMagic4, {0x05}), Join(kNineBytes, Bytes(9, 0))),
       dec + "Corrupt header: Invalid file size\n",
       {}},
      {"SizeOverflows",
       Join(kMagic4, {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0}),
       dec + "Corrupt data: Integer overflow\n",
       {}},
      {"WrongCheck", wrongCheck, dec + "  0%\rCorrupt data: CRC check failed\n", hello},
  };
}

INSTANTIATE_TEST_SUITE_P(Headers, ExistingOutput, ::testing::ValuesIn(HeaderRows()),
                         [](const ::testing::TestParamInfo<HeaderRow>& row) {
                           return row.param.name;
                         });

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
  bool ignoredAtStart = false;
};

void PrintTo(const SignalRow& row, std::ostream* os) { *os << row.name; }

// Big enough that order 16 takes a while after its first progress lines.
const Bytes& BigInput() {
  static const Bytes data = SomeText(4u << 20, 4);
  return data;
}

class Interrupt : public ::testing::TestWithParam<SignalRow> {};

TEST_P(Interrupt, RemovesOnlyWhatItMadeAndEndsBySignal) {
  const SignalRow& row = GetParam();
  TempDir dir;
  WriteFile(dir / "big", BigInput());
  ASSERT_EQ(chmod((dir / "big").c_str(), 0640), 0);
  const std::string out = dir / "out";
  int reader = -1;
  switch (row.output) {
    case OutputKind::kNew:
      break;
    case OutputKind::kExisting:
      WriteFile(out, Ascii("old contents"));
      ASSERT_EQ(chmod(out.c_str(), 0644), 0);
      break;
    case OutputKind::kSymlink:
      WriteFile(dir / "target", Ascii("old contents"));
      ASSERT_EQ(symlink("target", out.c_str()), 0);
      break;
    case OutputKind::kFifo:
      ASSERT_EQ(mkfifo(out.c_str(), 0644), 0);
      reader = open(out.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
      break;
    case OutputKind::kDevice:
      if (!MakeNullDevice(out)) GTEST_SKIP() << "cannot make a device node here";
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

  Launch launch{{"c16", "big", "out"}, dir.path(), 022, {}, row.ignoredAtStart ? row.sig : 0, ""};
  const std::string errPath = dir / ".stderr";
  pid_t pid = Start(launch, errPath);
  ASSERT_GT(pid, 0);

  // Mid-way: a progress line beyond 0% is out, and a regular output has
  // bytes in it. No fixed delay: only what the command has done counts.
  int status = 0;
  bool ended = false;
  for (long waited = 0;; ++waited) {
    drainFifo();
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    Bytes err = ReadFile(errPath);
    struct stat st;
    if (std::count(err.begin(), err.end(), '%') >= 2 &&
        (!regular || (stat(out.c_str(), &st) == 0 && st.st_size > 0))) {
      break;
    }
    if (waited > 300000) break;
    Pause();
  }
  ASSERT_FALSE(ended) << "the run ended before it could be interrupted";
  struct stat written;
  if (regular && stat(out.c_str(), &written) == 0) {
    EXPECT_EQ(written.st_mode & 07777, 0600u) << "while it is written";
  }
  ASSERT_EQ(kill(pid, row.sig), 0);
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

  EXPECT_TRUE(ReadFile(dir / "big") == BigInput()) << "the input changed";
  if (row.ignoredAtStart) {
    EXPECT_TRUE(ExitedWith(status, 0)) << "status " << status;
    EXPECT_EQ(StatOf(out).st_mode & 07777, 0640u) << "the input's, once complete";
    return;
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.sig) << "status " << status;
  if (row.output == OutputKind::kSymlink) {
    // The file written through the link goes; the link stays.
    EXPECT_FALSE(Exists(dir / "target")) << "an incomplete output is left";
    EXPECT_TRUE(S_ISLNK(StatOf(out).st_mode));
  } else if (regular) {
    EXPECT_FALSE(Exists(out)) << "an incomplete output is left";
  } else {
    const struct stat st = StatOf(out);
    EXPECT_TRUE(row.output == OutputKind::kFifo ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupt,
    ::testing::Values(SignalRow{"SigintNew", SIGINT, OutputKind::kNew},
                      SignalRow{"SigtermNew", SIGTERM, OutputKind::kNew},
                      SignalRow{"SigintExisting", SIGINT, OutputKind::kExisting},
                      SignalRow{"SigtermExisting", SIGTERM, OutputKind::kExisting},
                      SignalRow{"SighupThroughSymlink", SIGHUP, OutputKind::kSymlink},
                      SignalRow{"SigintFifo", SIGINT, OutputKind::kFifo},
                      SignalRow{"SigtermDevice", SIGTERM, OutputKind::kDevice},
                      SignalRow{"SigintIgnoredAtStart", SIGINT, OutputKind::kNew, true}),
    [](const ::testing::TestParamInfo<SignalRow>& row) { return row.param.name; });

}  // namespace
}  // namespace tuvik::test
