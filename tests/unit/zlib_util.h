#pragma once
// Compresses test inputs the way other programs do: `gzip -6` of a whole body, or a peer's
// answer in each of zlib's three framings.

#include <zlib.h>

#include <string>
#include <string_view>

namespace skyvane::testing_util {

// `in` deflated in one stream at `level`: windowBits 15 + 16 is gzip, -15 raw deflate, 15 the
// zlib wrapper. Empty when zlib refuses.
inline std::string Deflated(std::string_view in, int level, int windowBits, int memLevel = 8) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&zs, Z_FINISH) == Z_STREAM_END;
  out.resize(done ? zs.total_out : 0);
  deflateEnd(&zs);
  return out;
}

}  // namespace skyvane::testing_util
