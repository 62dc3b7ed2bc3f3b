#include "weather/form.h"

#include "common/text.h"

namespace skyvane::weather {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

constexpr std::size_t kMinScrubbedKey = 6;

}  // namespace

std::string FormEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string BuildQuery(std::string_view apiKey, std::string_view stationId) {
  // Written in byte order of the names: apiKey < format < numericPrecision < stationId < units.
  std::string q = "apiKey=";
  q += FormEncode(apiKey);
  q += "&format=json&numericPrecision=decimal&stationId=";
  q += FormEncode(stationId);
  q += "&units=m";
  return q;
}

std::string BuildStationUrl(std::string_view baseUrl, std::string_view apiKey,
                            std::string_view stationId) {
  std::string url(baseUrl);
  url += '?';
  url += BuildQuery(apiKey, stationId);
  return url;
}

std::string MaskApiKey(std::string_view text) {
  static constexpr std::string_view kParam = "apiKey=";
  std::string out;
  out.reserve(text.size() + kMask.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(kParam, pos);
    // Only a parameter name: at the start of a query or after "&" (or the start of the text).
    while (hit != std::string_view::npos && hit > 0 && text[hit - 1] != '?' &&
           text[hit - 1] != '&') {
      hit = text.find(kParam, hit + 1);
    }
    if (hit == std::string_view::npos) break;
    const std::size_t valueStart = hit + kParam.size();
    std::size_t valueEnd = valueStart;
    while (valueEnd < text.size()) {
      const char c = text[valueEnd];
      if (c == '&' || c == '#' || c == '"' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
        break;
      ++valueEnd;
    }
    out.append(text.substr(pos, valueStart - pos));
    out += kMask;
    pos = valueEnd;
  }
  out.append(text.substr(pos));
  return out;
}

std::string Scrub(std::string_view text, std::string_view apiKey) {
  std::string out = MaskApiKey(text);
  // A very short key would turn ordinary words into asterisks; such keys are masked in URLs only.
  if (apiKey.size() >= kMinScrubbedKey) {
    ReplaceAll(out, apiKey, kMask);
    const std::string encoded = FormEncode(apiKey);
    if (encoded != apiKey) ReplaceAll(out, encoded, kMask);
  }
  return out;
}

}  // namespace skyvane::weather
