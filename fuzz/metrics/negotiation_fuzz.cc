// Accept and Accept-Encoding come straight from the peer: negotiation must never misbehave,
// and must always answer one of the offered formats.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "metrics/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first zero byte ends Accept; what follows is split at newlines into Accept-Encoding
  // values. The bytes of a, zero, gzip, newline, br give Accept a and the encodings gzip and br.
  // With no zero byte all input is Accept and the encodings stay empty.
  const std::size_t split = in.find('\0');
  const std::string_view accept = in.substr(0, split);
  std::vector<std::string_view> encodings;
  if (split != std::string_view::npos) {
    std::string_view rest = in.substr(split + 1);
    while (true) {
      const std::size_t nl = rest.find('\n');
      encodings.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  const auto format = skyvane::metrics::NegotiateFormat(accept);
  const std::string_view type = format.contentType;
  // 11 and 32 are the lengths of the two prefixes, semicolon included.
  if (type.substr(0, 11) != "text/plain;" &&
      type.substr(0, 32) != "application/vnd.google.protobuf;")
    std::abort();
  if (type.find("; escaping=") == std::string_view::npos) std::abort();
  (void)skyvane::metrics::NegotiateGzip(encodings);
  return 0;
}
