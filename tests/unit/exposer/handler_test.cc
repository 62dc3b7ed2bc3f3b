/*
 * Tests the handler that answers metrics scrapes by calling it directly with a request and a
 * response object, so no server or socket takes part. A typical test fills a Registry, builds a
 * handler from it, scrapes and checks the status, headers and body. The handler's own in-flight
 * gauge and request counter live in that same registry, so the number and order of scrapes in a
 * test decide the counts it may expect. Some tests compare the owners and addresses of body pieces
 * to check caching and buffer lifetime. The last part fills a registry as the service does and
 * bounds the size of its gzip answers.
 */
#include "exposer/handler.h"

#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/collector.h"
#include "metrics/process_collector.h"
#include "metrics/registry.h"
#include "metrics/runtime_collector.h"
#include "unit/metrics/test_util.h"
#include "unit/zlib_util.h"
#include "weather/families.h"

namespace skyvane::exposer {
namespace {

using metrics::Collector;
using metrics::FamilySnapshot;
using metrics::Refresh;
using metrics::Registry;
using metrics::testing_util::Gunzip;

// Matches the name exactly, case included, and returns the first hit. A missing header gives
// "<absent>" rather than an empty string, so a test can tell the two apart.
std::string header(const http::Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

// Runs one scrape on the calling thread. The handler counts it, so even a scrape made just to look
// at something changes the counts in the next body.
http::Response scrape(const http::Handler& h,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string method = "GET") {
  http::Request req;
  req.method = std::move(method);
  req.target = "/metrics";
  req.headers = std::move(headers);
  http::Response resp;
  h(req, resp);
  return resp;
}

// Stops after the counter's TYPE line so that a test can append the three code samples with its
// own counts. The gauge reads 1 because the scrape being answered counts itself.
constexpr const char* kHandlerSeries =
    "# HELP scrapio_metric_handler_requests_in_flight Current number of scrapes being served.\n"
    "# TYPE scrapio_metric_handler_requests_in_flight gauge\n"
    "scrapio_metric_handler_requests_in_flight 1\n"
    "# HELP scrapio_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"
    "# TYPE scrapio_metric_handler_requests_total counter\n";

// A body is rendered before its own scrape is counted, so the first answer shows 0 for code 200
// and the second shows 1. The three codes are listed from the start, even at 0.
TEST(ExpositionTest, FirstAndSecondScrape) {
  Registry r;
  const http::Handler h = MakeExpositionHandler(r);
  const http::Response first = scrape(h);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(header(first, "Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(header(first, "Content-Encoding"), "<absent>");
  EXPECT_EQ(first.BodyText(), std::string(kHandlerSeries) +
                                  "scrapio_metric_handler_requests_total{code=\"200\"} 0\n"
                                  "scrapio_metric_handler_requests_total{code=\"500\"} 0\n"
                                  "scrapio_metric_handler_requests_total{code=\"503\"} 0\n");
  const http::Response second = scrape(h);
  EXPECT_EQ(second.BodyText(), std::string(kHandlerSeries) +
                                   "scrapio_metric_handler_requests_total{code=\"200\"} 1\n"
                                   "scrapio_metric_handler_requests_total{code=\"500\"} 0\n"
                                   "scrapio_metric_handler_requests_total{code=\"503\"} 0\n");
}

TEST(ExpositionTest, WeatherFamiliesAbsentUntilSet) {
  Registry r;
  auto& temp =
      r.AddGauge("thermals_outdoor_temp", "Outdoor temperature in degrees celcius", "station");
  const http::Handler h = MakeExpositionHandler(r);
  // Searching for the bare prefix also rules out HELP and TYPE lines: a family without samples
  // leaves no trace in the body.
  EXPECT_EQ(scrape(h).BodyText().find("thermals_"), std::string_view::npos);
  temp.WithLabelValue("Backyard").Set(12.25);
  EXPECT_NE(scrape(h).BodyText().find("thermals_outdoor_temp{station=\"Backyard\"} 12.25\n"),
            std::string_view::npos);
}

TEST(ExpositionTest, GzipAnswer) {
  Registry r;
  r.AddGauge("thermals_outdoor_temp", "t", "station").WithLabelValue("x").Set(1);
  const http::Handler h = MakeExpositionHandler(r);
  const http::Response plain = scrape(h);
  // The lower-case name checks that the handler finds request headers whatever their case.
  const http::Response gz = scrape(h, {{"accept-encoding", "gzip"}});
  EXPECT_EQ(header(gz, "Content-Encoding"), "gzip");
  std::string inflated;
  ASSERT_TRUE(Gunzip(gz.BodyText(), inflated));
  // Only the request counter moved between the two scrapes.
  std::string want(plain.BodyText());
  // The pattern {code="200"} 0 is 14 characters long, so exactly that sample is swapped. The plain
  // scrape came first and showed 0; the gzip scrape is the second and shows 1.
  want.replace(want.find("{code=\"200\"} 0"), 14, "{code=\"200\"} 1");
  EXPECT_EQ(inflated, want);
}

TEST(ExpositionTest, DelimitedAnswer) {
  Registry r;
  const http::Handler h = MakeExpositionHandler(r);
  const http::Response resp = scrape(
      h, {{"Accept",
           "application/"
           "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"}});
  EXPECT_EQ(header(resp, "Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; "
            "escaping=underscores");
  std::vector<io::prometheus::client::MetricFamily> families;
  ASSERT_TRUE(metrics::testing_util::ParseDelimited(resp.BodyText(), families));
  // The two families are the handler's own, as the registry holds nothing else. The second is the
  // request counter, with one metric for each of the codes 200, 500 and 503.
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[1].metric_size(), 3);
}

TEST(ExpositionTest, HeadHasHeadersNoBodyAndIsCounted) {
  Registry r;
  const http::Handler h = MakeExpositionHandler(r);
  const http::Response head = scrape(h, {{"Accept-Encoding", "gzip"}}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(head, "Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_TRUE(head.BodyText().empty());
  // This GET is the second request, so a count of 1 in its body can only come from the HEAD before
  // it.
  EXPECT_NE(scrape(h).BodyText().find("{code=\"200\"} 1\n"), std::string_view::npos);
}

// Fails at every gather without adding a family. Its message is what the test below expects to
// find in the error body.
class FailingCollector : public Collector {
 public:
  Result<void> Collect(std::vector<FamilySnapshot>&) override { return Error{"disk on fire"}; }
};

TEST(ExpositionTest, GatherFailureIs500AndCounted) {
  Registry r;
  const http::Handler h = MakeExpositionHandler(r);
  // Added after the handler was built, which shows that the handler gathers from the live registry
  // and not from a list taken at its creation.
  r.AddCollector(std::make_unique<FailingCollector>());
  http::Request req;
  req.method = "GET";
  req.headers = {{"Accept-Encoding", "gzip"}};
  http::Response resp;
  // Planted before the call: the error body is plain text, so the handler has to remove an
  // encoding already set on the response, as well as ignore the gzip the request offers.
  resp.headers.emplace_back("Content-Encoding", "br");
  h(req, resp);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(header(resp, "Content-Encoding"), "<absent>");
  EXPECT_EQ(header(resp, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(resp, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(resp.BodyText(), "An error has occurred while serving metrics:\n\ndisk on fire\n");
  // Registering the same name, type and label again hands back the existing counter, which gives
  // the test access to the handler's own counts without another scrape.
  auto& counter =
      r.AddCounter("scrapio_metric_handler_requests_total", "", "code", Refresh::PerScrape);
  EXPECT_EQ(counter.WithLabelValue("500").Value(), 1);
  EXPECT_EQ(counter.WithLabelValue("200").Value(), 0);
}

TEST(ExpositionTest, CachedRendersAreSharedAndBuffersReused) {
  Registry r;
  r.AddGauge("g", "h", "l").WithLabelValue("x").Set(1);
  const http::Handler h = MakeExpositionHandler(r);
  const char* cached = nullptr;
  const char* fresh = nullptr;
  {
    // The inner scope matters: the response must be destroyed before the next scrape, or its
    // buffer would still be in use and could not be handed out again.
    const http::Response resp = scrape(h);
    // "g" comes from the cache; the handler's own series are rendered at each scrape.
    ASSERT_EQ(resp.pieces.size(), 2u);
    // Only the addresses are kept, for comparison. The bytes behind them are not read once the
    // response is gone.
    cached = resp.pieces[0].bytes.data();
    fresh = resp.pieces[1].bytes.data();
  }
  const http::Response again = scrape(h);
  ASSERT_EQ(again.pieces.size(), 2u);
  EXPECT_EQ(again.pieces[0].bytes.data(), cached);  // referenced, not copied
  EXPECT_EQ(again.pieces[1].bytes.data(), fresh);   // the released buffer, reused
  // Still held: the next scrape gets another buffer but the same cached render.
  const http::Response third = scrape(h);
  ASSERT_EQ(third.pieces.size(), 2u);
  EXPECT_EQ(third.pieces[0].bytes.data(), cached);
  EXPECT_NE(third.pieces[1].bytes.data(), again.pieces[1].bytes.data());
}

TEST(ExpositionTest, HeldAnswerKeepsTheRenderItStartedWith) {
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    Registry r;
    auto& temp = r.AddGauge("thermals_outdoor_temp", "t", "station");
    for (int s = 0; s < 500; ++s) temp.WithLabelValue("S" + std::to_string(s)).Set(s);
    const http::Handler h = MakeExpositionHandler(r);
    std::vector<std::pair<std::string, std::string>> headers;
    if (gzip) headers = {{"Accept-Encoding", "gzip"}};
    const http::Response held = scrape(h, headers);
    // A separate copy of the bytes, so that a later change to the held body would show up in the
    // comparison.
    const std::string heldBytes = held.BodyText();
    // A weak pointer watches the render without keeping it alive, so the check at the end proves
    // that the held response itself owns it.
    std::weak_ptr<const void> heldRender = held.pieces.at(0).owner;
    // A refresh moves every value; the next answer shows them, the held one is unchanged.
    for (int s = 0; s < 500; ++s) temp.WithLabelValue("S" + std::to_string(s)).Set(s + 0.5);
    const http::Response next = scrape(h, headers);
    std::string nextText = next.BodyText();
    std::string heldText = held.BodyText();
    if (gzip) {
      // Input and output are the same string, so the input is passed as a temporary copy that
      // inflating cannot overwrite.
      ASSERT_TRUE(Gunzip(std::string(nextText), nextText));
      ASSERT_TRUE(Gunzip(std::string(heldText), heldText));
    }
    EXPECT_NE(nextText.find("station=\"S7\"} 7.5\n"), std::string::npos);
    EXPECT_NE(heldText.find("station=\"S7\"} 7\n"), std::string::npos);
    EXPECT_EQ(held.BodyText(), heldBytes);
    EXPECT_NE(next.pieces.at(0).owner, held.pieces.at(0).owner);
    EXPECT_FALSE(heldRender.expired());
  }
}

TEST(ExpositionTest, ResponsesOutliveHandler) {
  http::Response kept;
  {
    Registry r;
    r.AddGauge("g", "h", "").WithLabelValue("").Set(1);
    // The handler is a temporary that ends with this statement, and the registry ends with the
    // block. The body is read after both, so its pieces must own their bytes.
    kept = scrape(MakeExpositionHandler(r));
  }
  EXPECT_NE(kept.BodyText().find("g 1\n"), std::string_view::npos);
}

TEST(ExpositionTest, ConcurrentScrapesCountEveryOne) {
  Registry r;
  auto& g = r.AddGauge("thermals_outdoor_temp", "t", "station");
  const http::Handler h = MakeExpositionHandler(r);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The four threads write the same seven stations, S0 to S6, so label lookups, updates and
        // renders overlap on shared samples.
        g.WithLabelValue("S" + std::to_string(i % 7)).Set(i);
        const http::Response resp = scrape(
            h, t % 2 ? std::vector<std::pair<std::string, std::string>>{{"Accept-Encoding", "gzip"}}
                     : std::vector<std::pair<std::string, std::string>>{});
        EXPECT_EQ(resp.status, 200);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string body(scrape(h).BodyText());
  // 4 threads with 50 scrapes each make 200. The final scrape is not in its own count, and its
  // gauge of 1 shows that the earlier ones all left the in-flight count.
  EXPECT_NE(body.find("scrapio_metric_handler_requests_total{code=\"200\"} 200\n"),
            std::string::npos);
  EXPECT_NE(body.find("scrapio_metric_handler_requests_in_flight 1\n"), std::string::npos);
}

TEST(NewExpositionHandlerTest, ServesLikeMakeExpositionHandler) {
  Registry made;
  Registry registered;
  auto h = NewExpositionHandler(registered);
  ASSERT_TRUE(h.has_value()) << h.error().message;
  // Two registries are needed: on a shared one the second scrape would already show the first in
  // its count, and the bodies would differ.
  EXPECT_EQ(scrape(*h).BodyText(), scrape(MakeExpositionHandler(made)).BodyText());
}

TEST(NewExpositionHandlerTest, FailsWhenItsNameIsTakenOtherwise) {
  Registry r;
  // Same name and label as the handler's counter but a gauge, so the type alone causes the
  // conflict. It comes back as an error value.
  r.AddGauge("scrapio_metric_handler_requests_total", "h", "code");
  auto h = NewExpositionHandler(r);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message,
            "metric \"scrapio_metric_handler_requests_total\" registered again with a different "
            "type or label name");
}

}  // namespace
}  // namespace skyvane::exposer

namespace skyvane::exposer {
namespace {

// A registry as the service fills it: the process and run-time statistics, the build
// information, the handler's own families and every family a fetch publishes.
struct ServiceLikeRegistry {
  // Members are destroyed in reverse order, so the handler goes before the registry it was built
  // from.
  Registry registry;
  http::Handler handler;
  explicit ServiceLikeRegistry(int stations) {
    registry.AddCollector(metrics::NewProcessCollector());
    registry.AddCollector(metrics::NewRuntimeCollector());
    FamilySnapshot build;
    build.name = "skyvane_build_info";
    build.help = "A metric with a constant '1' value labeled by the version.";
    build.constLabels = {{"revision", "0123abcd"}, {"tag", "v0.1.0"}, {"version", "0.1.0"}};
    build.samples = {{"", 1}};
    registry.AddCollector(metrics::NewStaticCollector(std::move(build)));
    registry
        .AddGauge("skyvane_config_last_reload_successful", "Whether the last reload worked.", "")
        .WithLabelValue("")
        .Set(1);
    int f = 0;
    for (const weather::FamilySpec& spec : weather::kFamilySpecs) {
      auto& family = registry.AddGauge(std::string(spec.name), std::string(spec.help),
                                       std::string(spec.labelName));
      ++f;
      // A family without a label name can hold just one sample, so it gets the same single value
      // however many stations there are.
      if (spec.labelName.empty()) {
        family.WithLabelValue("").Set(1.25);
        continue;
      }
      for (int s = 0; s < stations; ++s) {
        // Values as stations report them: one or two decimals, varying by station.
        family.WithLabelValue("KCASANFR" + std::to_string(100 + s))
            .Set(((s * 7919 + f * 131) % 2000) / 10.0 - 20);
      }
    }
    handler = MakeExpositionHandler(registry);
  }
};

// The parameter is the number of stations. Few stations make the per-scrape families a large share
// of the body, many make them a small one.
class GzipSizeTest : public testing::TestWithParam<int> {};

// A compressed answer is nearly as small as the whole body compressed at once, whatever the
// share of per-scrape families in it.
TEST_P(GzipSizeTest, AtMostATenthAboveGzip6OfThePlainBody) {
  ServiceLikeRegistry s(GetParam());
  (void)scrape(s.handler, {{"Accept-Encoding", "gzip"}});  // fills the caches
  const http::Response gz = scrape(s.handler, {{"Accept-Encoding", "gzip"}});
  std::string plain;
  // The reference is made from the inflated answer itself, so both sizes describe exactly the same
  // text, including counters and process values that change between scrapes.
  ASSERT_TRUE(metrics::testing_util::Gunzip(gz.BodyText(), plain));
  // What `gzip -6` makes of the same body.
  const std::size_t reference = testing_util::Deflated(plain, 6, 16 + MAX_WBITS).size();
  ASSERT_GT(reference, 0u);
  const std::size_t sent = gz.BodyText().size();
  RecordProperty("plain_bytes", static_cast<int>(plain.size()));
  RecordProperty("gzip_bytes", static_cast<int>(sent));
  RecordProperty("gzip6_bytes", static_cast<int>(reference));
  // Whole-number form of sent <= 1.1 * reference: a reference of 1000 bytes allows up to 1100.
  EXPECT_LE(sent * 10, reference * 11)
      << sent << " bytes sent, gzip -6 makes " << reference << " of " << plain.size();
}

INSTANTIATE_TEST_SUITE_P(Stations, GzipSizeTest, testing::Values(3, 30, 1000, 10000));

}  // namespace
}  // namespace skyvane::exposer
