// Feeds arbitrary bytes to the exporter web configuration decoder (no file is read).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/web_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  skyvane::WebConfig config;
  (void)skyvane::DecodeWebConfig(text, "/etc/skyvane", config);
  return 0;
}
