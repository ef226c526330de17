// The command line against the real binary: every row runs build/tuvik in a
// fresh directory and checks the exact standard error text, the exit status,
// that nothing goes to standard output, which files appear, and that every
// file that was there before (the input above all) is left as it was.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::test {
namespace {

namespace fs = std::filesystem;

Bytes Ziz(const std::string& text, int order = kDefaultOrder) {
  Bytes data = Text(text);
  return CompressBuffer(data.data(), data.size(), order);
}

// The compressed form of an empty file at order 5: magic, version, order,
// size 0, the five bytes of the coder's flush and the check of no bytes.
const Bytes kEmptyZiz = {0x5A, 0x49, 0x5A, 0x0A, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// An empty file's compressed form with the given order field.
Bytes EmptyZizWithOrder(const Bytes& orderField) {
  return Concat(
      {{0x5A, 0x49, 0x5A, 0x0A}, orderField, Bytes(kEmptyZiz.begin() + 5, kEmptyZiz.end())});
}

// A header with order 5 and the given size field, followed by `rest`.
Bytes HeaderWithSize(const Bytes& sizeField, const Bytes& rest) {
  return Concat({{0x5A, 0x49, 0x5A, 0x0A, 0x05}, sizeField, rest});
}

// The summary printed after success, with the elapsed time left open.
std::string Done(long long in, long long out, int mb = 12, long long nodes = 1) {
  return "Done.\n" + std::to_string(in) + " -> " + std::to_string(out) + " in <T>s\nModel = " +
         std::to_string(mb) + " MB (" + std::to_string(nodes) + " nodes)\n";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The elapsed time is the one part of the output that varies from run to
// run: " in <digits>.<3 digits>s\n" becomes " in <T>s\n".
std::string NormaliseTime(const std::string& err) {
  std::string out;
  std::size_t i = 0;
  while (i < err.size()) {
    if (err.compare(i, 4, " in ") == 0) {
      std::size_t j = i + 4;
      std::size_t digits = j;
      while (j < err.size() && IsDigit(err[j])) ++j;
      bool whole = j > digits && j < err.size() && err[j] == '.';
      std::size_t k = j + 1;
      while (whole && k < err.size() && k < j + 4 && IsDigit(err[k])) ++k;
      if (whole && k == j + 4 && err.compare(k, 2, "s\n") == 0) {
        out += " in <T>s\n";
        i = k + 2;
        continue;
      }
    }
    out += err[i++];
  }
  return out;
}

// Every run of digits as one '#': the shape of a line whose numbers vary.
std::string Shape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!IsDigit(text[i])) {
      out += text[i];
    } else if (i == 0 || !IsDigit(text[i - 1])) {
      out += '#';
    }
  }
  return out;
}

std::string SystemText(const std::string& name, int errnum) {
  return name + ": " + std::strerror(errnum) + "\n";
}

const std::string kRange = "Model order is out of range (1..4096)\n";
const std::string kEof = "Corrupt data: Unexpected end of file\n";
const std::string kBanner =
    "Tuvik - Experimental PPM compressor, v0.10\n\nUsage: Tuvik command infile [outfile]\n\n"
    "Commands:\n  c[#] Compress; set model order (default: 5)\n  d    Decompress\n";

// Path names long enough to reach the 259-character limit of output names
// while every component stays a legal length: 255 and 256 characters.
const std::string kDeepDir(200, 'p');
const std::string kName255 = kDeepDir + "/" + std::string(54, 'f');
const std::string kName256 = kDeepDir + "/" + std::string(55, 'f');

using Setup = std::function<void(const std::string& dir)>;

void Put(const std::string& dir, const std::string& name, const Bytes& bytes) {
  WriteFile(dir + "/" + name, bytes);
}

Setup Files(std::vector<std::pair<std::string, Bytes>> files) {
  return [files](const std::string& dir) {
    for (const auto& [name, bytes] : files) Put(dir, name, bytes);
  };
}

Setup Then(Setup first, Setup second) {
  return [first, second](const std::string& dir) {
    first(dir);
    second(dir);
  };
}

