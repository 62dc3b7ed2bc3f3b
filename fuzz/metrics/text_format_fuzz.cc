// Sample values must read back exactly, and label values must come out as valid UTF-8.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "metrics/text_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= sizeof(double)) {
    double v = 0;
    std::memcpy(&v, data, sizeof v);
    std::string text;
    skyvane::metrics::AppendFloat(text, v);
    // A NaN's sign and payload are lost in text, so only the spelling is checked.
    if (std::isnan(v)) {
      if (text != "NaN") std::abort();
    } else {
      const double back = std::strtod(text.c_str(), nullptr);
      // Comparing bytes tells -0 from 0, which == would not.
      if (std::memcmp(&back, &v, sizeof v) != 0) std::abort();
    }
  }
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string valid = skyvane::ToValidUtf8(in);
  // Text that is already valid must pass through unchanged.
  if (skyvane::ToValidUtf8(valid) != valid) std::abort();
  return 0;
}
