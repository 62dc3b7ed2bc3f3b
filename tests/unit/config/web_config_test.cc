/*
 * Decodes web configuration texts and compares the full list of reported problems, then follows
 * such a file through a complete configuration load. The table calls the decoder directly, while
 * later tests write files to a scratch directory and load them by way of the main configuration.
 * Those tests check that the web file can be named in each format, that a change in its content
 * counts as a changed configuration, and that its errors fail the whole load.
 */
#include "config/web_config.h"

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "unit/config/temp_dir.h"

namespace skyvane {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing_support::TempDir;

// A well-formed bcrypt string of 60 characters: the version, cost 05, then 22 characters of salt
// and 31 of hash. It is used for its shape; no password is checked against it.
const std::string kHash = "$2y$05$abcdefghijklmnopqrstuuOQiyCxlgf/oeuTqixKmWdcYUh4Hjl0a";

struct DecodeCase {
  std::string testName;
  std::string text;
  std::vector<std::string> want;  // problems, exactly
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.testName; }

class WebConfigDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(WebConfigDecodeTest, NamesEveryProblemWithLineAndKey) {
  WebConfig c;
  // The comparison covers the wording, the number and the order of the problems, and a valid text
  // must give an empty list. The folder is only used to build paths, so the files named in the
  // texts need not exist.
  EXPECT_EQ(DecodeWebConfig(GetParam().text, "/etc/web", c), GetParam().want);
}

const std::vector<DecodeCase> kDecodeCases = {
    {"Empty", "", {}},
    {"OnlyComment", "# nothing\n", {}},
    {"Users", "basic_auth_users:\n  alice: " + kHash + "\n", {}},
    {"UnknownTopKey", "basic_auth_user:\n  a: b\n", {"line 1: basic_auth_user: unknown key"}},
    {"UnknownTlsKey",
     "tls_server_config:\n  cert_file: a\n  key_file: b\n  cert_fil: c\n",
     {"line 4: tls_server_config.cert_fil: unknown key"}},
    {"RepeatedKey",
     "basic_auth_users:\n  alice: " + kHash + "\n  alice: " + kHash + "\n",
     {"line 3: basic_auth_users.alice: repeated key"}},
    {"NotBcrypt",
     "basic_auth_users:\n  alice: plain\n  bob: $1$abc$def\n",
     {"line 2: basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$, cost 04 to 31)",
      "line 3: basic_auth_users.bob: not a bcrypt hash ($2a$, $2b$ or $2y$, cost 04 to 31)"}},
    {"CostTooHigh",
     "basic_auth_users:\n  alice: $2y$32$abcdefghijklmnopqrstuuOQiyCxlgf/oeuTqixKmWdcYUh4Hjl0a\n",
     {"line 2: basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$, cost 04 to 31)"}},
    {"NotYaml", "basic_auth_users: [\n", {"line 2: not YAML: end of sequence flow not found"}},
    {"TopLevelList", "- a\n", {"line 1: the top level is not a mapping"}},
    {"BadVersion",
     "tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS14\n",
     {"line 4: tls_server_config.min_version: unknown TLS version \"TLS14\""}},
    {"VersionsCrossed",
     "tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n"
     "  max_version: TLS12\n",
     {"line 2: tls_server_config: min_version is above max_version"}},
    {"BadClientAuth",
     "tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: Always\n",
     {"line 4: tls_server_config.client_auth_type: unknown client_auth_type \"Always\""}},
    {"CaWithoutPolicy",
     "tls_server_config:\n  cert_file: a\n  key_file: b\n  client_ca_file: c\n",
     {"line 2: tls_server_config: client CA's have been configured without a Client Auth "
      "Policy"}},
    {"SansNeedRequiredCert",
     "tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: "
     "VerifyClientCertIfGiven\n  client_ca_file: c\n  client_allowed_sans: [x]\n",
     {"line 2: tls_server_config.client_allowed_sans: requires client_auth_type to be one of "
      "RequireAnyClientCert or RequireAndVerifyClientCert"}},
    {"MissingKey",
     "tls_server_config:\n  cert_file: a\n",
     {"line 2: tls_server_config: missing one of key or key_file"}},
    {"OnlyVersionsIsPlain", "tls_server_config:\n  min_version: TLS13\n", {}},
    {"BadCipherAndCurve",
     "tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [TLS_RSA_WITH_RC4]\n"
     "  curve_preferences: [CurveP256, P-256]\n",
     {"line 4: tls_server_config.cipher_suites[0]: unknown cipher suite \"TLS_RSA_WITH_RC4\"",
      "line 5: tls_server_config.curve_preferences[1]: unknown curve \"P-256\""}},
    {"HeaderNotAllowed",
     "http_server_config:\n  headers:\n    Server: me\n",
     {"line 3: http_server_config.headers.Server: HTTP header \"Server\" can not be configured"}},
    {"HeaderValue",
     "http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
     {"line 3: http_server_config.headers.X-Frame-Options: invalid value \"allow\"; expected one "
      "of [\"deny\" \"sameorigin\"]"}},
    {"Http2NotBool",
     "http_server_config:\n  http2: maybe\n",
     {"line 2: http_server_config.http2: not a boolean"}},
    {"RateLimitUnknown", "rate_limit:\n  burst: 1\n", {"line 1: rate_limit: unknown key"}},
    {"TooDeep",
     "basic_auth_users: " + std::string(1001, '['),
     {"yaml: over the limit of 1000 levels of nesting"}},
};
// Test names come from testName, so a failing row can be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(Table, WebConfigDecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const auto& p) { return p.param.testName; });

TEST(WebConfigTest, RelativePathsAreTakenFromTheFilesFolder) {
  WebConfig c;
  ASSERT_THAT(DecodeWebConfig("tls_server_config:\n  cert_file: tls/a.crt\n  key_file: /k\n"
                              "  client_auth_type: RequireAndVerifyClientCert\n"
                              "  client_ca_file: ../ca.pem\n  client_allowed_sans: [a, b]\n",
                              "/etc/web", c),
              IsEmpty());
  // Asserted first because the lines below dereference the optional.
  ASSERT_TRUE(c.TlsServerConfig);
  EXPECT_EQ(c.TlsServerConfig->CertFile, "/etc/web/tls/a.crt");
  EXPECT_EQ(c.TlsServerConfig->KeyFile, "/k");
  // The folder is put in front of a relative path without resolving "..", while an absolute path
  // such as /k stays as it is.
  EXPECT_EQ(c.TlsServerConfig->ClientCaFile, "/etc/web/../ca.pem");
  EXPECT_EQ(c.TlsServerConfig->ClientAuthType, http::ClientAuth::RequireAndVerifyClientCert);
  EXPECT_THAT(*c.TlsServerConfig->ClientAllowedSans, ElementsAre("a", "b"));
}

TEST(WebConfigTest, HeadersKeepOnlyNonBlankValues) {
  WebConfig c;
  ASSERT_THAT(DecodeWebConfig("http_server_config:\n  http2: false\n  headers:\n"
                              "    X-Frame-Options: sameorigin\n    X-XSS-Protection: ''\n",
                              "/", c),
              IsEmpty());
  EXPECT_FALSE(c.Http2);
  // The empty X-XSS-Protection value raises no problem, but the header is left out of the list.
  EXPECT_THAT(c.Headers,
              ElementsAre(std::pair<std::string, std::string>{"X-Frame-Options", "sameorigin"}));
}

TEST(WebConfigTest, FileContentCountsForReload) {
  TempDir dir;
  const std::string web = dir.Write("web.yml", "basic_auth_users:\n  alice: " + kHash + "\n");
  const std::string conf =
      dir.Write("c.yaml", "api_key: k\nstations: []\nweb_config_file: " + web + "\n");
  Config a;
  Config b;
  ASSERT_TRUE(parseConf(conf, a));
  ASSERT_TRUE(parseConf(conf, b));
  // Equality holds across two separate loads of the same files, which is what allows the later
  // inequality to be put down to the rewritten file.
  EXPECT_TRUE(confEqual(a, b));
  ASSERT_TRUE(a.webCfg);
  EXPECT_THAT(a.webCfg->BasicAuthUsers, testing::SizeIs(1));
  // The main file is untouched and the hash is the same; only the user name changes. The loads
  // must therefore compare the content of the web file and not just its path.
  dir.Write("web.yml", "basic_auth_users:\n  bob: " + kHash + "\n");
  Config c;
  ASSERT_TRUE(parseConf(conf, c));
  EXPECT_FALSE(confEqual(a, c));
  EXPECT_THAT(DumpConfig(c), HasSubstr("  WebConfigFile: (string) (len="));
}

TEST(WebConfigTest, AbsentKeyLeavesTheDumpAsItWas) {
  TempDir dir;
  const std::string conf = dir.Write("c.yaml", "api_key: k\nstations: []\n");
  Config a;
  ASSERT_TRUE(parseConf(conf, a));
  // Matching the end of the dump shows that no line about a web configuration follows TlsConfig
  // when the key is absent.
  EXPECT_THAT(DumpConfig(a), testing::EndsWith("  TlsConfig: (absent)\n}"));
  EXPECT_FALSE(a.webCfg);
}

struct KeyCase {
  std::string testName;
  std::string file;
  // Holds the placeholder WEB where the path of the scratch file belongs, because that path is
  // known only once the test runs.
  std::string text;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.testName; }
class WebConfigKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(WebConfigKeyTest, EachFormatNamesTheFile) {
  TempDir dir;
  // An empty mapping is a valid web file, so webCfg must be set even though nothing is configured
  // in it.
  const std::string web = dir.Write("web.yml", "{}\n");
  std::string text = GetParam().text;
  // The search is case-sensitive, so it passes over key spellings such as webConfigFile and
  // Web_Config_File and finds the value. A row without WEB would make replace throw
  // std::out_of_range.
  text.replace(text.find("WEB"), 3, web);
  const std::string conf = dir.Write(GetParam().file, text);
  Config c;
  ASSERT_TRUE(parseConf(conf, c));
  ASSERT_TRUE(c.WebConfigFile);
  EXPECT_EQ(*c.WebConfigFile, web);
  EXPECT_TRUE(c.webCfg);
}

// Each row gives the file the extension of its format and uses that format's own key spelling. The
// second JSON row shows that JSON keys match regardless of case.
const std::vector<KeyCase> kKeyCases = {
    {"Json", "c.json", R"({"api_key":"k","stations":[],"web_config_file":"WEB"})"},
    {"JsonOtherCase", "c.json", R"({"api_key":"k","stations":[],"Web_Config_File":"WEB"})"},
    {"Yaml", "c.yaml", "api_key: k\nstations: []\nweb_config_file: WEB\n"},
    {"Xml", "c.xml",
     R"(<config key="k" webConfigFile="WEB"><stations><station id="a"/></stations></config>)"},
    {"Toml", "c.toml", "APIKey = \"k\"\nStation = []\nWebConfigFile = \"WEB\"\n"},
};
INSTANTIATE_TEST_SUITE_P(Table, WebConfigKeyTest, testing::ValuesIn(kKeyCases),
                         [](const auto& p) { return p.param.testName; });

TEST(WebConfigTest, BadFileFailsTheLoadNamingFileAndKey) {
  TempDir dir;
  const std::string web = dir.Write("web.yml", "basic_auth_users:\n  alice: nope\n");
  const std::string conf =
      dir.Write("c.yaml", "api_key: k\nstations: []\nweb_config_file: " + web + "\n");
  Config c;
  auto r = parseConf(conf, c);
  ASSERT_FALSE(r);
  // The load error puts the web file's path in front of the decoder's own text, so the line number
  // is understood to refer to that file and not to the main one.
  EXPECT_EQ(r.error().message,
            "web config " + web +
                ": line 2: basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$, cost "
                "04 to 31)");
  auto check = CheckWebConfig(dir.path() + "/absent.yml");
  // CheckWebConfig returns a list of problems even when the file cannot be opened. The size is
  // asserted before the first entry is read.
  ASSERT_THAT(check.problems, testing::SizeIs(1));
  EXPECT_THAT(check.problems[0].message, HasSubstr("absent.yml: open "));
}

TEST(WebConfigTest, BcryptHashShapes) {
  EXPECT_TRUE(IsBcryptHash(kHash));
  // This valid hash is the base for the four below, and each of those changes one thing: the
  // version 2x, a cost of 03 below the minimum of 04, a missing last character, and a last
  // character outside the bcrypt alphabet.
  EXPECT_TRUE(IsBcryptHash("$2b$10$JMVfFQ8JeZiDYi0LDI9OaOQkjXh89T2tNevWbrvw2uzeJrP4rqrbS"));
  EXPECT_FALSE(IsBcryptHash("$2x$10$JMVfFQ8JeZiDYi0LDI9OaOQkjXh89T2tNevWbrvw2uzeJrP4rqrbS"));
  EXPECT_FALSE(IsBcryptHash("$2b$03$JMVfFQ8JeZiDYi0LDI9OaOQkjXh89T2tNevWbrvw2uzeJrP4rqrbS"));
  EXPECT_FALSE(IsBcryptHash("$2b$10$JMVfFQ8JeZiDYi0LDI9OaOQkjXh89T2tNevWbrvw2uzeJrP4rqrb"));
  EXPECT_FALSE(IsBcryptHash("$2b$10$JMVfFQ8JeZiDYi0LDI9OaOQkjXh89T2tNevWbrvw2uzeJrP4rqrb!"));
}

}  // namespace
}  // namespace skyvane
