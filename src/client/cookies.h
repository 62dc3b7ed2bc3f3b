#pragma once
// The Cookie header that the cookie store's contents give for one request, by the store's own
// rules (RFC 6265 domain and path matching, as libcurl applies them), so that reports can show
// what was sent without reading the transport's trace.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skyvane::client {

// `cookies`: the store in Netscape cookie-file lines (domain, tailmatch, path, secure,
// expires, name, value; "#HttpOnly_" before the domain of an HttpOnly cookie), in the order the
// store keeps them (that of creation, for cookies of one host). `secureContext`: https, or a
// loopback host. Cookies that expired before `nowUnix` are not sent. Returns "name=value"
// pairs joined by "; ", the longest path first, or empty when none matches.
std::string CookieHeaderFor(const std::vector<std::string>& cookies, std::string_view host,
                            std::string_view path, bool secureContext, std::int64_t nowUnix);

}  // namespace skyvane::client
