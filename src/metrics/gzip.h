#pragma once
// A gzip answer assembled from independently compressed pieces: each piece is a raw DEFLATE
// stream ended by a sync flush (byte-aligned, not final), so pieces compressed at different
// times concatenate into one valid DEFLATE stream inside a single gzip member. Each run of
// cached families keeps one compressed piece; runs of per-scrape families are added at each
// scrape.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace skyvane::metrics {

// A compressed piece with what the gzip trailer needs to know about its input.
struct DeflatedPiece {
  std::string bytes;
  std::uint32_t crc = 0;        // CRC-32 of the uncompressed input
  std::uint64_t length = 0;     // uncompressed length
  std::uint64_t combineOp = 0;  // precomputed CRC-combine operator for `length`
};

// Fills crc, length and combineOp of a piece from its uncompressed input.
void DescribePiece(std::string_view in, DeflatedPiece& piece);
// The same for a piece whose input is `ins` one after another.
void DescribePiece(std::span<const std::string_view> ins, DeflatedPiece& piece);

// A DEFLATE compressor whose state is made on first use and reused between pieces. Not
// thread-safe.
class Deflater {
 public:
  // Level 6 for what is compressed once per refresh and kept; level 1 for large runs compressed
  // at every scrape, where matching is most of the cost.
  static constexpr int kKeptLevel = 6;
  static constexpr int kPerScrapeLevel = 1;
  explicit Deflater(int level = kKeptLevel);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `in` as an independent sync-flushed piece appended to `out`.
  void AppendPiece(std::string_view in, std::string& out);
  // Compresses `ins`, one after another, as one such piece: later inputs refer back to earlier
  // ones, where separate pieces would each start from nothing.
  void AppendPiece(std::span<const std::string_view> ins, std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Appends `in` as stored DEFLATE blocks (not final), a piece like AppendPiece's output.
void AppendStoredPiece(std::string_view in, std::string& out);

// Writes the gzip header, the per-scrape pieces and the trailer into `out`; pieces kept
// elsewhere are only accounted for here and sent by the caller, in order, between them.
class GzipAssembler {
 public:
  // `shortRuns` compresses runs shorter than kStoreBelow; without it they are stored. Every
  // compressed run builds its own Huffman trees at any level: where the answer's cached pieces
  // are large, that CPU time costs a scrape more than the few stored bytes cost on the wire
  // (figures in docs/performance.md).
  explicit GzipAssembler(std::string& out, Deflater* shortRuns = nullptr);
  // Appends `in`: compressed with `deflater` from kStoreBelow on, below it as `shortRuns` says.
  static constexpr std::size_t kStoreBelow = 8192;
  void AddFresh(Deflater& deflater, std::string_view in);
  // Counts a piece whose bytes the caller places right after what `out` holds now.
  void AddShared(const DeflatedPiece& piece);
  void Finish();

 private:
  std::string& out_;
  Deflater* const shortRuns_;
  std::uint32_t crc_;
  std::uint64_t length_ = 0;
};

std::uint32_t Crc32(std::string_view data);
// The CRC-32 of what `crcSoFar` covered followed by `data`.
std::uint32_t ContinueCrc32(std::uint32_t crcSoFar, std::string_view data);

}  // namespace skyvane::metrics
