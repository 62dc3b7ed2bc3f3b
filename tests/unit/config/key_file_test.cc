/*
 * Checks how an API key kept in its own file reaches the configuration. The table tests first
 * exercise the two steps alone: reading a key file's content into one key, and turning the
 * configured name into a path. The later tests load whole configuration files through parseConf,
 * which has to do both, and then compare or dump the result. Every test that touches files writes
 * them to its own temporary folder, so none depends on another or on their order.
 */
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/draft.h"
#include "temp_dir.h"

namespace skyvane {
namespace {

using testing_support::TempDir;

// The start of the error for a key that is absent. The table below uses it while it is itself
// being initialised, so this must stay defined above it.
const std::string kNoKey =
    "Key: 'Config.APIKey' Error:Field validation for 'APIKey' failed on the 'required' tag";

// What a key file holds, and the key read from it or the exact error ("{}" stands for the path).
struct KeyFileCase {
  std::string testName;
  std::string content;
  std::string wantKey;
  std::string wantError;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.testName; }
class KeyFileTest : public testing::TestWithParam<KeyFileCase> {};
TEST_P(KeyFileTest, ReadsOneLine) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string path = dir.Write("key", c.content);
  const Result<std::string> r = ReadKeyFile(path);
  std::string wantError = c.wantError;
  // The folder is new on each run, so the path can only be filled in here: "key file {} is empty"
  // becomes "key file <folder>/key is empty". Only the first "{}" is replaced.
  if (auto at = wantError.find("{}"); at != std::string::npos) wantError.replace(at, 2, path);
  // Both sides are checked in every case: a success must give an empty error and a failure an
  // empty key.
  EXPECT_EQ(r ? *r : std::string(), c.wantKey);
  EXPECT_EQ(r ? std::string() : r.error().message, wantError);
}
// Line breaks after the key are trimmed and don't make a second line; text after a break does. The
// NUL case passes its length, 7, because a plain literal would end at the NUL and leave the valid
// key "abc".
const KeyFileCase kKeyFileCases[] = {
    {"Plain", "abc123", "abc123", ""},
    {"FinalLineFeed", "abc123\n", "abc123", ""},
    {"CrLf", "abc123\r\n", "abc123", ""},
    {"SurroundingBlanks", "  \tabc123 \n\n", "abc123", ""},
    {"InnerBlankKept", "ab c", "ab c", ""},
    {"Empty", "", "", kNoKey + ": key file {} is empty"},
    {"OnlyBlanks", " \n\t\n", "", kNoKey + ": key file {} is empty"},
    {"TwoLines", "abc\ndef\n", "", "key file {} holds more than one line"},
    {"Nul", std::string("abc\0def", 7), "", "key file {} holds a NUL byte"},
};
INSTANTIATE_TEST_SUITE_P(Table, KeyFileTest, testing::ValuesIn(kKeyFileCases),
                         [](const auto& p) { return p.param.testName; });

TEST(KeyFileTest, MissingFileIsAMissingKeyNamingTheFile) {
  TempDir dir;
  const std::string path = dir.path() + "/absent";
  const Result<std::string> r = ReadKeyFile(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kNoKey + ": open " + path + ": no such file or directory");
}

// Unlike an empty or missing file, a directory is reported as a read failure, without the missing
// key text in front.
TEST(KeyFileTest, DirectoryNamesTheFile) {
  TempDir dir;
  const Result<std::string> r = ReadKeyFile(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + dir.path() + ": is a directory");
}

TEST(KeyFileTest, HugeFileIsRefusedUnread) {
  TempDir dir;
  const std::string path = dir.Write("huge", "");
  // A sparse gibibyte: refused by its size before a byte is read.
  std::filesystem::resize_file(path, std::uintmax_t{1} << 30);
  const Result<std::string> r = ReadKeyFile(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + path + ": file too large (over 65536 bytes)");
}

// In `credentials`, nullopt means no folder is given and "" one that is set but empty; other text
// only marks that there is one. "CREDS" at the start of `want` stands for that folder's path.
struct ResolveCase {
  std::string testName;
  std::string name;
  std::optional<std::string> credentials;
  std::string want;
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.testName; }
class ResolveKeyFileTest : public testing::TestWithParam<ResolveCase> {};
TEST_P(ResolveKeyFileTest, Where) {
  const auto& c = GetParam();
  // The credentials folder holds "key" only.
  TempDir creds;
  creds.Write("key", "k");
  std::optional<std::string> dir = c.credentials;
  // The marker gives way to the real folder, so "/run/cred" is never looked at.
  if (dir && !dir->empty()) dir = creds.path();
  std::string want = c.want;
  // Searching backwards from position 0 can match only at the start, and 5 is the length of
  // "CREDS": "CREDS/key" becomes the folder's path plus "/key".
  if (want.rfind("CREDS", 0) == 0) want.replace(0, 5, creds.path());
  const Result<std::string> r = ResolveKeyFile(c.name, "/etc/skyvane", dir);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, want);
}
// A bare name is taken from the credentials folder only if it exists there: "key" does, "other"
// falls back to the configuration's folder. Nothing is created under /etc/skyvane, so a path is
// returned without its file having to exist.
const ResolveCase kResolveCases[] = {
    {"BareNameBesideConfig", "key", std::nullopt, "/etc/skyvane/key"},
    {"BareNameInCredentials", "key", "creds", "CREDS/key"},
    {"NotInCredentialsBesideConfig", "other", "creds", "/etc/skyvane/other"},
    {"EmptyCredentialsIgnored", "key", "", "/etc/skyvane/key"},
    {"RelativePathBesideConfig", "secrets/key", "/run/cred", "/etc/skyvane/secrets/key"},
    {"AbsolutePath", "/var/lib/key", "/run/cred", "/var/lib/key"},
    {"CleanedPath", "./a/../key", std::nullopt, "/etc/skyvane/key"},
};
INSTANTIATE_TEST_SUITE_P(Table, ResolveKeyFileTest, testing::ValuesIn(kResolveCases),
                         [](const auto& p) { return p.param.testName; });

