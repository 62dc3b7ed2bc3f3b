// Request framing on the wire: every request whose length is uncertain gets one 400 and the
// connection ends; nothing sent after it is answered.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/server.h"
#include "unit/http/http_test_util.h"

namespace skyvane::http {
namespace {

using testing_util::Client;
using testing_util::RunningServer;

// Statuses of the answers in a byte stream, each framed by its Content-Length; -1 for bytes that
// do not form an answer.
std::vector<int> Statuses(std::string stream) {
  std::vector<int> out;
  while (!stream.empty()) {
    const auto end = stream.find("\r\n\r\n");
    if (end == std::string::npos || stream.compare(0, 9, "HTTP/1.1 ") != 0) {
      out.push_back(-1);
      break;
    }
    const std::string head = stream.substr(0, end + 2);
    out.push_back(std::stoi(head.substr(9, 3)));
    const auto cl = head.find("\r\nContent-Length: ");
    if (cl == std::string::npos) {
      out.push_back(-1);
      break;
    }
    const std::size_t length = std::stoul(head.substr(cl + 18));
    if (stream.size() < end + 4 + length) {
      out.push_back(-1);
      break;
    }
    stream.erase(0, end + 4 + length);
  }
  return out;
}

struct FramingCase {
  std::string testName;
  std::string request;        // sent as is, followed by a request that asks to close
  std::vector<int> statuses;  // every answer; 400 closes, so the request after it is unanswered
};
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.testName; }

// A server answering GET /metrics on a free loopback port, and a client connected to it.
template <class Case>
class ServedTest : public testing::TestWithParam<Case> {
 protected:
  ServedTest() {
    router_.Handle("GET /metrics", [](const Request&, Response& res) { res.body = "m 1\n"; });
  }
  // Null when the server does not start or the client cannot connect.
  std::unique_ptr<Client> Connect() {
    if (!rs_.Start({"127.0.0.1:0", nullptr})) return nullptr;
    auto client = std::make_unique<Client>(rs_.Port());
    if (!client->Connected()) return nullptr;
    return client;
  }
  Router router_;
  RunningServer rs_{router_};
};

class FramingTest : public ServedTest<FramingCase> {};

const std::string kGet = "GET /metrics HTTP/1.1\r\nHost: t\r\n";
const std::string kNext = "GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

TEST_P(FramingTest, AnswersAndClosesAsFramed) {
  const auto& c = GetParam();
  const auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(c.request + kNext));
  // Every case ends with the connection closed by the server, so this read is bounded.
  EXPECT_EQ(Statuses(client->ReadAll()), c.statuses);
}