Setup MakeDir(const std::string& name) {
  return [name](const std::string& dir) { fs::create_directories(dir + "/" + name); };
}

Setup SymLink(const std::string& target, const std::string& name) {
  return [target, name](const std::string& dir) {
    fs::create_symlink(target, dir + "/" + name);
  };
}

Setup HardLink(const std::string& target, const std::string& name) {
  return [target, name](const std::string& dir) {
    fs::create_hard_link(dir + "/" + target, dir + "/" + name);
  };
}

Setup Fifo(const std::string& name) {
  return [name](const std::string& dir) {
    ASSERT_EQ(mkfifo((dir + "/" + name).c_str(), 0600), 0) << std::strerror(errno);
  };
}

// A named pipe and a writer that feeds it `bytes` once a reader opens it.
Setup FedFifo(const std::string& name, const Bytes& bytes) {
  return [name, bytes](const std::string& dir) {
    const std::string path = dir + "/" + name;
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The writer runs in a grandchild, so nobody has to wait for it.
      if (fork() == 0) {
        alarm(60);  // never outlive a run that did not open the pipe
        int fd = open(path.c_str(), O_WRONLY);
        ssize_t n = static_cast<ssize_t>(bytes.size());
        _exit(fd >= 0 && write(fd, bytes.data(), bytes.size()) == n ? 0 : 1);
      }
      _exit(0);
    }
    waitpid(child, nullptr, 0);
  };
}

struct CliCase {
  std::string name;
  std::vector<std::string> args;
  Setup setup;
  std::string err;                   // exact, with <T> for the elapsed time
  int status;
  std::vector<std::string> created;  // the only new entries allowed, all required
  std::vector<std::pair<std::string, Bytes>> contents = {};  // exact bytes afterwards
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// Every entry below `root`: regular files with their bytes, others by name.
std::map<std::string, std::optional<Bytes>> Snapshot(const std::string& root) {
  std::map<std::string, std::optional<Bytes>> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->symlink_status().type() == fs::file_type::regular) {
      entries[rel] = ReadFile(it->path().string());
    } else {
      entries[rel] = std::nullopt;
    }
  }
  return entries;
}

