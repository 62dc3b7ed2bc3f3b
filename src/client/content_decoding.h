#pragma once
// Our own answer decompression: the transport's is off so that the exact rules hold.

#include <cstddef>
#include <string>

#include "client/exchange.h"
#include "common/result.h"

namespace skyvane::client {

// The most answer body we keep, before and after decompression.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

inline const Error ErrBodyTooLarge{"response body too large"};

// Applies the answer's Content-Encoding to `body`: none or blank leaves it, "gzip" is gunzipped,
// "deflate" is inflated as a raw DEFLATE stream, anything else fails. After a decompression
// Content-Encoding and Content-Length are dropped from `headers`. A stream that ends early keeps
// what it decoded; corrupt data or more than `limit` decoded bytes fail.
Result<void> DecodeContent(HeaderTable& headers, std::string& body,
                           std::size_t limit = kMaxBodyBytes);

}  // namespace skyvane::client
