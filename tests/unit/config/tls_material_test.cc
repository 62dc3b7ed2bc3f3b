/*
 * Loads certificate, key and CA files through a configuration draft and checks the server settings
 * and checksums that result, or the exact error text. Tables cover the accepted key encodings and
 * the failures, while single tests cover disabled blocks, path cleaning, reloads and file
 * permissions. An in-memory handshake shows which protocol versions the settings accept. A last
 * test checks that a dumped configuration shows neither the API key nor private key text.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "config/config.h"
#include "config/draft.h"
#include "http/tls_settings.h"
#include "temp_dir.h"

namespace skyvane {
namespace {

using testing_support::TempDir;

std::string testData(const std::string& name) {
  return std::string(SKYVANE_TESTDATA_DIR) + "/config/" + name;
}

// An unset path and an empty one are different inputs: nullopt leaves the field absent, while ""
// is a path that the loader rejects with "empty path".
ConfigDraft tlsDraft(std::optional<std::string> cert, std::optional<std::string> key,
                     std::optional<std::string> ca) {
  ConfigDraft d;
  d.TlsConfig.emplace();
  d.TlsConfig->Enabled = true;
  d.TlsConfig->CertPath = std::move(cert);
  d.TlsConfig->KeyPath = std::move(key);
  d.TlsConfig->CaPath = std::move(ca);
  return d;
}

struct GoodCase {
  std::string testName;
  std::string cert;
  std::string key;  // empty: no key path
};
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.testName; }
class KeyPairTest : public testing::TestWithParam<GoodCase> {};
TEST_P(KeyPairTest, LoadsAndBuildsSettings) {
  const auto& c = GetParam();
  // An empty key name becomes an unset KeyPath, so the private key has to come out of the
  // certificate file itself.
  ConfigDraft d =
      tlsDraft(testData(c.cert), c.key.empty() ? std::nullopt : std::optional(testData(c.key)),
               testData("ca.pem"));
  const Result<void> r = LoadTlsMaterial(d);
  ASSERT_TRUE(r) << r.error().message;
  const TlsConfig& t = *d.TlsConfig;
  ASSERT_TRUE(t.tlsCfg);
  ASSERT_NE(t.tlsCfg->ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(t.tlsCfg->ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(t.tlsCfg->ctx), TLS1_3_VERSION);
  // A CA path is given in this test, yet the server still does not ask clients for a certificate.
  EXPECT_EQ(SSL_CTX_get_verify_mode(t.tlsCfg->ctx), SSL_VERIFY_NONE);
  EXPECT_TRUE(t.cksumCert);
  // The key checksum follows the key path, not the key: with combined.pem alone a key is loaded
  // but cksumKey stays unset.
  EXPECT_EQ(t.cksumKey.has_value(), !c.key.empty());
  EXPECT_TRUE(t.cksumCA);
}
// The same certificate is paired with its key in two encodings, PKCS#8 and the older SEC 1 or
// PKCS#1 form, so a loader change that drops one of them shows up by name.
INSTANTIATE_TEST_SUITE_P(Table, KeyPairTest,
                         testing::Values(GoodCase{"EcPkcs8", "server.pem", "server.key"},
                                         GoodCase{"EcSec1", "server.pem", "server-sec1.key"},
                                         GoodCase{"RsaPkcs8", "rsa.pem", "rsa.key"},
                                         GoodCase{"RsaPkcs1", "rsa.pem", "rsa-pkcs1.key"},
                                         GoodCase{"Ed25519", "ed25519.pem", "ed25519.key"},
                                         GoodCase{"Chain", "chain.pem", "server.key"},
                                         GoodCase{"CertFileHoldsKey", "combined.pem", ""}),
                         [](const auto& p) { return p.param.testName; });

struct BadCase {
  std::string testName;
  std::optional<std::string> cert, key, ca;
  std::string want;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.testName; }
class TlsFailureTest : public testing::TestWithParam<BadCase> {};
TEST_P(TlsFailureTest, ExactError) {
  const auto& c = GetParam();
  ConfigDraft d = tlsDraft(c.cert, c.key, c.ca);
  const Result<void> r = LoadTlsMaterial(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, c.want);
}
const std::string kMissing = "/nonexistent-skyvane/x.pem";
// The rows also fix the order of the checks. With no certificate path, a key path that cannot be
// opened reports the open error, whereas readable key and CA files lead to ErrNoTls, so the files
// are read before the missing certificate is reported. Without a key path the key is sought in the
// certificate file, which is why that error lists the skipped CERTIFICATE block.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsFailureTest,
    testing::Values(
        BadCase{"NoCertificate", std::nullopt, std::nullopt, std::nullopt, ErrNoTls.message},
        BadCase{"NoCertificateButKeyAndCa", std::nullopt, testData("server.key"),
                testData("ca.pem"), ErrNoTls.message},
        BadCase{"MissingKeyReadFirst", std::nullopt, kMissing, std::nullopt,
                "open " + kMissing + ": no such file or directory"},
        BadCase{"MissingCa", testData("combined.pem"), std::nullopt, kMissing,
                "open " + kMissing + ": no such file or directory"},
        BadCase{"EmptyCaPath", testData("combined.pem"), std::nullopt, "", "empty path"},
        BadCase{"CertIsDirectory", "/", std::nullopt, std::nullopt, "read /: is a directory"},
        BadCase{"CertWithoutKey", testData("server.pem"), std::nullopt, std::nullopt,
                "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input "
                "after skipping PEM blocks of the following types: [CERTIFICATE]"},
        BadCase{"KeyAsCertificate", testData("server.key"), testData("server.key"), std::nullopt,
                "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping "
                "PEM blocks of the following types: [PRIVATE KEY]"},
        BadCase{"NotPem", testData("make-test-certs.sh"), testData("server.key"), std::nullopt,
                "tls: failed to find any PEM data in certificate input"},
        // A device, like a FIFO or a socket, is never read: nothing can hold the load.
        BadCase{"CertIsDevice", "/dev/null", testData("server.key"), std::nullopt,
                "read /dev/null: not a regular file"},
        BadCase{"KeyOfAnotherCertificate", testData("server.pem"), testData("renewed.key"),
                std::nullopt, "tls: private key does not match public key"},
        BadCase{"KeyOfAnotherType", testData("server.pem"), testData("rsa.key"), std::nullopt,
                "tls: private key type does not match public key type"}),
    [](const auto& p) { return p.param.testName; });

TEST(TlsMaterialTest, DisabledBlockIsRemovedUnread) {
  // Each of these paths would make an enabled block fail, so success shows that none was opened.
  // The loader then drops the block from the draft.
  ConfigDraft d = tlsDraft(kMissing, kMissing, "");
  d.TlsConfig->Enabled = false;
  ASSERT_TRUE(LoadTlsMaterial(d));
  EXPECT_FALSE(d.TlsConfig);
}

TEST(TlsMaterialTest, CaFileWithoutCertificatesAndChecksums) {
  TempDir dir;
  // The content is the usual CRC-32 test input and holds no certificate. The load still succeeds,
  // so a CA file is checksummed without having to contain a certificate.
  const std::string ca = dir.Write("ca.pem", "123456789");
  ConfigDraft d = tlsDraft(testData("combined.pem"), std::nullopt, ca);
  ASSERT_TRUE(LoadTlsMaterial(d));
  EXPECT_EQ(d.TlsConfig->cksumCA, 0xCBF43926u);  // the CRC-32 check value
  EXPECT_FALSE(d.TlsConfig->cksumKey);
}

TEST(TlsMaterialTest, PathsAreCanonicalisedAgainstTheWorkingDirectory) {
  TempDir dir;
  dir.CopyTestData("combined.pem");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The directory "sub" is never created, so opening this path as written would fail. The load
  // works because the ".." is resolved in the text before the file is read.
  ConfigDraft d = tlsDraft("./sub/../combined.pem", std::nullopt, std::nullopt);
  const Result<void> r = LoadTlsMaterial(d);
  // The working directory belongs to the whole process. It is restored before the result is
  // asserted, because an early return would leave later tests in a directory that TempDir has just
  // deleted.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(d.TlsConfig->CertPath, dir.path() + "/combined.pem");
}

TEST(TlsMaterialTest, ReloadSeesRenewedCertificate) {
  TempDir dir;
  const std::string cert = dir.CopyTestData("server.pem", "cert.pem");
  const std::string key = dir.CopyTestData("server.key", "key.pem");
  const std::string conf =
      dir.Write("c.yaml", "api_key: k\nstations: []\ntls:\n  enabled: true\n  cert: " + cert +
                              "\n  key: " + key + "\n");
  Config first, second, third;
  ASSERT_TRUE(parseConf(conf, first));
  ASSERT_TRUE(parseConf(conf, second));
  // Two loads of unchanged files compare equal although their tlsCfg pointers differ, so equality
  // must not depend on those pointers.
  EXPECT_TRUE(confEqual(first, second));
  EXPECT_NE(first.TlsConfig->tlsCfg, second.TlsConfig->tlsCfg);  // built afresh at every load
  // Both files are replaced before the next load, since a new certificate with the old key would
  // fail as a mismatched pair. The paths in the configuration stay the same, so the difference has
  // to come from the file contents.
  dir.CopyTestData("renewed.pem", "cert.pem");
  dir.CopyTestData("renewed.key", "key.pem");
  ASSERT_TRUE(parseConf(conf, third));
  EXPECT_FALSE(confEqual(first, third));
  EXPECT_NE(first.TlsConfig->cksumCert, third.TlsConfig->cksumCert);
}

// Runs a TLS handshake in memory between the built settings and a client limited to `maxVersion`.
bool handshakeSucceeds(SSL_CTX* server, int maxVersion) {
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(clientCtx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(clientCtx, maxVersion);
  // OpenSSL refuses old protocol versions at higher security levels. Level 0 lets the client
  // really offer TLS 1.0 and 1.1, so that a refusal comes from the server settings and not from
  // the client.
  SSL_CTX_set_security_level(clientCtx, 0);
  SSL_CTX_set_cipher_list(clientCtx, "DEFAULT:@SECLEVEL=0");
  SSL* client = SSL_new(clientCtx);
  SSL* srv = SSL_new(server);
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  // What one end writes, the other end reads, so no socket is needed. A size of 0 selects the
  // default buffer size.
  BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
  // Using one BIO for both reading and writing hands over a single reference, which SSL_free
  // releases later, so the BIOs are not freed separately.
  SSL_set_bio(client, clientBio, clientBio);
  SSL_set_bio(srv, serverBio, serverBio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(srv);
  bool clientDone = false;
  bool serverDone = false;
  bool failed = false;
  // The limit of 50 rounds ends the test even if both sides keep waiting for each other.
  for (int round = 0; round < 50 && !failed && !(clientDone && serverDone); ++round) {
    // The client goes first because it sends the first message. The flags are passed as pointers
    // so that setting one changes the outer variable.
    for (auto [ssl, done] : {std::pair{client, &clientDone}, std::pair{srv, &serverDone}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else {
        const int err = SSL_get_error(ssl, rc);
        // WANT_READ and WANT_WRITE just mean that the other side must run next; other errors end
        // the handshake.
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  SSL_free(client);
  SSL_free(srv);
  SSL_CTX_free(clientCtx);
  // A refused handshake leaves entries in the thread's error queue, and SSL_get_error looks at
  // that queue, so leftovers could distort the next call.
  ERR_clear_error();
  return clientDone && serverDone && !failed;
}

TEST(TlsMaterialTest, ServesTls12And13Only) {
  ConfigDraft d = tlsDraft(testData("server.pem"), testData("server.key"), std::nullopt);
  ASSERT_TRUE(LoadTlsMaterial(d));
  // The context still belongs to the draft, so d must stay alive while the handshakes run.
  SSL_CTX* ctx = d.TlsConfig->tlsCfg->ctx;
  EXPECT_TRUE(handshakeSucceeds(ctx, TLS1_3_VERSION));
  EXPECT_TRUE(handshakeSucceeds(ctx, TLS1_2_VERSION));
  EXPECT_FALSE(handshakeSucceeds(ctx, TLS1_1_VERSION));
  EXPECT_FALSE(handshakeSucceeds(ctx, TLS1_VERSION));
}

TEST(TlsMaterialTest, UnreadableFileReportsTheOsError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const std::string key = dir.CopyTestData("server.key");
  // Mode 0 blocks opening the file but not deleting it, which depends on the directory, so TempDir
  // can still clean up.
  ASSERT_EQ(chmod(key.c_str(), 0), 0);
  ConfigDraft d = tlsDraft(testData("server.pem"), key, std::nullopt);
  EXPECT_EQ(LoadTlsMaterial(d).error().message, "open " + key + ": permission denied");
}

}  // namespace
}  // namespace skyvane

namespace skyvane {
namespace {

TEST(DumpConfigTest, MasksTheKeyAndLeavesOutKeyMaterial) {
  testing_support::TempDir dir;
  const std::string conf = dir.Write(
      "c.json",
      R"({"api_key": "secret-api-key-value", "stations": [{"sta_id": "A"}, {"sta_id": "B", "name": "n"}],
        "tls": {"enabled": true, "cert": ")" +
          testData("combined.pem") + R"("}})");
  Config c;
  ASSERT_TRUE(parseConf(conf, c));
  const std::string dump = DumpConfig(c);
  EXPECT_EQ(dump.find("secret-api-key-value"), std::string::npos) << dump;
  EXPECT_NE(dump.find("********************"), std::string::npos) << dump;
  // combined.pem contains the private key, whose PEM header includes this word, so its absence
  // shows that the file's text was not dumped.
  EXPECT_EQ(dump.find("PRIVATE"), std::string::npos) << dump;
  EXPECT_NE(dump.find("cksumCert: (uint32) 0x"), std::string::npos) << dump;
  // The JSON sets no interval, so 15s is the default value.
  EXPECT_NE(dump.find("RefreshInterval: (Duration) 15s"), std::string::npos) << dump;
}

}  // namespace
}  // namespace skyvane
