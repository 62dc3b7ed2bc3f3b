#pragma once
// Helpers shared by the metrics tests: undo the encodings the registry writes.

#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "metrics.pb.h"

namespace skyvane::metrics::testing_util {

// Inflates one gzip member; fails the parse (returns false) on trailing data or a bad stream.
inline bool Gunzip(std::string_view in, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  int rc = Z_OK;
  char buf[16384];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  const bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return ok;
}

// Splits a delimited stream into its MetricFamily messages.
inline bool ParseDelimited(std::string_view in,
                           std::vector<io::prometheus::client::MetricFamily>& out) {
  google::protobuf::io::CodedInputStream stream(reinterpret_cast<const std::uint8_t*>(in.data()),
                                                static_cast<int>(in.size()));
  while (stream.CurrentPosition() < static_cast<int>(in.size())) {
    std::uint32_t size = 0;
    if (!stream.ReadVarint32(&size)) return false;
    const auto limit = stream.PushLimit(static_cast<int>(size));
    io::prometheus::client::MetricFamily family;
    if (!family.ParseFromCodedStream(&stream) || !stream.ConsumedEntireMessage()) return false;
    stream.PopLimit(limit);
    out.push_back(std::move(family));
  }
  return true;
}

}  // namespace skyvane::metrics::testing_util
