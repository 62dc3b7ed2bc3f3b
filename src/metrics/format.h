#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skyvane::metrics {

// The exposition formats offered: the text format 0.0.4 and three protocol-buffer encodings.
enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompactText };
inline constexpr int kFormatCount = 4;

struct NegotiatedFormat {
  Format format = Format::Text;
  std::string contentType;  // with "; escaping=<scheme>"
};

// Chooses the format from an Accept header value (empty when the header is absent).
NegotiatedFormat NegotiateFormat(std::string_view accept);

// True when the answer is to be gzip-compressed, from every Accept-Encoding header value in
// the order received (none when the header is absent).
bool NegotiateGzip(const std::vector<std::string_view>& acceptEncoding);

}  // namespace skyvane::metrics