// The key file in each format, beside the configuration file.
struct FormatCase {
  std::string testName;
  std::string file;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.testName; }
class KeyFileFormatTest : public testing::TestWithParam<FormatCase> {};
// Each text is saved as "conf", with no extension, so the format has to be recognised from the
// content.
TEST_P(KeyFileFormatTest, KeyComesFromTheFile) {
  TempDir dir;
  dir.Write("secret", "s3cr3t\n");
  Config conf;
  const Result<void> r = parseConf(dir.Write("conf", GetParam().file), conf);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(conf.APIKey, "s3cr3t");
  // The relative name "secret" is stored as the full path, resolved against the configuration
  // file's folder.
  EXPECT_EQ(conf.APIKeyFile, dir.path() + "/secret");
  EXPECT_TRUE(conf.StartOnFailure);
  EXPECT_TRUE(conf.RespectRateLimits);
  // The dump masks the key as for a key written in the file.
  EXPECT_EQ(DumpConfig(conf).find("s3cr3t"), std::string::npos);
  // The length is that of the key after trimming: "s3cr3t" has 6 characters, its line feed not
  // counted.
  EXPECT_NE(DumpConfig(conf).find("APIKey: (string) (len=6) \"********************\""),
            std::string::npos);
}
const FormatCase kFormatCases[] = {
    {"Json", R"({"api_key_file": "secret", "start_on_failure": true, "respect_rate_limits": true,)"
             R"( "stations": []})"},
    {"Yaml",
     "api_key_file: secret\nstart_on_failure: true\nrespect_rate_limits: true\nstations: []\n"},
    {"Xml", R"(<config apiKeyFile="secret" startOnFailure="1" respectRateLimits="True">)"
            R"(<stations><station id="A"/></stations></config>)"},
    {"Toml",
     "APIKeyFile = \"secret\"\nStartOnFailure = true\nRespectRateLimits = true\nStation = []\n"},
};
INSTANTIATE_TEST_SUITE_P(Table, KeyFileFormatTest, testing::ValuesIn(kFormatCases),
                         [](const auto& p) { return p.param.testName; });

// The key file exists and is readable, so the refusal can only come from both settings being
// present.
TEST(KeyFileLoadTest, BothKeyAndFileAreRefused) {
  TempDir dir;
  dir.Write("secret", "s3cr3t");
  Config conf;
  const Result<void> r = parseConf(
      dir.Write("conf", R"({"api_key": "k", "api_key_file": "secret", "stations": []})"), conf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "api_key and api_key_file are both set: give the key in one of them only");
}

TEST(KeyFileLoadTest, ChangedContentIsAChange) {
  TempDir dir;
  dir.Write("secret", "one");
  const std::string path = dir.Write("conf", "api_key_file: secret\nstations: []\n");
  Config a, b, c;
  ASSERT_TRUE(parseConf(path, a));
  ASSERT_TRUE(parseConf(path, b));
  EXPECT_TRUE(confEqual(a, b));
  // The configuration file stays untouched: only the key's content differs, so the comparison must
  // cover the key itself and not just its path.
  dir.Write("secret", "two\n");
  ASSERT_TRUE(parseConf(path, c));
  EXPECT_FALSE(confEqual(a, c));
  EXPECT_EQ(c.APIKey, "two");
}

TEST(KeyFileLoadTest, NewKeysDefaultOffAndCount) {
  TempDir dir;
  const std::string path = dir.Write("conf", "api_key: k\nstations: []\n");
  Config plain, flagged;
  ASSERT_TRUE(parseConf(path, plain));
  EXPECT_FALSE(plain.APIKeyFile.has_value());
  EXPECT_FALSE(plain.StartOnFailure);
  EXPECT_FALSE(plain.RespectRateLimits);
  ASSERT_TRUE(
      parseConf(dir.Write("conf2", "api_key: k\nstations: []\nstart_on_failure: true\n"), flagged));
  // The two texts differ only in start_on_failure, so this flag alone must make the configurations
  // unequal.
  EXPECT_FALSE(confEqual(plain, flagged));
}

}  // namespace
}  // namespace skyvane
