// Feeds arbitrary bytes to the XML configuration decoder; it must never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  skyvane::ConfigDraft draft;
  (void)skyvane::DecodeXml(text, draft);
  return 0;
}
