// Faults against the real binary: damaged archives, an archive that promises
// far more than it holds, a file-size limit, too little memory, and names no
// shell would like. Whatever happens, a run must end on its own with exit
// status 0 and exactly the original bytes, or with exit status 1, one known
// message and no success summary; never with a signal or a hang.
//
// The random damage is reproducible: the seed is printed, and
// TUVIK_FAULT_SEED=<n> replays another one.
#include <errno.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::test {
namespace {

Bytes Ziz(const Bytes& data, int order) { return CompressBuffer(data.data(), data.size(), order); }

Bytes Varint(std::uint64_t v) {
  Bytes out;
  while (v >= 128) {
    out.push_back(static_cast<unsigned char>((v & 127) + 128));
    v = (v - 128) >> 7;
  }
  out.push_back(static_cast<unsigned char>(v));
  return out;
}

std::uint32_t Seed() {
  const char* text = std::getenv("TUVIK_FAULT_SEED");
  return text != nullptr ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : 20240611u;
}

const char* const kCorruptMessages[] = {
    "Corrupt data: Unexpected end of file", "Corrupt data: Integer overflow",
    "Corrupt header: Invalid model order",  "Corrupt header: Invalid file size",
    "Corrupt data: RC error",               "Corrupt data: CRC check failed",
};

enum class Expect {
  kRestoredOrRefused,  // damage the decoder may or may not need
  kRefused,            // exit 1 with `message`
  kRestored,           // exit 0 with the original
};

struct FaultRow {
  std::string group;
  std::string name;
  std::vector<std::pair<std::string, Bytes>> files;  // made in the run's directory
  std::vector<std::string> args;
  std::string output;  // the output's name in the run's directory
  Bytes original;      // what the output holds (c: what it decodes to) after success
  Expect expect;
  std::string message = "";     // the failure's line; empty: any corrupt-data message
  bool prefixOnFailure = false;  // what was written before a failure is the original's start
  std::uint64_t maxOutput = UINT64_MAX;
  RunOptions limits = {};
  bool needsAddressLimit = false;  // RLIMIT_AS cannot work under AddressSanitizer
};

// Two small golden archives: one committed fixture, whose 113 bytes expand
// to 22 KB at order 64, and a short text at order 3 that goes through every
// kind of node and the order -1 code.
struct Golden {
  std::string name;
  Bytes original;
  Bytes archive;
};

std::vector<Golden> Goldens() {
  const std::string dir = kFixturesDir;
  Bytes prose = Text(
      "It was the best of times, it was the worst of times; it was the age of wisdom, "
      "it was the age of foolishness. 0123 4567 89!\n");
  return {{"repeat64", ReadFile(dir + "/repeat.txt"), ReadFile(dir + "/good-repeat.o64.ziz")},
          {"prose3", prose, Ziz(prose, 3)}};
}

FaultRow DecodeRow(const std::string& group, const std::string& name, const Golden& g,
                   Bytes archive, Expect expect) {
  FaultRow row{group, name, {{"in.ziz", std::move(archive)}}, {"d", "in.ziz"}, "in", g.original,
               expect};
  return row;
}

std::vector<FaultRow> FaultTable() {
  std::vector<FaultRow> rows;
  const std::uint32_t seed = Seed();
  std::mt19937 rng(seed);

  for (const Golden& g : Goldens()) {
    // Every truncation point: a prefix always ends at the early end of file,
    // after writing only correct bytes.
    for (std::size_t n = 0; n < g.archive.size(); ++n) {
      FaultRow row = DecodeRow("Truncation", g.name + "_" + std::to_string(n), g,
                               Bytes(g.archive.begin(), g.archive.begin() + n), Expect::kRefused);
      row.message = "Corrupt data: Unexpected end of file";
      row.prefixOnFailure = true;
      rows.push_back(row);
    }
    for (int i = 0; i < 100; ++i) {
      Bytes damaged = g.archive;
      std::size_t at = rng() % damaged.size();
      damaged[at] ^= static_cast<unsigned char>(1 + rng() % 255);
      rows.push_back(DecodeRow("Flip", g.name + "_" + std::to_string(i) + "_at_" +
                                           std::to_string(at),
                               g, damaged, Expect::kRestoredOrRefused));
    }
    for (int i = 0; i < 60; ++i) {
      Bytes damaged = g.archive;
      std::size_t at = rng() % (damaged.size() + 1);
      damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at),
                     static_cast<unsigned char>(rng()));
      rows.push_back(DecodeRow("Insertion",
                               g.name + "_" + std::to_string(i) + "_at_" + std::to_string(at), g,
                               damaged, Expect::kRestoredOrRefused));
    }
  }

  // A header announcing 2^62 bytes before a short payload: the decoder must
  // stop where the payload ends, not fill the disk.
  {
    Bytes payload = RandomBytes(64, seed);
    payload[0] = 0;
    Bytes header = {0x5A, 0x49, 0x5A, 0x0A, 0x05};
    Bytes sizeField = Varint(std::uint64_t{1} << 62);
    header.insert(header.end(), sizeField.begin(), sizeField.end());
    header.insert(header.end(), payload.begin(), payload.end());
    FaultRow row{"Limits", "HugeSizeRandomPayload", {{"in.ziz", header}}, {"d", "in.ziz"}, "in",
                 {}, Expect::kRefused, "Corrupt data: Unexpected end of file"};
    row.maxOutput = 64 << 10;
    row.limits.timeoutSeconds = 10;
    rows.push_back(row);

    // The same promise in front of a real archive's payload, whose model
    // predicts its next byte so well that each payload bit yields many.
    Bytes as(1000, 'a');
    Bytes real = Ziz(as, 5);  // size 1000 takes the two bytes after the order
    Bytes inflated(real.begin(), real.begin() + 5);
    inflated.insert(inflated.end(), sizeField.begin(), sizeField.end());
    inflated.insert(inflated.end(), real.begin() + 7, real.end());
    FaultRow again{"Limits", "HugeSizeRealPayload", {{"in.ziz", inflated}}, {"d", "in.ziz"}, "in",
                   {}, Expect::kRefused, "Corrupt data: Unexpected end of file"};
    again.maxOutput = 64 << 10;
    again.limits.timeoutSeconds = 10;
    rows.push_back(again);
  }

  // A file-size limit, its signal ignored: the write fails like a full disk.
  {
    const std::uint64_t limit = 64 << 10;
    const std::string tooLarge = std::string("out: ") + std::strerror(EFBIG);
    Bytes noise = RandomBytes(200000, seed + 1);
    FaultRow c{"Limits", "FileSizeLimitCompress", {{"in", noise}}, {"c", "in", "out"}, "out",
               noise, Expect::kRefused, tooLarge};
    c.limits.fileSize = limit;
    c.limits.ignoreSigxfsz = true;
    c.maxOutput = limit;
    rows.push_back(c);

    Bytes lines;
    for (int i = 0; lines.size() < 300000; ++i) {
      Bytes line = Text("record " + std::to_string(i) + " is fine\n");
      lines.insert(lines.end(), line.begin(), line.end());
    }
    FaultRow d{"Limits", "FileSizeLimitDecompress", {{"in.ziz", Ziz(lines, 5)}},
               {"d", "in.ziz", "out"}, "out", lines, Expect::kRefused, tooLarge};
    d.limits.fileSize = limit;
    d.limits.ignoreSigxfsz = true;
    d.maxOutput = limit;
    d.prefixOnFailure = true;
    rows.push_back(d);
  }

  // Random bytes at the highest order need far more model than 200 MB.
  {
    Bytes noise = RandomBytes(300000, seed + 2);
    FaultRow row{"Memory", "OutOfMemory", {{"in", noise}}, {"c4096", "in", "out"}, "out", noise,
                 Expect::kRefused, "Out of memory"};
    row.limits.addressSpace = std::uint64_t{200} << 20;
    row.needsAddressLimit = true;
    rows.push_back(row);
  }

  // Names are byte strings: used and printed exactly as typed.
  const std::pair<const char*, std::string> names[] = {
      {"Space", "with space"},
      {"LeadingDash", "-x"},
      {"Newline", "new\nline"},
      {"NotUtf8", "\xff\xfe\xc3("},
  };
  const Bytes content = Text("a file whose name is unusual\n");
  for (const auto& [label, name] : names) {
    rows.push_back({"Names", std::string(label) + "Compress", {{name, content}}, {"c", name},
                    name + ".ziz", content, Expect::kRestored});
    rows.push_back({"Names", std::string(label) + "Decompress", {{name + ".ziz", Ziz(content, 5)}},
                    {"d", name + ".ziz"}, name, content, Expect::kRestored});
    rows.push_back({"Names", std::string(label) + "Refused", {{name, content}}, {"d", name},
                    name + ".out", {}, Expect::kRefused, name + ": Not in Tuvik v0.10 format"});
  }
  return rows;
}

