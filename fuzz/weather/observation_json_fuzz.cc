// Feeds arbitrary bytes to the observation answer's decoders and to the debug log's JSON
// re-indenter: none may crash, hang or read out of bounds, whatever the service sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "weather/debug_log.h"
#include "weather/observation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  skyvane::weather::CurrentObservation current;
  (void)skyvane::weather::DecodeObservationJson(body, current);
  (void)skyvane::weather::IndentJson(body);
  skyvane::weather::CurrentObservation fromXml;
  (void)skyvane::weather::DecodeObservationXml(body, fromXml);
  return 0;
}