std::vector<CliCase> Cases() {
  const Bytes text = Text("an input that must never be touched by a refused command\n");
  const Bytes textZiz = Ziz("an input that must never be touched by a refused command\n");
  const Setup empty = Files({{"e", {}}});
  const Setup emptyZiz = Files({{"e.ziz", kEmptyZiz}});
  const Setup plain = Files({{"x", text}});
  const Setup zized = Files({{"x.ziz", textZiz}});
  const std::string denied = std::strerror(EACCES);
  const std::string compressingE = "Compressing 'e'...\n";
  const std::string decompressingE = "Decompressing 'e.ziz'...\n";

  return {
      // The usage banner, always with the default order.
      {"NoArguments", {}, nullptr, kBanner, 1, {}},
      {"OnlyACommand", {"c7"}, nullptr, kBanner, 1, {}},
      // More than an output name, as `tuvik c *.txt` gives: refused before
      // anything is opened, so b.txt is not taken for the output.
      {"TooManyArguments", {"c", "a.txt", "b.txt", "c.txt"},
       Files({{"a.txt", text}, {"b.txt", Text("b\n")}, {"c.txt", Text("c\n")}}),
       "Unexpected argument 'c.txt'\n" + kBanner, 1, {}},
      // Nobody writes to the pipe: opening it would wait.
      {"TooManyArgumentsOpenNothing", {"d", "fifo", "out", "more", "still more"}, Fifo("fifo"),
       "Unexpected argument 'more'\n" + kBanner, 1, {}},

      // Order digits.
      {"DefaultOrder", {"c", "e"}, empty, compressingE + Done(0, 15), 0, {"e.ziz"},
       {{"e.ziz", kEmptyZiz}}},
      {"Order7", {"c7", "e"}, empty, compressingE + Done(0, 15), 0, {"e.ziz"},
       {{"e.ziz", EmptyZizWithOrder({7})}}},
      {"Order4096", {"c4096", "e"}, empty, compressingE + Done(0, 16), 0, {"e.ziz"},
       {{"e.ziz", EmptyZizWithOrder({0x80, 0x1F})}}},
      {"DigitsEndAtALetter", {"c12abc", "e"}, empty, compressingE + Done(0, 15), 0, {"e.ziz"},
       {{"e.ziz", EmptyZizWithOrder({12})}}},
      {"LeadingBlank", {"c 7", "e"}, empty, compressingE + Done(0, 15), 0, {"e.ziz"},
       {{"e.ziz", EmptyZizWithOrder({7})}}},
      {"PlusSign", {"c+7", "e"}, empty, compressingE + Done(0, 15), 0, {"e.ziz"},
       {{"e.ziz", EmptyZizWithOrder({7})}}},
      {"Order0", {"c0", "e"}, empty, kRange, 1, {}},
      {"NoDigits", {"cx", "e"}, empty, kRange, 1, {}},
      {"WordStartingWithC", {"cat", "e"}, empty, kRange, 1, {}},
      {"Order4097", {"c4097", "e"}, empty, kRange, 1, {}},
      {"NegativeOrder", {"c-1", "e"}, empty, kRange, 1, {}},
      {"OrderOverflows", {"c99999999999", "e"}, empty, kRange, 1, {}},
      // 2^32 + 5: wrapping to 32 bits would give a valid order.
      {"OrderWrapsTo5", {"c4294967301", "e"}, empty, kRange, 1, {}},

      // Commands: only the first character counts, and it is case-sensitive.
      {"D", {"d", "e.ziz"}, emptyZiz, decompressingE + Done(15, 0), 0, {"e"}, {{"e", {}}}},
      {"Dx", {"dx", "e.ziz"}, emptyZiz, decompressingE + Done(15, 0), 0, {"e"}, {{"e", {}}}},
      {"Dump", {"dump", "e.ziz"}, emptyZiz, decompressingE + Done(15, 0), 0, {"e"}, {{"e", {}}}},
      {"CapitalC", {"C", "e"}, empty, "Unknown command 'C'\n", 1, {}},
      {"CapitalD", {"D", "e.ziz"}, emptyZiz, "Unknown command 'D'\n", 1, {}},
      {"UnknownWord", {"zip", "e"}, empty, "Unknown command 'zip'\n", 1, {}},

      // Output names.
      {"DecompressRemovesZiz", {"d", "data.ziz"}, Files({{"data.ziz", kEmptyZiz}}),
       "Decompressing 'data.ziz'...\n" + Done(15, 0), 0, {"data"}, {{"data", {}}}},
      {"FiveCharactersAreEnough", {"d", "a.ziz"}, Files({{"a.ziz", kEmptyZiz}}),
       "Decompressing 'a.ziz'...\n" + Done(15, 0), 0, {"a"}},
      {"CapitalZizIsKept", {"d", "DATA.ZIZ"}, Files({{"DATA.ZIZ", kEmptyZiz}}),
       "Decompressing 'DATA.ZIZ'...\n" + Done(15, 0), 0, {"DATA.ZIZ.out"}},
      {"BareZizIsKept", {"d", ".ziz"}, Files({{".ziz", kEmptyZiz}}),
       "Decompressing '.ziz'...\n" + Done(15, 0), 0, {".ziz.out"}},
      {"DecompressAppendsOut", {"d", "x"}, Files({{"x", kEmptyZiz}}),
       "Decompressing 'x'...\n" + Done(15, 0), 0, {"x.out"}},
      {"CompressAppendsZiz", {"c", "data.ziz"}, Files({{"data.ziz", {}}}),
       "Compressing 'data.ziz'...\n" + Done(0, 15), 0, {"data.ziz.ziz"}},
      {"CompressThirdArgument", {"c", "e", "out.bin"}, empty, compressingE + Done(0, 15), 0,
       {"out.bin"}, {{"out.bin", kEmptyZiz}}},
      {"DecompressThirdArgument", {"d", "e.ziz", "f.ziz"}, emptyZiz, decompressingE + Done(15, 0),
       0, {"f.ziz"}, {{"f.ziz", {}}}},
      {"ExistingOutputIsEmptied", {"d", "e.ziz"}, Then(emptyZiz, Files({{"e", Bytes(5000, 7)}})),
       decompressingE + Done(15, 0), 0, {}, {{"e", {}}}},
      {"DerivedName259", {"c", kName255}, Then(MakeDir(kDeepDir), Files({{kName255, {}}})),
       "Compressing '" + kName255 + "'...\n" + Done(0, 15), 0, {kName255 + ".ziz"}},
      {"DerivedName260", {"c", kName256}, Then(MakeDir(kDeepDir), Files({{kName256, {}}})),
       SystemText(kName256 + ".ziz", ENAMETOOLONG), 1, {}},
      {"DerivedOutName260", {"d", kName256}, Then(MakeDir(kDeepDir), Files({{kName256, {}}})),
       SystemText(kName256 + ".out", ENAMETOOLONG), 1, {}},
      {"ThirdArgument260", {"c", "e", std::string(260, 'n')}, empty,
       SystemText(std::string(260, 'n'), ENAMETOOLONG), 1, {}},

      // Inputs that cannot be used, outputs that cannot be opened.
      {"CompressMissingInput", {"c", "missing"}, nullptr, SystemText("missing", ENOENT), 1, {}},
      {"DecompressMissingInput", {"d", "missing.ziz"}, nullptr, SystemText("missing.ziz", ENOENT),
       1, {}},
      {"CompressDirectory", {"c", "dir"}, MakeDir("dir"), SystemText("dir", EISDIR), 1, {}},
      {"DecompressDirectory", {"d", "dir"}, MakeDir("dir"), SystemText("dir", EISDIR), 1, {}},
      // A pipe or a device is copied to be measured: compressed like a file.
      {"CompressFifo", {"c", "fifo", "out"}, FedFifo("fifo", {}), "Compressing 'fifo'...\n" +
       Done(0, 15), 0, {"out"}, {{"out", kEmptyZiz}}},
      {"CompressDevice", {"c", "/dev/null", "out"}, nullptr,
       "Compressing '/dev/null'...\n" + Done(0, 15), 0, {"out"}, {{"out", kEmptyZiz}}},
      // Nobody writes to these pipes: a command that is refused anyway
      // must not wait for a writer.
      {"FifoWithBadOrder", {"c0", "fifo"}, Fifo("fifo"), kRange, 1, {}},
      {"FifoWithUnknownCommand", {"x", "fifo"}, Fifo("fifo"), "Unknown command 'x'\n", 1, {}},
      {"DecompressFromFifo", {"d", "fifo", "out"}, FedFifo("fifo", kEmptyZiz),
       "Decompressing 'fifo'...\n" + Done(15, 0), 0, {"out"}, {{"out", {}}}},
      // Reports a length of 0 while holding data: an empty archive of it
      // must not pass for a copy.
      {"CompressProcFile", {"c", "/proc/self/status", "out"}, nullptr,
       "Compressing '/proc/self/status'...\n/proc/self/status: Input is longer than its reported "
       "size (the file grew while being read)\n",
       1, {"out"}},
      // Reading this file fails at its first byte.
      {"ReadFailure", {"d", "/proc/self/mem", "out"}, nullptr, SystemText("/proc/self/mem", EIO),
       1, {}},
      {"OutputIsADirectory", {"c", "e", "dir"}, Then(empty, MakeDir("dir")),
       SystemText("dir", EISDIR), 1, {}},
      {"OutputInMissingDirectory", {"c", "e", "nodir/out"}, empty,
       SystemText("nodir/out", ENOENT), 1, {}},

      // The input named again as the output: refused before a byte is lost.
      {"CompressSameName", {"c", "x", "x"}, plain, "x: " + denied + "\n", 1, {}},
      {"CompressDotSlash", {"c", "x", "./x"}, plain, "./x: " + denied + "\n", 1, {}},
      {"CompressDotDot", {"c", "x", "sub/../x"}, Then(plain, MakeDir("sub")),
       "sub/../x: " + denied + "\n", 1, {}},
      {"CompressHardLink", {"c", "x", "hard"}, Then(plain, HardLink("x", "hard")),
       "hard: " + denied + "\n", 1, {}},
      {"CompressSymlink", {"c", "x", "link"}, Then(plain, SymLink("x", "link")),
       "link: " + denied + "\n", 1, {}},
      {"CompressFromSymlink", {"c", "link", "x"}, Then(plain, SymLink("x", "link")),
       "x: " + denied + "\n", 1, {}},
      {"DecompressSameName", {"d", "x.ziz", "x.ziz"}, zized, "x.ziz: " + denied + "\n", 1, {}},
      {"DecompressDotDot", {"d", "x.ziz", "sub/../x.ziz"}, Then(zized, MakeDir("sub")),
       "sub/../x.ziz: " + denied + "\n", 1, {}},
      {"DecompressHardLink", {"d", "x.ziz", "hard"}, Then(zized, HardLink("x.ziz", "hard")),
       "hard: " + denied + "\n", 1, {}},
      {"DecompressSymlink", {"d", "x.ziz", "link"}, Then(zized, SymLink("x.ziz", "link")),
       "link: " + denied + "\n", 1, {}},

      // The header: judged whole before the output is created.
      {"BadMagic", {"d", "b.ziz"}, Files({{"b.ziz", Text("ZIY\x0a\x05\x00")}}),
       "b.ziz: Not in Tuvik v0.10 format\n", 1, {}},
      {"OtherVersion", {"d", "b.ziz"}, Files({{"b.ziz", Text("ZIZ\x0b\x05")}}),
       "b.ziz: Not in Tuvik v0.10 format\n", 1, {}},
      {"ThreeBytes", {"d", "s.ziz"}, Files({{"s.ziz", Text("ZIZ")}}), kEof, 1, {}},
      {"EmptyFile", {"d", "s.ziz"}, Files({{"s.ziz", {}}}), kEof, 1, {}},
      {"CutInOrder", {"d", "h.ziz"}, Files({{"h.ziz", {0x5A, 0x49, 0x5A, 0x0A, 0x80}}}),
       "Decompressing 'h.ziz'...\n" + kEof, 1, {}},
      {"CutInSize", {"d", "h.ziz"}, Files({{"h.ziz", HeaderWithSize({0x80}, {})}}),
       "Decompressing 'h.ziz'...\n" + kEof, 1, {}},
      {"OrderField0", {"d", "h.ziz"}, Files({{"h.ziz", EmptyZizWithOrder({0})}}),
       "Decompressing 'h.ziz'...\nCorrupt header: Invalid model order\n", 1, {}},
      {"OrderField4097", {"d", "h.ziz"}, Files({{"h.ziz", EmptyZizWithOrder({0x81, 0x1F})}}),
       "Decompressing 'h.ziz'...\nCorrupt header: Invalid model order\n", 1, {}},
      {"OrderFieldNegative", {"d", "h.ziz"},
       Files({{"h.ziz",
               EmptyZizWithOrder({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})}}),
       "Decompressing 'h.ziz'...\nCorrupt header: Invalid model order\n", 1, {}},
      {"OrderField4096", {"d", "h.ziz"}, Files({{"h.ziz", EmptyZizWithOrder({0x80, 0x1F})}}),
       "Decompressing 'h.ziz'...\n" + Done(16, 0), 0, {"h"}, {{"h", {}}}},
      {"SizeOverflows", {"d", "h.ziz"},
       Files({{"h.ziz",
               HeaderWithSize({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}, {})}}),
       "Decompressing 'h.ziz'...\nCorrupt data: Integer overflow\n", 1, {}},
      {"SizeNegative", {"d", "h.ziz"},
       Files({{"h.ziz", HeaderWithSize({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
                                       {0, 0, 0, 0, 0, 0, 0, 0, 0})}}),
       "Decompressing 'h.ziz'...\nCorrupt header: Invalid file size\n", 1, {}},

      // The check. What follows it is not decoded and the run succeeds, but
      // the bytes are counted after the summary.
      {"BytesAfterCheck", {"d", "e.ziz"}, Files({{"e.ziz", Concat({kEmptyZiz, Text("junk")})}}),
       decompressingE + Done(15, 0) + "e.ziz: Ignored 4 bytes after the end of the stream\n", 0,
       {"e"}, {{"e", {}}}},
      {"OneByteAfterCheck", {"d", "e.ziz"}, Files({{"e.ziz", Concat({kEmptyZiz, Text("\n")})}}),
       decompressingE + Done(15, 0) + "e.ziz: Ignored 1 byte after the end of the stream\n", 0,
       {"e"}, {{"e", {}}}},
      // Two archives put together: only the first is restored.
      {"SecondStreamAfterCheck", {"d", "e.ziz"}, Files({{"e.ziz", Concat({kEmptyZiz, kEmptyZiz})}}),
       decompressingE + Done(15, 0) +
           "e.ziz: Ignored 15 bytes after the end of the stream (they start like another "
           "stream)\n",
       0, {"e"}, {{"e", {}}}},
      // From a pipe only what its reads brought is counted: the rest is not
      // waited for.
      {"BytesAfterCheckFromFifo", {"d", "fifo", "out"},
       FedFifo("fifo", Concat({kEmptyZiz, Text("ZIZ\x0a")})),
       "Decompressing 'fifo'...\n" + Done(15, 0) +
           "fifo: Ignored at least 4 bytes after the end of the stream (they start like another "
           "stream)\n",
       0, {"out"}, {{"out", {}}}},
      {"CheckCutShort", {"d", "e.ziz"},
       Files({{"e.ziz", Bytes(kEmptyZiz.begin(), kEmptyZiz.end() - 1)}}), decompressingE + kEof,
       1, {"e"}, {{"e", {}}}},
      {"WrongCheck", {"d", "w.ziz"},
       Files({{"w.ziz",
               [] {
                 Bytes b = Ziz("hello hello");
                 b.back() ^= 0x20;
                 return b;
               }()}}),
       "Decompressing 'w.ziz'...\n  0%\r\nCorrupt data: CRC check failed\n", 1, {"w"},
       {{"w", Text("hello hello")}}},

      // Write failures end without the success summary.
      {"CompressToFullDevice", {"c", "x", "/dev/full"}, plain,
       "Compressing 'x'...\n  0%\r\n" + SystemText("/dev/full", ENOSPC), 1, {}},
      {"DecompressToFullDevice", {"d", "x.ziz", "/dev/full"}, zized,
       "Decompressing 'x.ziz'...\n  0%\r\n" + SystemText("/dev/full", ENOSPC), 1, {}},
  };
}

class CliTable : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTable, Run) {
  const CliCase& c = GetParam();
  TempDir dir;
  if (c.setup) c.setup(dir.path());
  ASSERT_FALSE(HasFailure());
  const auto before = Snapshot(dir.path());

