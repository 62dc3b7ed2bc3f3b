// Feeds arbitrary bytes to the JSON configuration decoder; it must never crash or
// hang, nor hold more memory than its input's bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/formats.h"
#include "config/limits.h"
#include "memory_bound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const skyvane::fuzz::MemoryBound bound(size);
  skyvane::ConfigDraft draft;
  // As a load does: the bounds first, then the decoder.
  if (skyvane::CheckJsonLimits(text)) (void)skyvane::DecodeJson(text, draft);
  return 0;
}