const std::vector<FramingCase> kFramingCases = {
    // Transfer-Encoding: only a single final "chunked" frames a body.
    {"TeGzip", kGet + "Transfer-Encoding: gzip\r\n\r\n", {400}},
    {"TeGzipPost", "POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", {400}},
    {"TeChunkedThenGzip", kGet + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", {400}},
    {"TeChunkedTwice", kGet + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", {400}},
    {"TeChunkedTwoFields",
     kGet + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     {400}},
    {"TeEmpty", kGet + "Transfer-Encoding: \r\n\r\n", {400}},
    {"TeIdentity", kGet + "Transfer-Encoding: identity\r\n\r\n", {400}},
    {"TeBadList", kGet + "Transfer-Encoding: chunked;x\r\n\r\n0\r\n\r\n", {400}},
    {"TeInHttp10", "GET /metrics HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}},
    {"TeChunked", kGet + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", {200, 200}},
    {"TeChunkedCapitals", kGet + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", {200, 200}},
    {"TeGzipThenChunked", kGet + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {200, 200}},
    {"TeTwoFieldsEndingChunked",
     kGet + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     {200, 200}},
    {"TeChunkedBadChunk", kGet + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", {400}},
    {"TeChunkedLengthLies",
     kGet + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
     {400}},
    // Content-Length together with Transfer-Encoding, in either order.
    {"ClThenTe", kGet + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}},
    {"TeThenCl", kGet + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", {400}},
    {"TeGzipAndCl", kGet + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", {400}},
    // Content-Length: one field of digits only.
    {"ClValid", kGet + "Content-Length: 5\r\n\r\nhello", {200, 200}},
    {"ClZero", kGet + "Content-Length: 0\r\n\r\n", {200, 200}},
    {"ClBlanksAround", kGet + "Content-Length:  5 \r\n\r\nhello", {200, 200}},
    {"ClRepeated", kGet + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", {400}},
    {"ClDiffering", kGet + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", {400}},
    {"ClList", kGet + "Content-Length: 5, 5\r\n\r\nhello", {400}},
    {"ClSign", kGet + "Content-Length: +5\r\n\r\nhello", {400}},
    {"ClNegative", kGet + "Content-Length: -1\r\n\r\n", {400}},
    {"ClHex", kGet + "Content-Length: 0x5\r\n\r\nhello", {400}},
    {"ClEmpty", kGet + "Content-Length: \r\n\r\n", {400}},
    {"ClHuge", kGet + "Content-Length: 99999999999999999999999\r\n\r\n", {400}},
    // "Expect: 100-continue": a body is never asked for, so the connection ends after the answer;
    // without a body there is nothing to wait for and the connection stays.
    {"ExpectContinueWithBody",
     kGet + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
     {200}},
    {"ExpectContinueNoBody", kGet + "Expect: 100-continue\r\n\r\n", {200, 200}},
    {"ExpectContinueZeroLength",
     kGet + "Expect: 100-continue\r\nContent-Length: 0\r\n\r\n",
     {200, 200}},
    // Header lines.
    {"ObsFold", kGet + "X-A: a\r\n b\r\n\r\n", {400}},
    {"ObsFoldTab", kGet + "X-A: a\r\n\tb\r\n\r\n", {400}},
    {"ObsFoldEmptyFirst", kGet + "X-A:\r\n b\r\n\r\n", {400}},
    {"BlankBeforeFirstField", "GET /metrics HTTP/1.1\r\n Host: t\r\n\r\n", {400}},
    {"BlankBeforeColon", "GET /metrics HTTP/1.1\r\nHost : t\r\n\r\n", {400}},
    {"BareCrInValue", kGet + "X-A: a\rb\r\n\r\n", {400}},
    {"BareCrInTarget", "GET /met\rrics HTTP/1.1\r\nHost: t\r\n\r\n", {400}},
    {"BareCrInName", kGet + "X\r-A: b\r\n\r\n", {400}},
    {"BareLfInValue", kGet + "X-A: a\nb\r\n\r\n", {400}},
    {"NulInValue", kGet + std::string("X-A: a\0b\r\n\r\n", 12), {400}},
    {"NulInName", kGet + std::string("X\0A: b\r\n\r\n", 10), {400}},
    {"NulInTarget", std::string("GET /met\0rics HTTP/1.1\r\nHost: t\r\n\r\n", 35), {400}},
    {"NulInMethod", std::string("G\0T /metrics HTTP/1.1\r\nHost: t\r\n\r\n", 35), {400}},
    {"DelInValue",
     kGet + "X-A: a\x7f"
            "b\r\n\r\n",
     {400}},
    {"TabInValue", kGet + "X-A: a\tb\r\n\r\n", {200, 200}},
    {"ObsTextInValue", kGet + "X-A: caf\xc3\xa9\r\n\r\n", {200, 200}},
    // Request line.
    {"TwoBlanksBeforeTarget", "GET  /metrics HTTP/1.1\r\nHost: t\r\n\r\n", {400}},
    {"TwoBlanksBeforeVersion", "GET /metrics  HTTP/1.1\r\nHost: t\r\n\r\n", {400}},
    {"LowerCaseVersion", "GET /metrics http/1.1\r\nHost: t\r\n\r\n", {400}},
    {"NoVersion", "GET /metrics\r\nHost: t\r\n\r\n", {400}},
    // Absolute form: routed by its path, whatever the Host header says.
    {"AbsoluteForm", "GET http://other.test/metrics HTTP/1.1\r\nHost: t\r\n\r\n", {200, 200}},
    {"AbsoluteFormWithPort",
     "GET http://other.test:9130/metrics?x=1 HTTP/1.1\r\nHost: t\r\n\r\n",
     {200, 200}},
    {"AbsoluteFormHttps", "GET https://other.test/metrics HTTP/1.1\r\nHost: t\r\n\r\n", {200, 200}},
    {"AbsoluteFormOtherPath", "GET http://t/nothing HTTP/1.1\r\nHost: t\r\n\r\n", {404, 200}},
    {"AbsoluteFormNoPath", "GET http://t HTTP/1.1\r\nHost: t\r\n\r\n", {301, 200}},
    {"AuthorityForm", "CONNECT t:443 HTTP/1.1\r\nHost: t\r\n\r\n", {400}},
    // The smuggling pair: the "body" of an unframed request is never answered as a request.
    {"SmugglingPair",
     kGet + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\nGET /nothing HTTP/1.1\r\nHost: "
            "t\r\n\r\n",
     {400}},
    {"SmugglingPairNoLength",
     kGet + "Transfer-Encoding: gzip\r\n\r\nGET /nothing HTTP/1.1\r\nHost: t\r\n\r\n",
     {400}},
};
INSTANTIATE_TEST_SUITE_P(Table, FramingTest, testing::ValuesIn(kFramingCases),
                         [](const auto& p) { return p.param.testName; });

// A request that is all the peer sends, the connection left open: whole, and a byte per read.
// A request line whose version the header's end cuts short is refused at once, however it
// arrives, rather than left waiting for more until the read's time limit.
struct AloneCase {
  std::string testName;
  std::string request;
  bool bytewise = false;
  std::vector<int> statuses;
};
void PrintTo(const AloneCase& c, std::ostream* os) { *os << c.testName; }

class AloneTest : public ServedTest<AloneCase> {};

TEST_P(AloneTest, IsAnsweredWithoutMore) {
  const auto& c = GetParam();
  const auto client = Connect();
  ASSERT_NE(client, nullptr);
  if (c.bytewise) {
    for (const char ch : c.request) {
      ASSERT_TRUE(client->Send(std::string(1, ch)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } else {
    ASSERT_TRUE(client->Send(c.request));
  }
  // Every case ends with the server closing, so this read is bounded.
  EXPECT_EQ(Statuses(client->ReadAll()), c.statuses);
}

std::vector<AloneCase> AloneCases() {
  const std::vector<AloneCase> requests = {
      {"EmptyVersion", "GET /metrics \r\n\r\n", false, {400}},
      {"ShortVersion", "GET /metrics H\r\n\r\n", false, {400}},
      {"ThreeLetterVersion", "GET /metrics HTT\r\n\r\n", false, {400}},
      {"Valid", "GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, {200}},
      {"ValidHttp10", "GET /metrics HTTP/1.0\r\n\r\n", false, {200}},
  };
  std::vector<AloneCase> out;
  for (const auto& r : requests) {
    out.push_back(r);
    out.push_back({r.testName + "Bytewise", r.request, true, r.statuses});
  }
  return out;
}
INSTANTIATE_TEST_SUITE_P(Table, AloneTest, testing::ValuesIn(AloneCases()),
                         [](const auto& p) { return p.param.testName; });

// A refused request read as HEAD gets the refusal's header alone, with the Content-Length a GET
// would get, and the connection ends right after it.
struct HeadRefusalCase {
  std::string testName;
  std::string request;
  std::string answer;  // everything the server sends before it closes
};
void PrintTo(const HeadRefusalCase& c, std::ostream* os) { *os << c.testName; }

class HeadRefusalTest : public ServedTest<HeadRefusalCase> {};

TEST_P(HeadRefusalTest, SendsHeaderOnlyAndCloses) {
  const auto& c = GetParam();
  const auto client = Connect();
  ASSERT_NE(client, nullptr);
  // Sent from a thread: the server stops reading at a refusal, so a long send may not finish.
  std::thread sender([&] { (void)client->Send(c.request + kNext); });
  EXPECT_EQ(client->ReadAll(), c.answer);
  sender.join();
}

const std::string kHead400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "15\r\nConnection: close\r\n\r\n";
const std::string kHead431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nContent-Length: 35\r\nConnection: close\r\n\r\n";

const std::vector<HeadRefusalCase> kHeadRefusalCases = {
    {"BadHeaderLine", "HEAD /metrics HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", kHead400},
    {"SmugglingFraming", "HEAD /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
     kHead400},
    {"TwoLengths",
     "HEAD /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
     kHead400},
    {"BadChunk",
     "HEAD /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", kHead400},
    {"HeaderTooLarge",
     "HEAD /metrics HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
     kHead431},
    // The same refusals to a GET keep their content.
    {"GetBadHeaderLine", kGet + "Bad Header\r\n\r\n", kHead400 + "400 Bad Request"},
    {"GetHeaderTooLarge", kGet + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
     kHead431 + "431 Request Header Fields Too Large"},
};
INSTANTIATE_TEST_SUITE_P(Table, HeadRefusalTest, testing::ValuesIn(kHeadRefusalCases),
                         [](const auto& p) { return p.param.testName; });

}  // namespace
}  // namespace skyvane::http
