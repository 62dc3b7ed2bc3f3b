/*
 * Pins the exact text HttpError produces for an exchange: status and masked URL, then request
 * headers, response headers and, if there is one, the body. MakeExchange builds the input with the
 * real key in its URL, and each expected message is put together from kMaskedUrl and kRequestPart.
 */
#include "weather/http_error.h"

#include <string>

#include <gtest/gtest.h>

namespace skyvane::weather {
namespace {

const std::string kUrl =
    "https://obs.test/v2/pws/observations/current?apiKey=SECRETKEY123&format=json&"
    "numericPrecision=decimal&stationId=K1&units=m";
const std::string kMaskedUrl =
    "https://obs.test/v2/pws/observations/current?apiKey=********************&format=json&"
    "numericPrecision=decimal&stationId=K1&units=m";
// Headers appear in name order, so Accept-Encoding comes first although the exchanges list it
// second. Names are indented by two tabs and values by three.
const std::string kRequestPart =
    "\tRequest headers:\n"
    "\t\tAccept-Encoding:\n\t\t\tgzip, deflate\n"
    "\t\tUser-Agent:\n\t\t\tSkyVane/1 (x)\n";

// Fills in a finished exchange with a fixed request and the given answer. No method is set, yet
// the messages read "on GET".
client::Exchange MakeExchange(int code, std::string status, client::HeaderTable headers,
                              std::string body) {
  client::Exchange e;
  e.request.url = kUrl;
  e.request.headers = {{"User-Agent", {"SkyVane/1 (x)"}}, {"Accept-Encoding", {"gzip, deflate"}}};
  client::HttpResponse r;
  r.statusCode = code;
  r.status = std::move(status);
  r.headers = std::move(headers);
  r.body = std::move(body);
  e.response = std::move(r);
  return e;
}

struct MessageCase {
  std::string testName;
  client::Exchange exchange;
  std::string want;
};
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.testName; }

class HttpErrorTest : public testing::TestWithParam<MessageCase> {};

TEST_P(HttpErrorTest, Message) {
  const HttpError err(GetParam().exchange);
  EXPECT_EQ(err.Error(), GetParam().want);
  // Building the message must not use up or change the exchange, so a second call has to give the
  // same text.
  EXPECT_EQ(err.Error(), err.Error());
  EXPECT_EQ(err.Error().find("SECRETKEY123"), std::string::npos);
}

// An empty body leaves out the body heading, and the message ends with a line feed; otherwise the
// body is trimmed and nothing follows it. Several values of one header each get their own line,
// and a header without values still shows its name.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpErrorTest,
    testing::ValuesIn(std::vector<MessageCase>{
        {"EmptyBodyEndsWithLineFeed",
         MakeExchange(401, "401 Unauthorized", {{"Content-Length", {"0"}}}, ""),
         "received 401 Unauthorized on GET " + kMaskedUrl + ":\n" + kRequestPart +
             "\tResponse headers:\n\t\tContent-Length:\n\t\t\t0\n"},
        {"BodyTrimmed",
         MakeExchange(500, "500 Internal Server Error", {{"Content-Type", {"text/plain"}}},
                      "  \n\t Internal failure \n\n  "),
         "received 500 Internal Server Error on GET " + kMaskedUrl + ":\n" + kRequestPart +
             "\tResponse headers:\n\t\tContent-Type:\n\t\t\ttext/plain\nResponse body:\nInternal "
             "failure"},
        {"MultiValuedHeader",
         MakeExchange(503, "503 Service Unavailable", {{"X-Trace", {"first", "second"}}}, "busy"),
         "received 503 Service Unavailable on GET " + kMaskedUrl + ":\n" + kRequestPart +
             "\tResponse headers:\n\t\tX-Trace:\n\t\t\tfirst\n\t\t\tsecond\nResponse body:\nbusy"},
        {"JsonBodyNotReindented", MakeExchange(404, "404 Not Found", {}, "{\"success\":false}\n"),
         "received 404 Not Found on GET " + kMaskedUrl + ":\n" + kRequestPart +
             "\tResponse headers:\nResponse body:\n{\"success\":false}"},
        {"NameWithoutValues", MakeExchange(404, "404 Not Found", {{"X-Empty", {}}}, ""),
         "received 404 Not Found on GET " + kMaskedUrl + ":\n" + kRequestPart +
             "\tResponse headers:\n\t\tX-Empty:\n"},
    }),
    [](const auto& p) { return p.param.testName; });

// With no answer the status is empty, which leaves two blanks after "received", and the response
// heading stands with nothing below it.
TEST(HttpErrorTest, WithoutResponse) {
  client::Exchange e;
  e.request.url = kUrl;
  e.request.headers = {{"User-Agent", {"SkyVane/1 (x)"}}, {"Accept-Encoding", {"gzip, deflate"}}};
  EXPECT_EQ(HttpError(e).Error(),
            "received  on GET " + kMaskedUrl + ":\n" + kRequestPart + "\tResponse headers:\n");
}

}  // namespace
}  // namespace skyvane::weather
