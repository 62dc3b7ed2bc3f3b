/*
 * Undoes an answer's Content-Encoding in memory with zlib. DecodeContent picks the window setting
 * and error label from the header, passes the whole body to Inflate and moves the result in only
 * on success, so a failed call leaves body and headers as they were. Inflate decodes through a
 * fixed chunk into a growing string, bounded by the limit.
 */
#include "client/content_decoding.h"

#include <zlib.h>

#include <fmt/format.h>

#include "common/text.h"

namespace skyvane::client {

namespace {

// windowBits: 15 + 16 for a gzip wrapper, -15 for raw DEFLATE.
Result<std::string> Inflate(const std::string& in, int windowBits, std::size_t limit,
                            std::string_view what) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return Error{fmt::format("{}: cannot start", what)};
  std::string out;
  // Starts from four times the input, capped by the limit: 1000 bytes in reserve 4064.
  out.reserve(std::min(limit, in.size() * 4 + 64));
  char chunk[64 * 1024];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  Result<std::string> result = Error{};
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = sizeof chunk - zs.avail_out;
    // Checked before the append, so out never passes the limit; exactly `limit` bytes are
    // accepted. The count runs across all gzip members.
    if (out.size() + produced > limit) {
      result = ErrBodyTooLarge;
      break;
    }
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) {
      // gzip allows several members in a row; continue with the next one if bytes are left.
      if (windowBits > 15 && zs.avail_in > 0) {
        if (inflateReset(&zs) != Z_OK) {
          result = Error{fmt::format("{}: cannot read the next member", what)};
          break;
        }
        continue;
      }
      result = std::move(out);
      break;
    }
    // Each round offers an empty chunk, so Z_BUF_ERROR here means that no input is left.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && produced == 0)) {
      // Input ended before the stream did: keep what arrived, like a body that ends early.
      result = std::move(out);
      break;
    }
    if (rc != Z_OK) {
      result = Error{fmt::format("{}: {}", what, zs.msg != nullptr ? zs.msg : "invalid data")};
      break;
    }
  }
  inflateEnd(&zs);
  return result;
}

}  // namespace

Result<void> DecodeContent(HeaderTable& headers, std::string& body, std::size_t limit) {
  const std::string_view encoding = FirstValue(headers, "Content-Encoding");
  if (TrimUnicodeSpace(encoding).empty()) return Ok();
  int windowBits = 0;
  std::string_view what;
  if (encoding == "gzip") {
    windowBits = 15 + 16;
    what = "gzip";
  } else if (encoding == "deflate") {
    windowBits = -15;
    what = "flate";
  } else {
    return Error{fmt::format("unsupported Content-Encoding \"{}\"", encoding)};
  }
  if (!body.empty()) {
    auto decoded = Inflate(body, windowBits, limit, what);
    if (!decoded) return std::move(decoded).error();
    body = std::move(*decoded);
  }
  // Reached for an empty body too. Content-Length counted the encoded bytes.
  headers.erase("Content-Encoding");
  headers.erase("Content-Length");
  return Ok();
}

}  // namespace skyvane::client