  RunOptions options;
  options.cwd = dir.path();
  options.timeoutSeconds = 30;
  RunResult r = RunTuvik(c.args, options);

  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, c.status);
  EXPECT_EQ(NormaliseTime(r.err), c.err);
  EXPECT_EQ(r.out, "");

  const auto after = Snapshot(dir.path());
  std::set<std::string> expected;
  for (const auto& [name, unused] : before) expected.insert(name);
  for (const auto& name : c.created) expected.insert(name);
  std::set<std::string> actual;
  for (const auto& [name, unused] : after) actual.insert(name);
  EXPECT_EQ(actual, expected);

  std::set<std::string> rewritten;
  for (const auto& [name, bytes] : c.contents) {
    rewritten.insert(name);
    EXPECT_EQ(ReadFile(dir / name), bytes) << name;
  }
  for (const auto& [name, bytes] : before) {
    auto it = after.find(name);
    if (rewritten.count(name) == 0 && it != after.end()) {
      EXPECT_EQ(it->second, bytes) << name << " changed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CliCase>& row) {
                           return row.param.name;
                         });

// The model statistics the library reports for the same work.
Stats LibraryStats(const Bytes& input, bool compress) {
  BytesSource in(input);
  BytesSink out;
  if (!compress) return Decompress(in, out);
  return Compress(in, static_cast<std::int64_t>(input.size()), out);
}

