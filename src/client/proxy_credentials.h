#pragma once
// Keeping a proxy's credentials out of the client's failure texts.

#include <string>
#include <string_view>

namespace skyvane::client {

// Keeps the credentials of a proxy URL ("http://user:pass@host:port", from HTTPS_PROXY) out of
// `text`: the user information of every URL in it ("scheme://...@") becomes the mask, and so
// does every other occurrence of the proxy's user information followed by "@", and of its user
// name or password (as written or percent-decoded) when at least as long as a scrubbed key.
std::string MaskProxyCredentials(std::string_view text, std::string_view proxyUrl);

}  // namespace skyvane::client
