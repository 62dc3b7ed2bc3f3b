#include "config/limits.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/draft.h"
#include "config/formats.h"
#include "temp_dir.h"

namespace skyvane {
namespace {

using testing_support::TempDir;

std::string repeat(const std::string& s, std::size_t n, const std::string& sep = "") {
  std::string out;
  out.reserve((s.size() + sep.size()) * n);
  for (std::size_t i = 0; i < n; ++i) out += (i ? sep : "") + s;
  return out;
}

const std::string kToml = "APIKey = \"k\"\nPort = 19650\nStation = []\n";
const std::string kYaml = "api_key: k\nport: 19650\nstations: []\n";

// A hostile text and what the whole decoding chain makes of it: "" when it decodes, else the
// exact failure. Texts just within a bound decode; just beyond it they name the bound.
struct HostileCase {
  std::string testName;
  std::string text;
  std::string want;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.testName; }
class HostileTextTest : public testing::TestWithParam<HostileCase> {};
TEST_P(HostileTextTest, DecodesOrNamesTheBound) {
  const auto& c = GetParam();
  ConfigDraft d;
  const Result<void> r = DecodeAny(c.text, d);
  EXPECT_EQ(r ? std::string() : r.error().message, c.want);
}
const std::string kParts = "over the limit of 128 parts in one key";
const std::string kDeep = "over the limit of 1000 levels of nesting";
const std::string kMany = "over the limit of 100000 values";
const HostileCase kHostileCases[] = {
    // The texts that ended the process inside the TOML library.
    {"TomlDeepKey", kToml + repeat("a", 300000, ".") + " = 1\n", "toml: line 4: " + kParts},
    {"TomlDeepTable", kToml + "[" + repeat("a", 300000, ".") + "]\n", "toml: line 4: " + kParts},
    {"TomlDeepArrayTable", kToml + "[[" + repeat("a", 300000, ".") + "]]\n",
     "toml: line 4: " + kParts},
    {"TomlDeepInlineKey", kToml + "x = {" + repeat("a", 300000, ".") + " = 1}\n",
     "toml: line 4: " + kParts},
    {"TomlDeepQuotedKey", kToml + repeat("\"\"", 300000, ".") + " = 1\n",
     "toml: line 4: " + kParts},
    {"TomlDeepQuotedSpacedKey", kToml + repeat("'a'", 200, " . ") + " = 1\n",
     "toml: line 4: " + kParts},
    {"TomlLongestKey", kToml + repeat("a", 128, ".") + " = 1\n", ""},
    // Parts of headers, keys and inline tables add up to one depth.
    {"TomlDeepAcrossKeys",
     kToml + "[" + repeat("a", 100, ".") + "]\n" +
         "x = " + repeat("{" + repeat("b", 100, ".") + " = ", 9) + "1" + std::string(9, '}') + "\n",
     "toml: line 5: " + kDeep},
    // Just within: 128 + 7 x 121 + 1 = 976 levels of tables, which every build survives.
    {"TomlDeepestWithinBounds",
     kToml + "[" + repeat("a", 128, ".") + "]\n" +
         "x = " + repeat("{" + repeat("b", 120, ".") + " = ", 7) + "1" + std::string(7, '}') + "\n",
     ""},
    {"TomlManyValues", kToml + "x = [" + repeat("1", 110000, ",") + "]\n",
     "toml: line 4: " + kMany},
    {"TomlManyKeys",
     kToml + "[t]\n" +
         [] {
           std::string s;
           for (int i = 0; i < 60000; ++i) s += "k" + std::to_string(i) + " = 1\n";
           return s;
         }(),
     "toml: line 50001: " + kMany},
    // Where YAML, XML and JSON build more than their text.
    {"YamlFlowSequence", kYaml + "ignored: [" + repeat("0", 110000, ",") + "]\n", "yaml: " + kMany},
    // Not JSON (the "x"), so the YAML library reads it, and tokenised a line whole before its
    // first event: 400 bytes an entry.
    {"YamlOneLineFlow",
     "{\"api_key\": \"k\", \"stations\": [{x}," + repeat("{}", 110000, ",") + "]}",
     "yaml: " + kMany},
    // A bracket inside a plain scalar opens nothing: its commas are text.
    {"YamlBracketInPlainScalar", kYaml + "name: a [" + std::string(110000, ',') + "]\n", ""},
    {"YamlBrackets", "x: " + std::string(5000, '[') + std::string(5000, ']'), "yaml: " + kDeep},
    {"YamlWithinBounds", kYaml + "ignored: [" + repeat("0", 90000, ",") + "]\n", ""},
    {"XmlDeep", "<config key=\"k\">" + repeat("<a>", 2000) + repeat("</a>", 2000) + "</config>",
     "xml: line 1: " + kDeep},
    {"XmlManyElements", "<config key=\"k\">" + repeat("<a/>", 110000) + "</config>",
     "xml: line 1: " + kMany},
    {"XmlWithinBounds",
     "<config key=\"k\">" + repeat("<a>", 900) + repeat("</a>", 900) + "</config>", ""},
    {"JsonDeep", "{\"x\": " + std::string(5000, '[') + std::string(5000, ']') + "}",
     "json: offset 1005: " + kDeep},
    {"JsonManyStations", "{\"api_key\": \"k\", \"stations\": [" + repeat("{}", 110000, ",") + "]}",
     "json: offset 300021: " + kMany},
    // The JSON reader stops at a number beyond a double's range, as the decoder does; the text
    // then goes to YAML, whose bound holds as well.
    {"JsonHugeNumberThenManyValues", "{\"x\": 1e999, \"y\": [" + repeat("0", 110000, ",") + "]}",
     "yaml: " + kMany},
    {"JsonWithinBounds", "{\"x\": [" + repeat("0", 90000, ",") + "]}", ""},
    // Malformed text is the decoders' to refuse, whatever it holds.
    {"MalformedIsBadConfig", "{\"x\": [" + repeat("0", 90000, ",") + "\n<", ErrBadConfig.message},
};
INSTANTIATE_TEST_SUITE_P(Table, HostileTextTest, testing::ValuesIn(kHostileCases),
                         [](const auto& p) { return p.param.testName; });

// The TOML decoder refuses deep keys on its own too, before the library sees them.
TEST(TomlLimitsTest, DecoderRefusesDeepKeys) {
  ConfigDraft d;
  const Result<void> r = DecodeToml(kToml + repeat("a", 300000, ".") + " = 1\n", d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "toml: line 4: " + kParts);
}

struct BoundCase {
  std::string testName;
  std::string text;
  std::string want;
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.testName; }
class BoundFailureTextTest : public testing::TestWithParam<BoundCase> {};
TEST_P(BoundFailureTextTest, KeepsAFewKiB) {
  const auto& c = GetParam();
  const std::string got = BoundFailureText(c.text);
  EXPECT_LE(got.size(), kMaxFailureText);
  EXPECT_EQ(got.substr(got.size() - std::min(got.size(), c.want.size())), c.want);
}
const BoundCase kBoundCases[] = {
    {"ShortUnchanged", "a\nb", "a\nb"},
    {"AtTheBound", std::string(kMaxFailureText, 'x'), std::string(kMaxFailureText, 'x')},
    {"Lines", repeat(std::string(99, 'l'), 1000, "\n"),
     "\n" + std::string(99, 'l') + "\n[960 more lines left out]"},
    {"OneLongLine", std::string(10000, 'x'), std::string(10, 'x') + " [5968 more bytes left out]"},
    // Never inside a UTF-8 sequence: 2016 two-byte letters fill 4032 bytes, the cut is at 4032.
    {"Utf8", repeat("\xC3\xA9", 5000), "\xC3\xA9 [5968 more bytes left out]"},
};
INSTANTIATE_TEST_SUITE_P(Table, BoundFailureTextTest, testing::ValuesIn(kBoundCases),
                         [](const auto& p) { return p.param.testName; });

// A validation failure of many stations is one short text that says how many lines it left out.
TEST(ParseConfLimitsTest, LongValidationTextIsShortened) {
  TempDir dir;
  Config conf;
  const std::string path = dir.Write(
      "many.json", "{\"api_key\": \"k\", \"stations\": [" + repeat("{}", 15000, ",") + "]}");
  const Result<void> r = parseConf(path, conf);
  ASSERT_FALSE(r);
  const std::string& m = r.error().message;
  EXPECT_LE(m.size(), kMaxFailureText);
  EXPECT_EQ(m.substr(0, m.find('\n')),
            "Key: 'Config.Stations[0].ID' Error:Field validation for 'ID' failed on the 'required' "
            "tag");
  const std::string tail = " more lines left out]";
  ASSERT_GE(m.size(), tail.size());
  EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
  const std::size_t kept = static_cast<std::size_t>(std::count(m.begin(), m.end(), '\n'));
  EXPECT_EQ(m.substr(m.rfind('[')), "[" + std::to_string(15000 - kept) + tail);
}

// A text beyond a bound fails the load with the bound and the file's path.
TEST(ParseConfLimitsTest, BoundFailureNamesTheFile) {
  TempDir dir;
  Config conf;
  const std::string path = dir.Write("deep.toml", kToml + repeat("a", 300000, ".") + " = 1\n");
  const Result<void> r = parseConf(path, conf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, path + ": toml: line 4: " + kParts);
}

// Only regular files are read; nothing else can hold the load.
TEST(ParseConfLimitsTest, FifoWithSilentWriterIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // A writer that holds the FIFO open and never writes.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  auto done = std::async(std::launch::async, [&] {
    Config conf;
    return parseConf(fifo, conf);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the load blocked on the FIFO";
  const Result<void> r = done.get();
  close(writer);
  close(reader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + fifo + ": not a regular file");
}

struct SpecialCase {
  std::string testName;
  std::string path;
};
void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.testName; }
class SpecialFileTest : public testing::TestWithParam<SpecialCase> {};
TEST_P(SpecialFileTest, IsNotRead) {
  Config conf;
  const Result<void> r = parseConf(GetParam().path, conf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + GetParam().path + ": not a regular file");
}
INSTANTIATE_TEST_SUITE_P(Table, SpecialFileTest,
                         testing::Values(SpecialCase{"DevZero", "/dev/zero"},
                                         SpecialCase{"DevNull", "/dev/null"}),
                         [](const auto& p) { return p.param.testName; });

TEST(ParseConfLimitsTest, SocketIsRefused) {
  TempDir dir;
  const std::string path = dir.path() + "/sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Config conf;
  const Result<void> r = parseConf(path, conf);
  close(fd);
  ASSERT_FALSE(r);
  // A socket cannot be opened at all.
  EXPECT_EQ(r.error().message, "open " + path + ": no such device or address");
}

// The TLS files go through the same reader.
TEST(TlsLimitsTest, FifoAsCertificateIsRefused) {
  TempDir dir;
  const std::string fifo = dir.path() + "/cert.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ConfigDraft d;
  d.TlsConfig.emplace();
  d.TlsConfig->Enabled = true;
  d.TlsConfig->CertPath = fifo;
  auto done = std::async(std::launch::async, [&] { return LoadTlsMaterial(d); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Result<void> r = done.get();
  close(writer);
  close(reader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + fifo + ": not a regular file");
}

}  // namespace
}  // namespace skyvane
