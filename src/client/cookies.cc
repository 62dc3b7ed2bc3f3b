/*
 * Works out from the store's lines which cookies go with one request and joins them into one
 * header value. CookieHeaderFor parses each line, drops it on expiry, secure flag, domain or path,
 * then sorts what is left. Parsed cookies hold views into the lines, not copies, so the lines must
 * stay unchanged until the header is built.
 */
#include "client/cookies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "common/text.h"

namespace skyvane::client {

namespace {

// The store sends at most this many cookies in one request.
constexpr std::size_t kMaxCookiesSent = 150;

struct Cookie {
  std::string_view domain;  // without the leading dot of a tail-matching domain
  bool tailmatch = false;
  std::string_view path;
  bool secure = false;
  std::int64_t expires = 0;  // 0: a session cookie
  std::string_view name, value;
  std::size_t created = 0;  // the line's place in the store
};

// Cuts the line at its first six tabs; the seventh field takes the rest, further tabs included.
// False when a tab is missing or the expiry gives no number that fits, and then `c` may be partly
// filled.
bool ParseLine(std::string_view line, Cookie& c) {
  constexpr std::string_view kHttpOnly = "#HttpOnly_";
  if (line.starts_with(kHttpOnly)) line.remove_prefix(kHttpOnly.size());
  std::array<std::string_view, 7> f;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const std::size_t tab = i + 1 < f.size() ? line.find('\t') : std::string_view::npos;
    if (i + 1 < f.size() && tab == std::string_view::npos) return false;
    f[i] = line.substr(0, tab);
    if (tab != std::string_view::npos) line.remove_prefix(tab + 1);
  }
  c.tailmatch = f[1] == "TRUE";
  c.domain = f[0];
  if (c.tailmatch && c.domain.starts_with('.')) c.domain.remove_prefix(1);
  c.path = f[2];
  c.secure = f[3] == "TRUE";
  const auto [p, ec] = std::from_chars(f[4].data(), f[4].data() + f[4].size(), c.expires);
  if (ec != std::errc()) return false;
  c.name = f[5];
  c.value = f[6];
  return true;
}

bool IsIpAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The host ends with the domain, at a label boundary.
bool TailMatch(std::string_view domain, std::string_view host) {
  if (host.size() < domain.size()) return false;
  if (!EqualsIgnoreCase(domain, host.substr(host.size() - domain.size()))) return false;
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

// A cookie path as the store compares it: unquoted, "/" when not absolute, no trailing "/".
std::string_view SanitizedPath(std::string_view p) {
  if (p.starts_with('"')) p.remove_prefix(1);
  if (p.ends_with('"')) p.remove_suffix(1);
  if (!p.starts_with('/')) return "/";
  if (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  return p;
}

bool PathMatch(std::string_view cookiePath, std::string_view requestPath) {
  cookiePath = SanitizedPath(cookiePath);
  // SanitizedPath never returns an empty view, so size 1 means "/", which covers every request
  // path.
  if (cookiePath.size() == 1) return true;
  std::string_view uri = requestPath.substr(0, requestPath.find('?'));
  if (uri.empty() || uri.front() != '/') uri = "/";
  if (uri.size() < cookiePath.size() || !uri.starts_with(cookiePath)) return false;
  // With cookie path /api, both /api and /api/x match but /apix does not.
  return uri.size() == cookiePath.size() || uri[cookiePath.size()] == '/';
}

}  // namespace

std::string CookieHeaderFor(const std::vector<std::string>& cookies, std::string_view host,
                            std::string_view path, bool secureContext, std::int64_t nowUnix) {
  const bool ip = IsIpAddress(std::string(host));
  std::vector<Cookie> matched;
  // The cap counts matches in store order, before the sort; skipped lines do not use it up.
  for (std::size_t i = 0; i < cookies.size() && matched.size() < kMaxCookiesSent; ++i) {
    Cookie c;
    if (!ParseLine(cookies[i], c)) continue;
    c.created = i;
    // A cookie expiring exactly at nowUnix is still sent.
    if (c.expires != 0 && c.expires < nowUnix) continue;
    if (c.secure && !secureContext) continue;
    // An IP address has no parent domains: without the ip test, a tail-matching 0.0.1 would match
    // host 10.0.0.1.
    const bool domainOk =
        (c.tailmatch && !ip) ? TailMatch(c.domain, host) : EqualsIgnoreCase(host, c.domain);
    if (!domainOk || !PathMatch(c.path, path)) continue;
    matched.push_back(c);
  }
  // Longer paths first, then longer domains, then longer names, then the newest.
  std::sort(matched.begin(), matched.end(), [](const Cookie& a, const Cookie& b) {
    if (a.path.size() != b.path.size()) return a.path.size() > b.path.size();
    if (a.domain.size() != b.domain.size()) return a.domain.size() > b.domain.size();
    if (a.name.size() != b.name.size()) return a.name.size() > b.name.size();
    // Line indexes are unique, so no two cookies tie and the unstable std::sort still gives one
    // fixed order.
    return a.created > b.created;
  });
  std::string out;
  for (const Cookie& c : matched) {
    if (!out.empty()) out += "; ";
    out.append(c.name).append("=").append(c.value);
  }
  return out;
}

}  // namespace skyvane::client