// After compressing, the summary gives the input's length and the archive's;
// after decompressing, the archive bytes read up to the check (not what
// follows it) and the restored length.
TEST(CliSummary, CountsTheBytesOfEachSide) {
  TempDir dir;
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    std::string line = "line " + std::to_string(i * 7919 % 1000) + " of the summary test\n";
    data.insert(data.end(), line.begin(), line.end());
  }
  WriteFile(dir / "t", data);
  RunOptions options;
  options.cwd = dir.path();

  RunResult c = RunTuvik({"c", "t"}, options);
  ASSERT_EQ(c.exitCode, 0) << c.err;
  const Bytes ziz = ReadFile(dir / "t.ziz");
  Stats cs = LibraryStats(data, true);
  ASSERT_EQ(cs.bytesWritten, ziz.size());
  EXPECT_GT(cs.nodeCount, 1000u);
  EXPECT_EQ(NormaliseTime(c.err), "Compressing 't'...\n  0%\r" +
                                      Done(static_cast<long long>(data.size()),
                                           static_cast<long long>(ziz.size()),
                                           static_cast<int>(cs.modelSizeMB),
                                           static_cast<long long>(cs.nodeCount)));

  WriteFile(dir / "t.ziz", Concat({ziz, Bytes(100, 0x55)}));
  ASSERT_EQ(unlink((dir / "t").c_str()), 0);
  RunResult d = RunTuvik({"d", "t.ziz"}, options);
  ASSERT_EQ(d.exitCode, 0) << d.err;
  EXPECT_EQ(ReadFile(dir / "t"), data);
  Stats ds = LibraryStats(ziz, false);
  EXPECT_EQ(NormaliseTime(d.err), "Decompressing 't.ziz'...\n  0%\r" +
                                      Done(static_cast<long long>(ziz.size()),
                                           static_cast<long long>(data.size()),
                                           static_cast<int>(ds.modelSizeMB),
                                           static_cast<long long>(ds.nodeCount)) +
                                      "t.ziz: Ignored 100 bytes after the end of the stream\n");
  EXPECT_EQ(c.out + d.out, "");
}

