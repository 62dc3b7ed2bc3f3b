/*
 * Checks that MaskProxyCredentials removes the proxy's user name and password from a message while
 * leaving the rest readable. Each table row gives the proxy setting, a message and the text
 * expected after masking.
 */
#include "client/proxy_credentials.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skyvane::client {
namespace {

struct ProxyMaskCase {
  std::string testName, proxy, in, want;
};
void PrintTo(const ProxyMaskCase& c, std::ostream* os) { *os << c.testName; }

class MaskProxyCredentialsTest : public testing::TestWithParam<ProxyMaskCase> {};

TEST_P(MaskProxyCredentialsTest, Masks) {
  EXPECT_EQ(MaskProxyCredentials(GetParam().in, GetParam().proxy), GetParam().want);
}

// The mask has one length whatever it replaces: bob and alice:pw look the same afterwards.
const std::string kM = "********************";

// User info ends at the last @ before the host, so in u:a@b@p:1 the host is p. Outside a URL, a
// long password or user name is masked wherever it stands, the password in its percent-decoded
// form too, but a short name such as alice stays. User info in a URL is masked even with no proxy
// set, whereas an @ in a query string is not taken for user info.
INSTANTIATE_TEST_SUITE_P(
    Table, MaskProxyCredentialsTest,
    testing::ValuesIn(std::vector<ProxyMaskCase>{
        {"UnsupportedScheme", "ftp://alice:pw@127.0.0.1:1",
         "Unsupported proxy scheme for 'ftp://alice:pw@127.0.0.1:1'",
         "Unsupported proxy scheme for 'ftp://" + kM + "@127.0.0.1:1'"},
        {"UserOnly", "http://bob@p:3128", "via http://bob@p:3128 failed",
         "via http://" + kM + "@p:3128 failed"},
        {"AtSignInPassword", "http://u:a@b@p:1", "bad 'http://u:a@b@p:1'",
         "bad 'http://" + kM + "@p:1'"},
        {"WithoutScheme", "alice:pw@p:3128", "Unsupported proxy syntax in 'alice:pw@p:3128'",
         "Unsupported proxy syntax in '" + kM + "@p:3128'"},
        {"LongPasswordAnywhere", "http://alice:Sup3rSecret@p:1", "said Sup3rSecret and alice",
         "said " + kM + " and alice"},
        {"DecodedPassword", "http://alice:pa%2Fss%40word@p:1", "pa/ss@word or pa%2Fss%40word",
         kM + " or " + kM},
        {"LongUserName", "http://proxyuser:x@p:1", "user proxyuser refused",
         "user " + kM + " refused"},
        {"OtherUrlUserInfo", "", "see https://x:y@other/ too", "see https://" + kM + "@other/ too"},
        {"ServiceUrlUntouched", "http://alice:pw@p:1",
         "Get \"https://obs.example/v2/p?apiKey=k&a=b@c\": CONNECT tunnel failed, response 407",
         "Get \"https://obs.example/v2/p?apiKey=k&a=b@c\": CONNECT tunnel failed, response 407"},
        {"NoCredentials", "http://p:3128", "Failed to connect to p port 3128",
         "Failed to connect to p port 3128"},
    }),
    [](const auto& p) { return p.param.testName; });

}  // namespace
}  // namespace skyvane::client
