#include "metrics/gzip.h"

#include <zlib.h>

#include <cassert>
#include <new>

namespace skyvane::metrics {
namespace {
constexpr std::size_t kOwnBlockFrom = 16384;
}  // namespace

struct Deflater::Impl {
  z_stream zs{};
  int level = Deflater::kKeptLevel;
  bool ok = false;
};

Deflater::Deflater(int level) : impl_(std::make_unique<Impl>()) { impl_->level = level; }

Deflater::~Deflater() {
  if (impl_->ok) deflateEnd(&impl_->zs);
}

void Deflater::AppendPiece(std::string_view in, std::string& out) {
  AppendPiece(std::span<const std::string_view>(&in, 1), out);
}

void Deflater::AppendPiece(std::span<const std::string_view> ins, std::string& out) {
  std::size_t total = 0;
  for (std::string_view in : ins) total += in.size();
  if (total == 0) return;
  z_stream& zs = impl_->zs;
  if (!impl_->ok) {
    // zlib's state (about 256 KiB) is made on first use: every pooled render scratch holds a
    // compressor for large per-scrape runs, which the shipped families never produce.
    // Raw DEFLATE (negative window bits): the gzip framing is written by GzipAssembler.
    impl_->ok = deflateInit2(&zs, impl_->level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!impl_->ok) throw std::bad_alloc();
  }
  deflateReset(&zs);
  const std::size_t start = out.size();
  std::size_t used = start;
  // Room for the whole piece at once in the common case; grown below if ever short.
  out.resize(start + deflateBound(&zs, static_cast<uLong>(total)) + 16 * ins.size());
  for (std::size_t i = 0; i < ins.size(); ++i) {
    std::string_view in = ins[i];
    const bool last = i + 1 == ins.size();
    if (in.empty() && !last) continue;
    while (true) {
      // zlib counts in uInt: feed very large inputs in slices.
      if (zs.avail_in == 0 && !in.empty()) {
        const std::size_t slice = in.size() > (1u << 30) ? (1u << 30) : in.size();
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = static_cast<uInt>(slice);
        in.remove_prefix(slice);
      }
      // A large input ends its block, so that the next one gets Huffman codes of its own
      // statistics (the families' values differ) while still referring back to this one.
      const int flush = !in.empty()                      ? Z_NO_FLUSH
                        : last                           ? Z_SYNC_FLUSH
                        : ins[i].size() >= kOwnBlockFrom ? Z_BLOCK
                                                         : Z_NO_FLUSH;
      if (used == out.size()) out.resize(out.size() + out.size() / 2 + 64);
      const std::size_t room = out.size() - used;
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(room > (1u << 30) ? (1u << 30) : room);
      const uInt before = zs.avail_out;
      const int rc = deflate(&zs, flush);
      assert(rc == Z_OK || rc == Z_BUF_ERROR);
      (void)rc;
      used += before - zs.avail_out;
      if (zs.avail_in != 0 || !in.empty()) continue;
      // An input is taken once all of it is in; the last once the flush has been fully written
      // (room left over after a sync flush).
      if (flush == Z_NO_FLUSH || zs.avail_out != 0) break;
    }
  }
  out.resize(used);
}

GzipAssembler::GzipAssembler(std::string& out, Deflater* shortRuns)
    : out_(out), shortRuns_(shortRuns), crc_(static_cast<std::uint32_t>(crc32(0, nullptr, 0))) {
  // Magic, DEFLATE, no flags, no modification time, no extra flags, operating system unknown.
  static constexpr char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  out_.append(kHeader, sizeof kHeader);
}

void AppendStoredPiece(std::string_view in, std::string& out) {
  // Every piece starts and ends on a byte boundary, so a stored block's three header bits
  // (not final, type 00) and their padding make one zero byte; LEN and NLEN follow.
  constexpr std::size_t kMaxBlock = 65535;
  while (!in.empty()) {
    const std::size_t n = in.size() < kMaxBlock ? in.size() : kMaxBlock;
    const auto len = static_cast<std::uint16_t>(n);
    const auto nlen = static_cast<std::uint16_t>(~len);
    const char header[5] = {'\0', static_cast<char>(len & 0xFF), static_cast<char>(len >> 8),
                            static_cast<char>(nlen & 0xFF), static_cast<char>(nlen >> 8)};
    out.append(header, sizeof header);
    out.append(in.data(), n);
    in.remove_prefix(n);
  }
}

void GzipAssembler::AddFresh(Deflater& deflater, std::string_view in) {
  if (in.empty()) return;
  if (in.size() >= kStoreBelow) {
    deflater.AppendPiece(in, out_);
  } else if (shortRuns_ != nullptr) {
    shortRuns_->AppendPiece(in, out_);
  } else {
    AppendStoredPiece(in, out_);
  }
  // The running CRC simply continues over fresh input; only shared pieces need combining.
  crc_ = ContinueCrc32(crc_, in);
  length_ += in.size();
}

void GzipAssembler::AddShared(const DeflatedPiece& piece) {
  if (piece.length == 0) return;
  crc_ = static_cast<std::uint32_t>(
      crc32_combine_op(crc_, piece.crc, static_cast<uLong>(piece.combineOp)));
  length_ += piece.length;
}

void GzipAssembler::Finish() {
  // An empty final block with fixed codes ends the DEFLATE stream.
  out_ += '\x03';
  out_ += '\x00';
  const auto put32 = [this](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put32(crc_);
  put32(static_cast<std::uint32_t>(length_ & 0xFFFFFFFFu));
}

void DescribePiece(std::string_view in, DeflatedPiece& piece) {
  DescribePiece(std::span<const std::string_view>(&in, 1), piece);
}

void DescribePiece(std::span<const std::string_view> ins, DeflatedPiece& piece) {
  piece.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  piece.length = 0;
  for (std::string_view in : ins) {
    piece.crc = ContinueCrc32(piece.crc, in);
    piece.length += in.size();
  }
  piece.combineOp = crc32_combine_gen(static_cast<z_off_t>(piece.length));
}

std::uint32_t Crc32(std::string_view data) {
  return ContinueCrc32(static_cast<std::uint32_t>(crc32(0, nullptr, 0)), data);
}

std::uint32_t ContinueCrc32(std::uint32_t crcSoFar, std::string_view data) {
  uLong crc = crcSoFar;
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  std::size_t n = data.size();
  while (n > 0) {
    const std::size_t slice = n > (1u << 30) ? (1u << 30) : n;
    crc = crc32(crc, p, static_cast<uInt>(slice));
    p += slice;
    n -= slice;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace skyvane::metrics
