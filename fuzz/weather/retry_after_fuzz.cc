// Feeds arbitrary Retry-After values (one per line, so a repeated header too) to the rate-limit
// parser and the per-station waits: no crash, and never a wait past the bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "weather/rate_limit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  std::size_t start = 0;
  while (start <= text.size() && values.size() < 64) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    values.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  using skyvane::weather::kMaxRateLimitWait;
  const auto now = std::chrono::system_clock::now();
  const auto wait = skyvane::weather::RetryAfterWait(values, now);
  if (wait && (*wait <= std::chrono::seconds(0) || *wait > kMaxRateLimitWait)) std::abort();
  skyvane::weather::RateLimits limits(1);
  const auto t0 = skyvane::weather::RateLimits::Clock::now();
  const int status = size > 0 && (data[0] & 1) ? 503 : 429;
  for (const auto& [id, until] : limits.Apply({{"A", status, wait}, {"B", 429, std::nullopt}},
                                              std::chrono::seconds(size % 7200 + 1), t0)) {
    if (until - t0 > kMaxRateLimitWait || until < t0) std::abort();
  }
  return 0;
}
