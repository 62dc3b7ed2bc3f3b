/*
 * Calls the handler from MakeExpositionHandler directly with hand-made requests, with no server in
 * between, and checks status, headers and body. The handler adds its own in-flight gauge and
 * request counter to what the Registry holds. A request is counted only after its body is
 * rendered, so each answer shows the total before itself, and the expected numbers in these tests
 * rest on that. The later tests cover failure, reuse and lifetime of the body buffer, and parallel
 * scrapes.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "unit/metrics/test_util.h"

namespace skyvane::metrics {
namespace {

using testing_util::Gunzip;

// Names are compared with exact case and the first match wins. The marker for a missing header
// keeps it apart from one that is present but empty.
std::string header(const http::Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

http::Response scrape(const http::Handler& h, std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string method = "GET") {
  http::Request req;
  req.method = std::move(method);
  req.target = "/metrics";
  req.headers = std::move(headers);
  http::Response resp;
  h(req, resp);
  return resp;
}

// The gauge reads 1 because the scrape being answered counts itself. The text stops before the
// counter's samples, since those change from scrape to scrape.
constexpr const char* kHandlerSeries =
    "# HELP scrapio_metric_handler_requests_in_flight Current number of scrapes being served.\n"
    "# TYPE scrapio_metric_handler_requests_in_flight gauge\n"
    "scrapio_metric_handler_requests_in_flight 1\n"
    "# HELP scrapio_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"
    "# TYPE scrapio_metric_handler_requests_total counter\n";

TEST(ExpositionTest, FirstAndSecondScrape) {
  Registry r;
  const http::Handler h = MakeExpositionHandler(r);
  const http::Response first = scrape(h);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(header(first, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(header(first, "Content-Encoding"), "<absent>");
  // All three status codes are present at 0 from the start, before any request has been counted.
  EXPECT_EQ(first.Body(), std::string(kHandlerSeries) +
                              "scrapio_metric_handler_requests_total{code=\"200\"} 0\n"
                              "scrapio_metric_handler_requests_total{code=\"500\"} 0\n"
                              "scrapio_metric_handler_requests_total{code=\"503\"} 0\n");
  const http::Response second = scrape(h);
  EXPECT_EQ(second.Body(), std::string(kHandlerSeries) +
                               "scrapio_metric_handler_requests_total{code=\"200\"} 1\n"
                               "scrapio_metric_handler_requests_total{code=\"500\"} 0\n"
                               "scrapio_metric_handler_requests_total{code=\"503\"} 0\n");
}

TEST(ExpositionTest, WeatherFamiliesAbsentUntilSet) {
  Registry r;
  auto& temp = r.AddGauge("thermals_outdoor_temp", "Outdoor temperature in degrees celcius", "station");
  const http::Handler h = MakeExpositionHandler(r);
  // A family without samples must not even leave its HELP and TYPE lines, so the search is for the
  // bare name prefix.
  EXPECT_EQ(scrape(h).Body().find("thermals_"), std::string_view::npos);
  temp.WithLabelValue("Backyard").Set(12.25);
  EXPECT_NE(scrape(h).Body().find("thermals_outdoor_temp{station=\"Backyard\"} 12.25\n"), std::string_view::npos);
}

TEST(ExpositionTest, GzipAnswer) {
  Registry r;
  r.AddGauge("thermals_outdoor_temp", "t", "station").WithLabelValue("x").Set(1);
  const http::Handler h = MakeExpositionHandler(r);
  const http::Response plain = scrape(h);
  // The header name is in lower case here and capitalised in other tests: the handler must find it
  // either way.
  const http::Response gz = scrape(h, {{"accept-encoding", "gzip"}});
  EXPECT_EQ(header(gz, "Content-Encoding"), "gzip");
  std::string inflated;
  ASSERT_TRUE(Gunzip(gz.Body(), inflated));
  // Only the request counter moved between the two scrapes.
  std::string want(plain.Body());
  // The plain scrape ran first and was counted, so the gzip body shows 1 where the plain one shows
  // 0. The 14 characters replaced are the label set, the blank and the digit.
  want.replace(want.find("{code=\"200\"} 0"), 14, "{code=\"200\"} 1");
  EXPECT_EQ(inflated, want);
}

TEST(ExpositionTest, DelimitedAnswer) {
  Registry r;
  const http::Handler h = MakeExpositionHandler(r);
  const http::Response resp = scrape(
      h, {{"Accept", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"}});
  EXPECT_EQ(header(resp, "Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=underscores");
  std::vector<io::prometheus::client::MetricFamily> families;
  ASSERT_TRUE(testing_util::ParseDelimited(resp.Body(), families));
  // With an otherwise empty registry only the handler's own two families appear: the gauge, then
  // the counter with one metric for each of its three codes.
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[1].metric_size(), 3);
}

// HEAD must announce the same encoding and type as a GET would, yet carry no body. The GET that
// follows shows a count of 1, which can only come from the HEAD.
TEST(ExpositionTest, HeadHasHeadersNoBodyAndIsCounted) {
  Registry r;
  const http::Handler h = MakeExpositionHandler(r);
  const http::Response head = scrape(h, {{"Accept-Encoding", "gzip"}}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(head, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_TRUE(head.Body().empty());
  EXPECT_NE(scrape(h).Body().find("{code=\"200\"} 1\n"), std::string_view::npos);
}

class FailingCollector : public Collector {
 public:
  Result<void> Collect(std::vector<FamilySnapshot>&) override { return Error{"disk on fire"}; }
};

TEST(ExpositionTest, GatherFailureIs500AndCounted) {
  Registry r;
  const http::Handler h = MakeExpositionHandler(r);
  // Added after the handler was made, so the handler has to consult the registry at scrape time
  // and not a list taken earlier.
  r.AddCollector(std::make_unique<FailingCollector>());
  http::Request req;
  req.method = "GET";
  req.headers = {{"Accept-Encoding", "gzip"}};
  http::Response resp;
  // A stale encoding header is planted on the response. The error body is plain text even though
  // the client accepts gzip, so leaving the header in place would make the client decode it
  // wrongly.
  resp.headers.emplace_back("Content-Encoding", "br");
  h(req, resp);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(header(resp, "Content-Encoding"), "<absent>");
  EXPECT_EQ(header(resp, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(resp, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(resp.Body(), "An error has occurred while serving metrics:\n\ndisk on fire\n");
  // Adding a name that already exists gives back the existing counter, which is how the test reads
  // it. Another scrape could not show the value, because the collector would fail again.
  auto& counter = r.AddCounter("scrapio_metric_handler_requests_total", "", "code", Refresh::kPerScrape);
  EXPECT_EQ(counter.WithLabelValue("500").Value(), 1);
  EXPECT_EQ(counter.WithLabelValue("200").Value(), 0);
}

TEST(ExpositionTest, BodyBufferIsReusedOnceReleased) {
  Registry r;
  r.AddGauge("g", "h", "l").WithLabelValue("x").Set(1);
  const http::Handler h = MakeExpositionHandler(r);
  const char* first = nullptr;
  {
    const http::Response resp = scrape(h);
    // Only the address is kept. It is compared after the response is gone but never dereferenced.
    first = resp.sharedBody->data();
  }
  const http::Response again = scrape(h);
  // The inner block released the only response, so its buffer is free to be handed out again.
  EXPECT_EQ(again.sharedBody->data(), first);
  // Still held: the next scrape gets another buffer.
  const http::Response third = scrape(h);
  EXPECT_NE(third.sharedBody->data(), again.sharedBody->data());
}

TEST(ExpositionTest, ResponsesOutliveHandler) {
  http::Response kept;
  {
    Registry r;
    r.AddGauge("g", "h", "").WithLabelValue("").Set(1);
    // The handler is a temporary that dies with this statement and the registry dies with the
    // block, so the response must keep its body alive by itself. An empty label name renders the
    // sample without braces, as "g 1".
    kept = scrape(MakeExpositionHandler(r));
  }
  EXPECT_NE(kept.Body().find("g 1\n"), std::string_view::npos);
}

TEST(ExpositionTest, ConcurrentScrapesCountEveryOne) {
  Registry r;
  auto& g = r.AddGauge("thermals_outdoor_temp", "t", "station");
  const http::Handler h = MakeExpositionHandler(r);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. Odd threads ask for
    // gzip and even ones do not, so both paths run at once while the seven series S0 to S6 are
    // created and set.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        g.WithLabelValue("S" + std::to_string(i % 7)).Set(i);
        const http::Response resp = scrape(h, t % 2 ? std::vector<std::pair<std::string, std::string>>{
                                                          {"Accept-Encoding", "gzip"}}
                                                    : std::vector<std::pair<std::string, std::string>>{});
        EXPECT_EQ(resp.status, 200);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Copied into a string because the temporary response ends with this statement. Four threads of
  // 50 scrapes make 200, and a gauge back at 1 shows that every earlier scrape left it.
  const std::string body(scrape(h).Body());
  EXPECT_NE(body.find("scrapio_metric_handler_requests_total{code=\"200\"} 200\n"), std::string::npos);
  EXPECT_NE(body.find("scrapio_metric_handler_requests_in_flight 1\n"), std::string::npos);
}

}  // namespace
}  // namespace skyvane::metrics
