#include "weather/form.h"

#include "common/text.h"

namespace skyvane::weather {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

constexpr std::size_t kMinScrubbedKey = 6;

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The end of a URL's authority: a path, query or fragment, white space or a quote ends it.
bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
         c == '"' || c == '\'';
}

// The authority that starts at `start`: where it ends, and its last '@' (npos when it has no
// user information).
struct Authority {
  std::size_t end;
  std::size_t at;
};
Authority ScanAuthority(std::string_view text, std::size_t start) {
  Authority a{start, std::string_view::npos};
  for (; a.end < text.size() && !EndsAuthority(text[a.end]); ++a.end) {
    if (text[a.end] == '@') a.at = a.end;
  }
  return a;
}

// The user information of every "scheme://userinfo@host" becomes the mask.
std::string MaskUserInfo(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    const std::size_t start = sep + 3;
    const auto [end, at] = ScanAuthority(text, start);
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      out += kMask;
      out.append(text.substr(at, end - at));
    } else {
      out.append(text.substr(start, end - start));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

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

std::string MaskProxyCredentials(std::string_view text, std::string_view proxyUrl) {
  std::string out = MaskUserInfo(text);
  // The proxy's own user information, also where it stands without a scheme.
  const std::size_t sep = proxyUrl.find("://");
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const std::size_t at = ScanAuthority(proxyUrl, start).at;
  if (at == std::string_view::npos) return out;
  const std::string_view userInfo = proxyUrl.substr(start, at - start);
  if (!userInfo.empty()) ReplaceAll(out, std::string(userInfo) + "@", std::string(kMask) + "@");
  const std::size_t colon = userInfo.find(':');
  const std::string_view user = userInfo.substr(0, colon);
  const std::string_view password =
      colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1);
  for (const std::string_view secret : {password, user}) {
    for (const std::string& form : {std::string(secret), PercentDecode(secret)}) {
      if (form.size() >= kMinScrubbedKey) ReplaceAll(out, form, kMask);
    }
  }
  return out;
}

}  // namespace skyvane::weather
