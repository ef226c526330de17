// Golden files: compressing a known input at a known order must give exactly
// the stored bytes, and decompressing them must give the input back.
//
// Two sets: the shared vectors, made independently of this code and listed
// with their model statistics in the vectors' README (skipped where they are
// absent), and small fixtures committed under tests/fixtures so that format
// drift fails on any machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "tuvik/tuvik.h"

namespace tuvik::test {
namespace {

// ---------------------------------------------------------------------------
// Shared vectors

struct Vector {
  std::string output;  // file name under the vectors folder
  std::string input;   // path under the corpus folder
  int order = 0;
  std::uint64_t modelSizeMB = 0;
  std::uint64_t nodeCount = 0;
};

void PrintTo(const Vector& v, std::ostream* os) {
  *os << v.output << " from " << v.input << " at order " << v.order;
}

std::vector<std::string> SplitCells(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '|') {
      std::size_t b = cell.find_first_not_of(" `");
      std::size_t e = cell.find_last_not_of(" `");
      cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return cells;
}

// The rows of the README's table: output | input | order | bytes | sha256 |
// model line. A row that does not parse is kept with order 0 so that its test
// fails and names it.
std::vector<Vector> ReadVectorTable() {
  std::ifstream in(std::string(kVectorsDir) + "/README.md");
  std::vector<Vector> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cells = SplitCells(line);
    if (cells.size() < 6 || cells[0].size() < 4 ||
        cells[0].compare(cells[0].size() - 4, 4, ".ziz") != 0) {
      continue;  // the heading and the separator
    }
    Vector v;
    v.output = cells[0];
    v.input = cells[1];
    v.order = std::atoi(cells[2].c_str());
    unsigned long long mb = 0, nodes = 0;
    if (std::sscanf(cells[5].c_str(), "Model = %llu MB (%llu nodes)", &mb, &nodes) != 2) {
      v.order = 0;
    }
    v.modelSizeMB = mb;
    v.nodeCount = nodes;
    rows.push_back(v);
  }
  return rows;
}

bool SharedFilesPresent() {
  return std::filesystem::is_regular_file(std::string(kVectorsDir) + "/README.md") &&
         std::filesystem::is_directory(kCorpusDir);
}

// One placeholder parameter when the shared folder is absent, so the suite
// reports a skip instead of silently having no tests.
std::vector<Vector> VectorParams() {
  if (!SharedFilesPresent()) return {Vector{"absent", "", 0, 0, 0}};
  std::vector<Vector> rows = ReadVectorTable();
  if (rows.empty()) rows.push_back(Vector{"unparsed README", "", 0, 0, 0});
  return rows;
}

class SharedVector : public ::testing::TestWithParam<Vector> {};

TEST_P(SharedVector, CompressesToTheVectorAndBack) {
  const Vector& v = GetParam();
  if (!SharedFilesPresent()) {
    GTEST_SKIP() << "shared golden vectors not found (" << kVectorsDir << ", " << kCorpusDir << ")";
  }
  ASSERT_GE(v.order, 1) << "README row for " << v.output << " did not parse";
  const std::string inputPath = std::string(kCorpusDir) + "/" + v.input;
  const std::string vectorPath = std::string(kVectorsDir) + "/" + v.output;
  ASSERT_TRUE(std::filesystem::is_regular_file(inputPath)) << inputPath;
  ASSERT_TRUE(std::filesystem::is_regular_file(vectorPath)) << vectorPath;
  const Bytes input = ReadFile(inputPath);
  const Bytes expected = ReadFile(vectorPath);

  BytesSource source(input);
  BytesSink sink;
  Stats stats = Compress(source, static_cast<std::int64_t>(input.size()), sink, v.order);
  EXPECT_TRUE(SameBytes(sink.bytes, expected)) << v.output;
  EXPECT_EQ(stats.nodeCount, v.nodeCount) << "node count";
  EXPECT_EQ(stats.modelSizeMB, v.modelSizeMB) << "model size";
  EXPECT_EQ(stats.bytesRead, input.size());
  EXPECT_EQ(stats.bytesWritten, expected.size());

  BytesSource packed(expected);
  BytesSink unpacked;
  Stats back = Decompress(packed, unpacked);
  EXPECT_TRUE(unpacked.bytes == input) << "decompressed " << unpacked.bytes.size()
                                       << " bytes differ from the " << input.size() << " of "
                                       << v.input;
  // The decoder's model grew exactly as the encoder's did.
  EXPECT_EQ(back.nodeCount, v.nodeCount);
  EXPECT_EQ(back.modelSizeMB, v.modelSizeMB);
}

INSTANTIATE_TEST_SUITE_P(Vectors, SharedVector, ::testing::ValuesIn(VectorParams()),
                         [](const ::testing::TestParamInfo<Vector>& p) {
                           std::string name = p.param.output;
                           if (name.ends_with(".ziz")) name.resize(name.size() - 4);
                           return TestName(name);
                         });

// The table and the folder describe the same files.
TEST(SharedVectorTable, ListsEveryVectorFile) {
  if (!SharedFilesPresent()) {
    GTEST_SKIP() << "shared golden vectors not found (" << kVectorsDir << ")";
  }
  std::vector<std::string> listed;
  for (const Vector& v : ReadVectorTable()) listed.push_back(v.output);
  std::vector<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(kVectorsDir)) {
    if (entry.path().extension() == ".ziz") present.push_back(entry.path().filename().string());
  }
  std::sort(listed.begin(), listed.end());
  std::sort(present.begin(), present.end());
  EXPECT_FALSE(present.empty());
  EXPECT_EQ(listed, present);
}

// ---------------------------------------------------------------------------
// Committed fixtures

struct Fixture {
  const char* what;  // good-<what>.o<order>.ziz
  const char* original;
  int order;
};

const Fixture kFixtures[] = {
    {"prose", "prose.txt", 1},     {"prose", "prose.txt", 5},     {"prose", "prose.txt", 64},
    {"records", "records.bin", 1}, {"records", "records.bin", 5}, {"records", "records.bin", 64},
    {"repeat", "repeat.txt", 1},   {"repeat", "repeat.txt", 5},   {"repeat", "repeat.txt", 64},
};

std::string FixtureName(const Fixture& f) {
  return std::string("good-") + f.what + ".o" + std::to_string(f.order) + ".ziz";
}

void PrintTo(const Fixture& f, std::ostream* os) { *os << FixtureName(f); }

class CommittedFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(CommittedFixture, CompressesToTheFixtureAndBack) {
  const Fixture& f = GetParam();
  const std::string originalPath = std::string(kFixturesDir) + "/" + f.original;
  const std::string packedPath = std::string(kFixturesDir) + "/" + FixtureName(f);
  ASSERT_TRUE(std::filesystem::is_regular_file(originalPath)) << originalPath;
  ASSERT_TRUE(std::filesystem::is_regular_file(packedPath)) << packedPath;
  const Bytes original = ReadFile(originalPath);
  const Bytes packed = ReadFile(packedPath);
  ASSERT_FALSE(original.empty());

  Bytes produced = CompressBuffer(original.data(), original.size(), f.order);
  EXPECT_TRUE(SameBytes(produced, packed)) << FixtureName(f);
  Bytes restored = DecompressBuffer(packed.data(), packed.size());
  EXPECT_TRUE(restored == original) << FixtureName(f) << " does not give back " << f.original;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CommittedFixture, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& p) {
                           return TestName(std::string(p.param.what) + "_o" +
                                           std::to_string(p.param.order));
                         });

}  // namespace
}  // namespace tuvik::test
