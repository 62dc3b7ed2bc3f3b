// Feeds arbitrary bytes through the whole decoding chain (JSON, YAML, XML, TOML on one record),
// the defaults and the validation, as a configuration load does without the file and TLS steps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/formats.h"
#include "memory_bound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const skyvane::fuzz::MemoryBound bound(size);
  skyvane::ConfigDraft draft;
  if (skyvane::DecodeAny(text, draft)) {
    skyvane::FillDefaults(draft);
    draft.TlsConfig.reset();  // the TLS stage reads files; it has its own tests
    (void)skyvane::ValidateDraft(draft);
  }
  return 0;
}