const std::vector<FaultRow>& Table() {
  static const std::vector<FaultRow> table = FaultTable();
  return table;
}

bool IsPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// What follows the opening line and the progress lines in standard error:
// the summary or the failure's line. The opening line, when `err` has it,
// is taken off and returned in `opening`; `progressed` tells whether any
// progress line came before the ending.
std::string Ending(const std::string& err, const std::string& expectedOpening,
                   std::string& opening, bool& progressed) {
  std::string s = err;
  opening.clear();
  if (s.compare(0, expectedOpening.size(), expectedOpening) == 0) {
    opening = expectedOpening;
    s.erase(0, expectedOpening.size());
  }
  // Progress lines: "%3lld%%\r".
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  progressed = false;
  while (s.size() >= 5 && (s[0] == ' ' || digit(s[0])) && (s[1] == ' ' || digit(s[1])) &&
         digit(s[2]) && s[3] == '%' && s[4] == '\r') {
    s.erase(0, 5);
    progressed = true;
  }
  return s;
}

void CheckRow(const FaultRow& row) {
  TempDir dir;
  for (const auto& [name, bytes] : row.files) WriteFile(dir / name, bytes);
  RunOptions options = row.limits;
  options.cwd = dir.path();
  if (options.timeoutSeconds == RunOptions{}.timeoutSeconds) options.timeoutSeconds = 30;
  RunResult r = RunTuvik(row.args, options);

  ASSERT_FALSE(r.timedOut) << "no end within " << options.timeoutSeconds << " s";
  ASSERT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode;
  const bool compressing = row.args[0][0] == 'c';
  const std::string& input = row.args[1];
  const std::string opening =
      (compressing ? "Compressing '" : "Decompressing '") + input + "'...\n";
  std::string seenOpening;
  bool progressed = false;
  const std::string ending = Ending(r.err, opening, seenOpening, progressed);
  const Bytes output = Exists(dir / row.output) ? ReadFile(dir / row.output) : Bytes{};
  EXPECT_LE(output.size(), row.maxOutput);

  if (r.exitCode == 0) {
    EXPECT_NE(row.expect, Expect::kRefused) << r.err;
    EXPECT_EQ(seenOpening, opening) << r.err;
    std::string shape;  // every run of digits as one '#'
    for (std::size_t i = 0; i < ending.size(); ++i) {
      bool digit = ending[i] >= '0' && ending[i] <= '9';
      if (!digit) shape += ending[i];
      if (digit && (i == 0 || ending[i - 1] < '0' || ending[i - 1] > '9')) shape += '#';
    }
    // A byte inserted after the check is left there, and counted.
    const std::string summary = "Done.\n# -> # in #.#s\nModel = # MB (# nodes)\n";
    const std::string after = input + ": Ignored # byte";
    EXPECT_TRUE(shape == summary ||
                shape == summary + after + " after the end of the stream\n" ||
                shape == summary + after + "s after the end of the stream\n")
        << r.err;
    Bytes restored = output;
    if (compressing) {
      try {
        restored = DecompressBuffer(output.data(), output.size());
      } catch (const Error& e) {
        ADD_FAILURE() << "the archive does not decode: " << e.what();
      }
    }
    EXPECT_TRUE(restored == row.original) << "the output differs from the original";
    return;
  }

  EXPECT_NE(row.expect, Expect::kRestored) << r.err;
  EXPECT_EQ(r.err.find("Done."), std::string::npos) << r.err;
  // Failures found before the work starts come without the opening line;
  // anything else in front of the ending stays in it and fails below. After
  // progress, the failure's line starts a line of its own.
  const std::string lineBreak = progressed ? "\n" : "";
  if (!row.message.empty()) {
    EXPECT_EQ(ending, lineBreak + row.message + "\n") << r.err;
  } else {
    std::set<std::string> known;
    for (const char* m : kCorruptMessages) known.insert(lineBreak + m + "\n");
    known.insert(input + ": Not in Tuvik v0.10 format\n");
    EXPECT_EQ(known.count(ending), 1u) << r.err;
  }
  if (row.prefixOnFailure) {
    EXPECT_TRUE(IsPrefix(output, row.original)) << "wrote bytes that are not the original's";
  }
}

class FaultTableGroup : public ::testing::TestWithParam<std::string> {};

TEST_P(FaultTableGroup, EveryRowEndsCleanly) {
  std::cout << "damage seed " << Seed() << " (set TUVIK_FAULT_SEED to replay another)\n";
  int ran = 0;
  for (const FaultRow& row : Table()) {
    if (row.group != GetParam()) continue;
#ifdef TUVIK_TEST_ASAN
    if (row.needsAddressLimit) {
      std::cout << "skipped " << row.name << ": AddressSanitizer cannot run under RLIMIT_AS\n";
      continue;
    }
#endif
    SCOPED_TRACE(row.group + "/" + row.name + " (seed " + std::to_string(Seed()) + ")");
    CheckRow(row);
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "no row of this group can run in this build";
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTableGroup,
                         ::testing::Values("Truncation", "Flip", "Insertion", "Limits", "Memory",
                                           "Names"),
                         [](const ::testing::TestParamInfo<std::string>& group) {
                           return group.param;
                         });

}  // namespace
}  // namespace tuvik::test
