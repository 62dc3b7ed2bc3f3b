#pragma once
// A gzip answer assembled from independently compressed pieces: each piece is a raw DEFLATE
// stream ended by a sync flush (byte-aligned, not final), so pieces compressed at different
// times concatenate into one valid DEFLATE stream inside a single gzip member. Cached families
// keep their compressed piece; only the per-scrape families are compressed at each scrape.

#include <cstdint>
#include <memory>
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

// A DEFLATE compressor whose state is reused between pieces. Not thread-safe.
class Deflater {
 public:
  // Level 6 for what is compressed once and kept; level 1 for what is compressed at every
  // scrape, where matching is most of the cost (measured on the per-scrape text: 26 to 38 % less
  // CPU time than level 6, for 6 to 8 % more bytes).
  static constexpr int kKeptLevel = 6;
  static constexpr int kPerScrapeLevel = 1;
  explicit Deflater(int level = kKeptLevel);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `in` as an independent sync-flushed piece appended to `out`.
  void AppendPiece(std::string_view in, std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes the gzip header, freshly compressed pieces and the trailer into `out`; pieces kept
// elsewhere are only accounted for here and sent by the caller, in order, between them.
class GzipAssembler {
 public:
  explicit GzipAssembler(std::string& out);
  // Compresses `in` with `deflater` and appends it.
  void AddFresh(Deflater& deflater, std::string_view in);
  // Counts a piece whose bytes the caller places right after what `out` holds now.
  void AddShared(const DeflatedPiece& piece);
  void Finish();

 private:
  std::string& out_;
  std::uint32_t crc_;
  std::uint64_t length_ = 0;
};

std::uint32_t Crc32(std::string_view data);

}  // namespace skyvane::metrics
