#include "metrics/gzip.h"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/metrics/test_util.h"

namespace skyvane::metrics {
namespace {

using testing_util::Gunzip;

// Text that compresses poorly and is not all one byte, so a wrong offset shows.
std::string text(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(' ' + (x >> 16) % 95);
  }
  return s;
}

// One answer's runs in order: fresh (per scrape) or kept (compressed once, shared).
struct GzRun {
  bool fresh;
  std::size_t size;
};

struct AssemblyCase {
  const char* testName;
  std::vector<GzRun> runs;
  bool compressShortRuns = false;
};

class GzipAssemblyTest : public testing::TestWithParam<AssemblyCase> {};

// Stored and compressed fresh runs between kept pieces make one gzip member that inflates to
// the runs in order, with the right CRC and length in the trailer.
TEST_P(GzipAssemblyTest, InflatesToTheRunsInOrder) {
  Deflater kept(Deflater::kKeptLevel);
  Deflater perScrape(Deflater::kPerScrapeLevel);
  Deflater shortRuns(Deflater::kKeptLevel);
  std::string head;
  std::vector<std::string> sent;  // the bytes on the wire, kept pieces sent by reference
  std::string expected;
  std::vector<DeflatedPiece> keptPieces;
  keptPieces.reserve(GetParam().runs.size());
  {
    GzipAssembler gz(head, GetParam().compressShortRuns ? &shortRuns : nullptr);
    unsigned seed = 0;
    for (const GzRun& run : GetParam().runs) {
      const std::string in = text(run.size, ++seed);
      expected += in;
      if (run.fresh) {
        gz.AddFresh(perScrape, in);
        continue;
      }
      DeflatedPiece& piece = keptPieces.emplace_back();
      kept.AppendPiece(in, piece.bytes);
      DescribePiece(in, piece);
      gz.AddShared(piece);
      sent.push_back(head);
      head.clear();
      sent.push_back(piece.bytes);
    }
    gz.Finish();
  }
  sent.push_back(head);
  std::string wire;
  for (const std::string& s : sent) wire += s;
  std::string inflated;
  ASSERT_TRUE(Gunzip(wire, inflated));
  EXPECT_EQ(inflated, expected);
}

const AssemblyCase kAssemblyCases[] = {
    {"Empty", {}},
    {"OneSmallFreshRun", {{true, 300}}},
    {"FreshBetweenKept", {{true, 2300}, {false, 40000}, {true, 250}, {false, 10}, {true, 120}}},
    {"LastStoredSize",
     {{true, GzipAssembler::kStoreBelow - 1}, {false, 5000}, {true, GzipAssembler::kStoreBelow}}},
    {"LargeFreshRunCompressed", {{false, 100}, {true, 200000}, {false, 100}}},
    {"EmptyRunsAddNothing", {{true, 0}, {false, 0}, {true, 0}, {false, 700}}},
    {"ShortRunsCompressed", {{true, 2300}, {false, 40000}, {true, 250}, {false, 10}}, true},
    {"ShortAndLongRunsCompressed",
     {{true, 10}, {false, 100}, {true, GzipAssembler::kStoreBelow + 1}, {true, 1}},
     true},
};
INSTANTIATE_TEST_SUITE_P(Table, GzipAssemblyTest, testing::ValuesIn(kAssemblyCases),
                         [](const auto& p) { return p.param.testName; });

struct PiecesCase {
  const char* testName;
  std::vector<std::size_t> sizes;
};

class DeflatePiecesTest : public testing::TestWithParam<PiecesCase> {};

// Several inputs compressed as one piece inflate to the inputs one after another, and the
// piece's description covers all of them, whatever their sizes (empty ones, and ones large
// enough to end their own block).
TEST_P(DeflatePiecesTest, InflatesToTheInputsInOrder) {
  std::vector<std::string> texts;
  std::vector<std::string_view> ins;
  std::string expected;
  unsigned seed = 0;
  for (std::size_t n : GetParam().sizes) {
    // Half repeated text, so that later inputs have something to refer back to.
    std::string t = text(n / 2, ++seed);
    t += t.substr(0, n - t.size());
    expected += t;
    texts.push_back(std::move(t));
  }
  for (const std::string& t : texts) ins.emplace_back(t);
  Deflater deflater(Deflater::kKeptLevel);
  DeflatedPiece piece;
  deflater.AppendPiece(ins, piece.bytes);
  DescribePiece(ins, piece);
  EXPECT_EQ(piece.length, expected.size());
  EXPECT_EQ(piece.crc, Crc32(expected));
  std::string wire;
  {
    GzipAssembler gz(wire);
    gz.AddShared(piece);
    wire += piece.bytes;
    gz.Finish();
  }
  std::string inflated;
  ASSERT_TRUE(Gunzip(wire, inflated));
  EXPECT_EQ(inflated, expected);
}

const PiecesCase kPiecesCases[] = {
    {"None", {}},
    {"OneInput", {500}},
    {"EmptyBetween", {300, 0, 0, 400}},
    {"EmptyLast", {300, 400, 0}},
    {"LargeInputsEndTheirBlocks", {70000, 20000, 16384, 10, 90000}},
};
INSTANTIATE_TEST_SUITE_P(Table, DeflatePiecesTest, testing::ValuesIn(kPiecesCases),
                         [](const auto& p) { return p.param.testName; });

// Stored blocks hold at most 65,535 bytes: a longer input is split, each block byte-aligned.
TEST(GzipTest, StoredPieceSplitsAtTheBlockLimit) {
  for (std::size_t n :
       {std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{140000}}) {
    const std::string in = text(n, static_cast<unsigned>(n));
    std::string wire;
    GzipAssembler gz(wire);
    std::string piece;
    AppendStoredPiece(in, piece);
    const std::size_t blocks = (n + 65534) / 65535;
    EXPECT_EQ(piece.size(), n + 5 * blocks) << n;
    // Accounted as a shared piece, so the stored form is what is sent whatever the size.
    DeflatedPiece described;
    DescribePiece(in, described);
    gz.AddShared(described);
    wire += piece;
    gz.Finish();
    std::string inflated;
    ASSERT_TRUE(Gunzip(wire, inflated)) << n;
    EXPECT_EQ(inflated, in) << n;
  }
}

}  // namespace
}  // namespace skyvane::metrics
