#include "client/proxy_credentials.h"

#include <string>

#include "common/text.h"

namespace skyvane::client {

namespace {

// Shorter secrets would turn ordinary words into asterisks; the same bound as for the API key.
constexpr std::size_t kMinMaskedSecret = 6;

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
      if (form.size() >= kMinMaskedSecret) ReplaceAll(out, form, kMask);
    }
  }
  return out;
}

}  // namespace skyvane::client
