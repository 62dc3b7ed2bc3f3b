/*
 * Compresses known text with zlib, passes it to DecodeContent with a header table and checks the
 * body and headers that come back, both changed in place. The table covers the accepted encodings,
 * the refused ones and damaged input; the tests after it cover truncation and the bound on the
 * decoded size.
 */
#include "client/content_decoding.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

#include "unit/zlib_util.h"

namespace skyvane::client {
namespace {

// windowBits 15 + 16: gzip; -15: raw deflate; 15: zlib wrapper.
std::string Compress(const std::string& in, int windowBits) {
  std::string out = testing_util::Deflated(in, 9, windowBits, 9);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_FALSE(out.empty());
  return out;
}

const std::string kText = "{\"observations\":[{\"humidity\":50}]}";

struct DecodeCase {
  std::string testName;
  std::string encoding;  // Content-Encoding value; "-" for none
  std::string body;
  std::string wantBody;   // when it succeeds
  std::string wantError;  // empty: success
  bool headersDropped = false;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.testName; }

class DecodeContentTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeContentTest, Decodes) {
  const DecodeCase& c = GetParam();
  HeaderTable headers{{"Content-Length", {"12"}}, {"Content-Type", {"application/json"}}};
  // "-" leaves the header out, while the "Blank" row sends one holding a single space, which must
  // survive decoding.
  if (c.encoding != "-") headers["Content-Encoding"] = {c.encoding};
  std::string body = c.body;
  const Result<void> r = DecodeContent(headers, body);
  if (c.wantError.empty()) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(body, c.wantBody);
    // The header is missing either because decoding removed it or because the row never set it.
    EXPECT_EQ(headers.count("Content-Encoding") == 0, c.headersDropped || c.encoding == "-");
    EXPECT_EQ(headers.count("Content-Length") == 0, c.headersDropped);
    EXPECT_EQ(headers.count("Content-Type"), 1u);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.wantError);
  }
}

// Decoding drops both the encoding and the length header, since neither describes the decoded
// body. Encoding names must match exactly, and lists are refused. A zlib wrapper starts with 0x78,
// whose low three bits are 0; raw deflate reads that as a stored block, and the bytes after it
// fail as block lengths. Input cut short is a success with whatever could be decoded, even
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeContentTest,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"None", "-", kText, kText, "", false},
        {"Blank", " ", kText, kText, "", false},
        {"Gzip", "gzip", Compress(kText, 31), kText, "", true},
        {"GzipTwoMembers", "gzip", Compress("ab", 31) + Compress("cd", 31), "abcd", "", true},
        {"RawDeflate", "deflate", Compress(kText, -15), kText, "", true},
        {"GzipTruncatedKeepsWhatArrived", "gzip",
         Compress(std::string(4000, 'x'), 31).substr(0, 20), "", "", true},
        {"EmptyBodyWithGzip", "gzip", "", "", "", true},
        {"ZlibWrappedIsNotRawDeflate", "deflate", Compress(kText, 15), "",
         "flate: invalid stored block lengths"},
        {"GzipCaseMatters", "GZIP", Compress(kText, 31), "",
         "unsupported Content-Encoding \"GZIP\""},
        {"Brotli", "br", "abc", "", "unsupported Content-Encoding \"br\""},
        {"ListOfEncodings", "gzip, deflate", "abc", "",
         "unsupported Content-Encoding \"gzip, deflate\""},
        {"CorruptGzip", "gzip", "not gzip at all", "", "gzip: incorrect header check"},
    }),
    [](const auto& p) { return p.param.testName; });

TEST(DecodeContentTest, TruncatedStreamKeepsDecodedPrefix) {
  const std::string big(200000, 'y');
  const std::string gz = Compress(big, 31);
  HeaderTable headers{{"Content-Encoding", {"gzip"}}};
  std::string body = gz.substr(0, gz.size() - 10);  // the trailer and a little data missing
  ASSERT_TRUE(DecodeContent(headers, body));
  EXPECT_GT(body.size(), 0u);
  // How much comes out before the cut is not fixed, so the result is compared with a prefix of its
  // own length.
  EXPECT_EQ(body, big.substr(0, body.size()));
}

TEST(DecodeContentTest, GzipBombStopsAtTheBound) {
  const std::string gz = Compress(std::string(64 * 1024 * 1024, '\0'), 31);
  // The compressed body must be well under the 1 MiB bound, so that the error below can only come
  // from the decoded size.
  ASSERT_LT(gz.size(), 200'000u);
  HeaderTable headers{{"Content-Encoding", {"gzip"}}};
  std::string body = gz;
  const Result<void> r = DecodeContent(headers, body, 1024 * 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrBodyTooLarge);
}

// The bound is inclusive: 1000 decoded bytes pass a limit of 1000.
TEST(DecodeContentTest, BodyExactlyAtTheBoundIsKept) {
  const std::string text(1000, 'z');
  HeaderTable headers{{"Content-Encoding", {"gzip"}}};
  std::string body = Compress(text, 31);
  ASSERT_TRUE(DecodeContent(headers, body, 1000));
  EXPECT_EQ(body, text);
}

}  // namespace
}  // namespace skyvane::client