// A progress line at every 2^20 bytes, 0 included; 3 MiB never reaches 100%.
TEST(CliProgress, ThreeMebibytes) {
  TempDir dir;
  Bytes block = RandomBytes(4096, 3);
  Bytes data;
  while (data.size() < (3u << 20)) data.insert(data.end(), block.begin(), block.end());
  data.resize(3u << 20);
  WriteFile(dir / "big", data);
  RunOptions options;
  options.cwd = dir.path();

  RunResult c = RunTuvik({"c", "big"}, options);
  ASSERT_EQ(c.exitCode, 0) << c.err;
  const std::string zizSize = std::to_string(ReadFile(dir / "big.ziz").size());
  const std::string modelLine = "Model = # MB (# nodes)\n";
  const std::string cHead =
      "Compressing 'big'...\n  0%\r 33%\r 66%\rDone.\n3145728 -> " + zizSize + " in <T>s\n";
  const std::string cErr = NormaliseTime(c.err);
  EXPECT_EQ(cErr.substr(0, cHead.size()), cHead);
  EXPECT_EQ(Shape(cErr.substr(std::min(cHead.size(), cErr.size()))), modelLine);

  RunResult d = RunTuvik({"d", "big.ziz", "back"}, options);
  ASSERT_EQ(d.exitCode, 0) << d.err;
  const std::string dHead = "Decompressing 'big.ziz'...\n  0%\r 33%\r 66%\rDone.\n" + zizSize +
                            " -> 3145728 in <T>s\n";
  const std::string dErr = NormaliseTime(d.err);
  EXPECT_EQ(dErr.substr(0, dHead.size()), dHead);
  EXPECT_EQ(Shape(dErr.substr(std::min(dHead.size(), dErr.size()))), modelLine);
  EXPECT_TRUE(ReadFile(dir / "back") == data);
}

}  // namespace
}  // namespace tuvik::test
