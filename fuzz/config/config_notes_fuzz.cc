// Feeds arbitrary bytes to every configuration decoder twice, with and without the check's
// notes: the notes must never change what a decoder decodes or returns, nor crash it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/formats.h"

namespace {

std::string describe(const skyvane::ConfigDraft& d, const skyvane::Result<void>& r) {
  std::string out = skyvane::DumpConfig(skyvane::FromDraft(d));
  out += d.APIKey;  // the dump masks it
  out += d.Stations ? std::to_string(d.Stations->size()) : "-";
  out += r ? "ok" : r.error().message;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (skyvane::ConfigFormat format : skyvane::kConfigFormats) {
    // As a load does: a text beyond the bounds never reaches the decoder.
    if (!skyvane::CheckLimits(format, text)) continue;
    skyvane::ConfigDraft plain;
    skyvane::ConfigDraft noted;
    skyvane::ConfigNotes notes;
    const auto a = skyvane::DecodeAs(format, text, plain, nullptr);
    const auto b = skyvane::DecodeAs(format, text, noted, &notes);
    if (describe(plain, a) != describe(noted, b)) std::abort();
    if (notes.Failure() && notes.Failure()->pos.line < 0) std::abort();
  }
  return 0;
}
