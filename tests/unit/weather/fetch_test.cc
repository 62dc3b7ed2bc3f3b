/*
 * Runs the weather client against a local scripted HTTP server and checks what it sends, which
 * gauges it sets and what its failures say. The station identifier steers each test: the client
 * puts it in the query, Service reads it back and picks the answer. Most tests share a fixture
 * that holds server, gauges and client, call Fetch, then look at the returned error, the recorded
 * requests or a snapshot of the gauges. Others capture standard error to examine the debug log. A
 * recurring condition is that the API key shows up in neither messages nor log.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/memory_metrics.h"
#include "fakes/scripted_server.h"
#include "weather/form.h"
#include "weather/weather.h"

namespace skyvane::weather {
namespace {

using skyvane::testing_support::Answer;
using skyvane::testing_support::ScriptedServer;
using skyvane::testing_support::SeenRequest;

// Distinctive enough that a plain substring search of a message or log tells whether the key got
// out.
const std::string kKey = "SECRETKEY123";

// Returns the value as sent, still percent-encoded, so tests can check the encoding itself. For
// "?a=1&b=2" and "b" the first pair ends at 3, the search resumes at 4, and "2" is returned. An
// absent parameter and an empty one both give an empty string.
std::string Param(const std::string& target, const std::string& name) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t amp = rest.find('&', pos);
    // The last pair has no ampersand after it. Taking the end of the text instead makes the next
    // position one past the size, which ends the loop.
    if (amp == std::string::npos) amp = rest.size();
    const std::string pair = rest.substr(pos, amp - pos);
    // The equal sign is part of the comparison, so a name that is only the beginning of a longer
    // parameter name does not match.
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    pos = amp + 1;
  }
  return {};
}

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // For zlib, 31 means the largest window, 15, plus 16 to ask for a gzip header and trailer in
  // place of the zlib ones.
  deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized for the worst case up front, so one deflate call with Z_FINISH can take
  // all the input and no output loop is needed.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
  // The input pointer of zlib may be declared non-const, hence the cast; deflate only reads from
  // it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the buffer down to the bytes produced; the unused zero bytes would otherwise travel as
  // part of the response body.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The values 1 to 8 follow the order in which the gauges are expected to be set, starting with
// temp and humidity, so a swapped field is easy to spot. The second observation, with humidity 99,
// is there to be ignored.
const std::string kObservation =
    R"({"observations":[{"humidity":2,"solarRadiation":6,"winddir":90,"metric":{"temp":1,"precipTotal":3,)"
    R"("precipRate":4,"pressure":5,"windSpeed":7,"windGust":8}},{"humidity":99}]})";
const std::string kJson = "Content-Type: application/json\r\n";

// The service: the station identifier picks the answer.
std::string Service(const SeenRequest& req) {
  // An identifier that matches none of the branches falls through to the 400 at the end, so a
  // misspelt one in a test shows up as a failed fetch.
  const std::string station = Param(req.target, "stationId");
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (station.rfind("redirect", 0) == 0) {
    // redirectN: N hops through /hop/<i> before the answer.
    const int hops = std::stoi(station.substr(8));
    // The hop count lives in the path, so the server keeps no state between requests. For
    // redirect3 the original path counts as 0, then come /hop/1, /hop/2 and /hop/3; there 3 < 3 is
    // false and the observation is sent, after four requests. The query is copied into each
    // Location because the next request is again recognised by its station identifier.
    int done = 0;
    if (path.rfind("/hop/", 0) == 0) done = std::stoi(path.substr(5));
    if (done < hops) {
      return Answer(301, "Moved Permanently",
                    "Location: /hop/" + std::to_string(done + 1) +
                        req.target.substr(req.target.find('?')) + "\r\n",
                    "");
    }
    return Answer(200, "OK", kJson, kObservation);
  }
  if (station == "epoch") {
    return Answer(200, "OK", kJson,
                  R"({"observations":[{"epoch":1765000015,"metric":{"temp":1}}]})");
  }
  if (station == "negepoch")
    return Answer(200, "OK", kJson, R"({"observations":[{"epoch":-5,"metric":{"temp":2}}]})");
  if (station == "fracepoch")
    return Answer(200, "OK", kJson, R"({"observations":[{"epoch":1.5,"metric":{"temp":3}}]})");
  if (station == "limited")
    return Answer(429, "Too Many Requests", "Retry-After: 3\r\n", "slow down");
  if (station == "limited-bare") return Answer(429, "Too Many Requests", "", "slow down");
  if (station == "ok" || station.rfind("ok-", 0) == 0)
    return Answer(200, "OK", kJson, kObservation);
  // Same observation as the plain answer, only compressed, so a successful fetch shows that the
  // body was unpacked before it was parsed.
  if (station == "gzip")
    return Answer(200, "OK", kJson + "Content-Encoding: gzip\r\n", Gzip(kObservation));
  if (station == "gzip404") {
    return Answer(404, "Not Found", "Content-Type: text/plain\r\nContent-Encoding: gzip\r\n",
                  Gzip(" gone \n"));
  }
  // The body is not real Brotli data; the client is expected to refuse on the header alone.
  if (station == "br") return Answer(200, "OK", kJson + "Content-Encoding: br\r\n", "xx");
  if (station == "nocontent") return "HTTP/1.1 204 No Content\r\n\r\n";
  if (station == "textplain")
    return Answer(200, "OK", "Content-Type: text/plain\r\n", kObservation);
  // This body and the upper-case one below are valid observations, so only the content type can be
  // the reason when nothing is taken from them.
  if (station == "upper")
    return Answer(200, "OK", "Content-Type: APPLICATION/JSON\r\n", kObservation);
  if (station == "charset")
    return Answer(200, "OK", "Content-Type: application/json; charset=utf-8\r\n", kObservation);
  // Everything but the fractional wind direction is acceptable, which ties the decoding failure to
  // that one integer field.
  if (station == "winddir")
    return Answer(200, "OK", kJson, R"({"observations":[{"humidity":5,"winddir":181.5}]})");
  if (station == "empty") return Answer(200, "OK", kJson, R"({"observations":[]})");
  if (station == "xml") {
    return Answer(200, "OK", "Content-Type: application/xml\r\n",
                  "<r><Observations><Humidity>2</Humidity><Metric><Temp>1</Temp></Metric></"
                  "Observations></r>");
  }
  if (station == "notfound") return Answer(404, "Not Found", kJson, R"({"success":false})");
  if (station == "notmodified") return "HTTP/1.1 304 Not Modified\r\n\r\n";
  if (station == "servererror")
    return Answer(500, "Internal Server Error", "Content-Type: text/plain\r\n", " boom \n");
  if (station == "echo") {
    // A careless service that echoes the request, key included.
    return Answer(500, "Internal Server Error",
                  "Content-Type: text/plain\r\nX-Echo: " + req.target + "\r\n", req.target);
  }
  if (station == "cookie") {
    return Answer(401, "Unauthorized", "Set-Cookie: session=s1; Path=/\r\n", "");
  }
  if (station == "short") {
    // Announces more than it sends, then closes: counts as read with the bytes received.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\nConnection: "
           "close\r\n\r\nabc";
  }
  return Answer(400, "Bad Request", "", "unknown station");
}

struct Captured {
  std::string text;
};

// Redirects standard error into a temporary file for the life of the object.
class StderrCapture {
 public:
  // Flushes first, so text buffered earlier still goes to the real standard error. The descriptor
  // itself is replaced, which also catches output that bypasses the stdio stream.
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { Restore(); }
  // Ends the capture before reading, so anything written to standard error after this call is not
  // part of the text.
  std::string Text() {
    Restore();
    std::string out;
    // The duplicated descriptor shares its file offset with this stream, so after the writes the
    // offset stands at the end and must be moved back.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  // Called from both Text and the destructor; the -1 turns the second call into a no-op. The flush
  // has to come before the descriptor is switched back, or buffered text would reach the real
  // standard error instead of the file.
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

// Member order matters: the client is built from the gauges' pointers and the server's address, so
// it comes last. Destruction runs in reverse, and the client is gone before the things it refers
// to.
class FetchTest : public testing::Test {
 protected:
  FetchTest() : server_(Service), weather_(families_.Pointers(), server_.BaseUrl()) {}

  // The stations carry no name, so their series are labelled with the identifier, and tests can
  // look gauges up by the same string that selects the answer.
  Result<void> FetchIds(const std::vector<std::string>& ids) {
    std::vector<Station> stations;
    for (const auto& id : ids) stations.push_back(Station{id, std::nullopt});
    return weather_.Fetch(stations, kKey);
  }
  // Returns a copy taken at the moment of the call; a map kept across a later Fetch does not
  // change with it.
  std::map<std::string, double> Values(const std::string& family) {
    return families_.Snapshot()[family];
  }

  ScriptedServer server_;
  MemoryWeatherMetrics families_;
  Weather weather_;
};

// The target is compared as a whole, which also fixes the alphabetical order of the query
// parameters. Headers a client library might add unasked, such as Accept, must be absent.
TEST_F(FetchTest, RequestShape) {
  ASSERT_TRUE(FetchIds({"ok"}));
  const auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target,
            "/v2/pws/observations/current?apiKey=SECRETKEY123&format=json&numericPrecision=decimal&"
            "stationId=ok&units=m");
  EXPECT_EQ(reqs[0].Header("User-Agent").rfind("SkyVane/", 0), 0u);
  EXPECT_NE(reqs[0].Header("User-Agent").find(" (https://"), std::string::npos);
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip, deflate");
  EXPECT_FALSE(reqs[0].Has("Accept"));
  EXPECT_FALSE(reqs[0].Has("Authorization"));
  EXPECT_FALSE(reqs[0].Has("Cookie"));
}

// A space becomes "+" and the ampersand "%26"; unencoded, the ampersand would end the value and
// begin another parameter. The outcome is ignored because the server does not know this station.
TEST_F(FetchTest, EncodesStationId) {
  (void)FetchIds({"AB 12&x"});
  EXPECT_EQ(Param(server_.Requests().at(0).target, "stationId"), "AB+12%26x");
}

// Records every Set of every family, in order.
class OrderLog {
 public:
  // Creates a gauge on first use of a label and hands out the same one afterwards. The map holds
  // pointers, so a returned reference stays valid when more labels are added.
  class Family : public metrics::GaugeFamily {
   public:
    Family(OrderLog& log, std::string name) : log_(log), name_(std::move(name)) {}
    metrics::Gauge& WithLabelValue(std::string_view label) override {
      // One mutex, owned by the log, guards both the gauge maps and the record. It is not
      // recursive, which works because constructing a Gauge takes no lock.
      std::lock_guard lock(log_.mutex_);
      auto& g = gauges_[std::string(label)];
      if (!g) g = std::make_unique<Gauge>(log_, name_ + "{" + std::string(label) + "}");
      return *g;
    }
    void Remove(std::string_view) override {}
    std::vector<std::string> LabelValues() const override { return {}; }

   private:
    OrderLog& log_;
    std::string name_;
    std::map<std::string, std::unique_ptr<metrics::Gauge>> gauges_;
  };
  class Gauge : public metrics::Gauge {
   public:
    Gauge(OrderLog& log, std::string name) : log_(log), name_(std::move(name)) {}
    void Set(double v) override {
      std::lock_guard lock(log_.mutex_);
      // The value is cut to an integer to keep the record short: 1.0 is logged as "temp{...}=1".
      // That loses nothing for the whole numbers used here.
      log_.sets_.push_back(name_ + "=" + std::to_string(static_cast<int>(v)));
    }
    double Value() const override { return 0; }

   private:
    OrderLog& log_;
    std::string name_;
  };
  std::vector<std::string> Sets() {
    std::lock_guard lock(mutex_);
    return sets_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sets_;
};

TEST(FetchOrderTest, SetsTheEightGaugesInOrderFromTheFirstObservation) {
  ScriptedServer server(Service);
  OrderLog log;
  OrderLog::Family temp(log, "temp"), humidity(log, "humidity"), windSpeed(log, "windSpeed"),
      windGust(log, "windGust"), pressure(log, "pressure"), precipRate(log, "precipRate"),
      precipAccum(log, "precipAccum"), solar(log, "solar");
  // Filled by position, in an order that differs from the one in which the gauges are set: wind
  // comes third here but last in the expected record.
  WeatherMetrics m{&temp,     &humidity,   &windSpeed,   &windGust,
                   &pressure, &precipRate, &precipAccum, &solar};
  Weather weather(m, server.BaseUrl());
  // The name is used as the label exactly as given, including the blanks around it.
  ASSERT_TRUE(weather.Fetch({Station{"ok", std::string(" Back yard ")}}, kKey));
  EXPECT_EQ(log.Sets(),
            (std::vector<std::string>{"temp{ Back yard }=1", "humidity{ Back yard }=2",
                                      "precipAccum{ Back yard }=3", "precipRate{ Back yard }=4",
                                      "pressure{ Back yard }=5", "solar{ Back yard }=6",
                                      "windSpeed{ Back yard }=7", "windGust{ Back yard }=8"}));
}

struct StationCase {
  std::string testName;
  std::string station;
  std::string error;  // empty: success; else a prefix of the failure's message
  bool gaugesSet;
};
void PrintTo(const StationCase& c, std::ostream* os) { *os << c.testName; }

// Joins the shared fixture with the parameter interface, so each row of the table gets its own
// server, gauges and client.
class FetchStationTest : public FetchTest, public testing::WithParamInterface<StationCase> {};

// Checks message and metrics together. A failure must count once for its station and leave the
// last-success time without a series, and a success must create one. The fetch duration is
// recorded either way, under an empty label because it belongs to the whole call.
TEST_P(FetchStationTest, Outcome) {
  const StationCase& c = GetParam();
  const Result<void> r = FetchIds({c.station});
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().message;
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << r.error().message;
    EXPECT_EQ(r.error().message.find(kKey), std::string::npos);
    EXPECT_EQ(Values("skyvane_station_request_failures_total")[c.station], 1);
  }
  EXPECT_EQ(Values("thermals_outdoor_temp").count(c.station), c.gaugesSet ? 1u : 0u);
  EXPECT_EQ(Values("skyvane_station_last_success_timestamp_seconds").count(c.station),
            c.error.empty() ? 1u : 0u);
  EXPECT_EQ(Values("skyvane_fetch_duration_seconds").count(""), 1u);
}

// Begins at /v2 so that it can be appended to scheme, host and port, which change with every
// server.
const std::string kMaskedPrefix =
    "/v2/pws/observations/"
    "current?apiKey=********************&format=json&numericPrecision=decimal&stationId=";

// The expected texts stop before the port, which is not known when the table is built. Ten
// redirects pass and the eleventh is refused. The type must be written in lower case, though a
// charset parameter after it is accepted. The truncated answer fails for its text/plain type, not
// as a read error.
INSTANTIATE_TEST_SUITE_P(
    Table, FetchStationTest,
    testing::ValuesIn(std::vector<StationCase>{
        {"Ok", "ok", "", true},
        {"Gzip", "gzip", "", true},
        {"Xml", "xml", "", true},
        {"CharsetParameter", "charset", "", true},
        {"ThreeRedirects", "redirect3", "", true},
        {"TenRedirects", "redirect10", "", true},
        {"ElevenRedirects", "redirect11", "Get \"http://127.0.0.1:", false},
        {"Brotli", "br", "unsupported Content-Encoding \"br\"", false},
        {"NoContent", "nocontent", "no observations were received", false},
        {"TextPlain", "textplain", "no observations were received", false},
        {"UpperCaseJson", "upper", "no observations were received", false},
        {"EmptyList", "empty", "no observations were received", false},
        {"WinddirFraction", "winddir", "decoding the observation JSON: winddir", false},
        {"NotFound", "notfound", "received 404 Not Found on GET http://127.0.0.1:", false},
        {"NotModified", "notmodified", "received 304 Not Modified on GET ", false},
        {"ShortBodyCountsAsRead", "short", "no observations were received", false},
    }),
    [](const auto& p) { return p.param.testName; });

// The message names the URL first asked for, with the key masked, and not the /hop/ address where
// the client gave up.
TEST_F(FetchTest, ElevenRedirectsNameTheMaskedUrl) {
  const Result<void> r = FetchIds({"redirect11"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Get \"" + server_.BaseUrl().substr(0, server_.BaseUrl().find("/v2")) + kMaskedPrefix +
                "redirect11&units=m\": stopped after 10 redirects");
}

// Once the body is unpacked, the encoding and length headers no longer describe it, so the report
// leaves them out. The body " gone \n" is shown unpacked and trimmed.
TEST_F(FetchTest, GzipFailureReportHasNoEncodingHeaders) {
  const Result<void> r = FetchIds({"gzip404"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("Content-Encoding"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("Content-Length"), std::string::npos);
  EXPECT_NE(r.error().message.find("\nResponse body:\ngone"), std::string::npos);
}

// With no stations there is nothing to fail, so the result is success and the server sees no
// request.
TEST_F(FetchTest, EmptyListSendsNothing) {
  EXPECT_TRUE(FetchIds({}));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(FetchTest, FailuresOfSomeStationsLeaveTheOthersSet) {
  const Result<void> r = FetchIds({"ok-1", "notfound", "ok-2", "br", "winddir"});
  ASSERT_FALSE(r);
  const std::string& m = r.error().message;
  // Three of the five stations fail, each in its own way, and any of the three may be the one
  // reported, so the test accepts every one of those beginnings.
  EXPECT_TRUE(m.rfind("received 404", 0) == 0 || m.rfind("unsupported", 0) == 0 ||
              m.rfind("decoding", 0) == 0)
      << m;
  const auto temps = Values("thermals_outdoor_temp");
  // Exactly two series: the failing stations must not appear at all, not even with a zero.
  EXPECT_EQ(temps.size(), 2u);
  EXPECT_EQ(temps.at("ok-1"), 1);
  EXPECT_EQ(temps.at("ok-2"), 1);
}

// An empty name in the pair means that the station has none, in which case the identifier serves
// as its label.
std::vector<Station> Stations(
    std::initializer_list<std::pair<std::string, std::string>> idAndName) {
  std::vector<Station> out;
  for (const auto& [id, name] : idAndName) {
    out.push_back(Station{id, name.empty() ? std::nullopt : std::optional<std::string>(name)});
  }
  return out;
}

// The health series follow the configured stations; the weather gauges keep every series.
TEST_F(FetchTest, HealthSeriesFollowTheStationList) {
  const auto first = Stations({{"ok-a", "Garden"}, {"notfound", ""}});
  weather_.Configure(first);
  // The counters exist at 0 before any request, so that the first failure is an increase.
  EXPECT_EQ(Values("skyvane_station_request_failures_total"),
            (std::map<std::string, double>{{"Garden", 0}, {"notfound", 0}}));
  EXPECT_EQ(Values("skyvane_station_requests_total"),
            (std::map<std::string, double>{{"Garden", 0}, {"notfound", 0}}));
  EXPECT_TRUE(Values("skyvane_station_last_success_timestamp_seconds").empty());
  ASSERT_FALSE(weather_.Fetch(first, kKey));
  EXPECT_EQ(Values("skyvane_station_request_failures_total"),
            (std::map<std::string, double>{{"Garden", 0}, {"notfound", 1}}));
  EXPECT_EQ(Values("skyvane_station_requests_total"),
            (std::map<std::string, double>{{"Garden", 1}, {"notfound", 1}}));
  EXPECT_EQ(Values("skyvane_station_last_success_timestamp_seconds").count("Garden"), 1u);

  // A reload renames Garden and drops the failing station.
  const auto second = Stations({{"ok-a", "Lawn"}});
  // Series are tied to the label, not the identifier: ok-a is still configured, yet as "Lawn" it
  // starts again at 0 and the last success of "Garden" is gone.
  weather_.Configure(second);
  EXPECT_EQ(Values("skyvane_station_request_failures_total"),
            (std::map<std::string, double>{{"Lawn", 0}}));
  EXPECT_EQ(Values("skyvane_station_requests_total"), (std::map<std::string, double>{{"Lawn", 0}}));
  EXPECT_TRUE(Values("skyvane_station_last_success_timestamp_seconds").empty());

  // A fetch of the old list that ends after the reload brings none of the dropped series back,
  // but sets the weather gauges as always.
  ASSERT_FALSE(weather_.Fetch(first, kKey));
  EXPECT_EQ(Values("skyvane_station_request_failures_total"),
            (std::map<std::string, double>{{"Lawn", 0}}));
  EXPECT_TRUE(Values("skyvane_station_last_success_timestamp_seconds").empty());
  ASSERT_TRUE(weather_.Fetch(second, kKey));
  // The count is 1, not 2, although ok-a was also fetched just before under its old name; that
  // result was not credited to the new label.
  EXPECT_EQ(Values("skyvane_station_requests_total"), (std::map<std::string, double>{{"Lawn", 1}}));
  EXPECT_EQ(Values("skyvane_station_last_success_timestamp_seconds").count("Lawn"), 1u);
  // The weather gauge of the old label remains next to the new one, unlike the health series.
  const auto temps = Values("thermals_outdoor_temp");
  EXPECT_EQ(temps.count("Garden"), 1u);
  EXPECT_EQ(temps.count("Lawn"), 1u);
}

// Without a station list (tools that only fetch) every result counts.
TEST_F(FetchTest, WithoutAStationListEveryResultCounts) {
  ASSERT_FALSE(FetchIds({"ok", "servererror"}));
  // Without Configure no counter is created ahead of time, so "ok" is missing from the failures
  // instead of standing at 0.
  EXPECT_EQ(Values("skyvane_station_request_failures_total"),
            (std::map<std::string, double>{{"servererror", 1}}));
  EXPECT_EQ(Values("skyvane_station_requests_total"),
            (std::map<std::string, double>{{"ok", 1}, {"servererror", 1}}));
}

// An unusable epoch costs only its own gauge: with -5 the temperature 2 is still stored and the
// fetch succeeds. With 1.5 decoding fails, and the temperature of that answer is not stored
// either.
TEST_F(FetchTest, ObservationTimeFollowsTheEpochAndKeepsItWhenUnusable) {
  ASSERT_TRUE(FetchIds({"epoch"}));
  EXPECT_EQ(Values("skyvane_station_observation_timestamp_seconds"),
            (std::map<std::string, double>{{"epoch", 1765000015}}));
  // Missing or negative: the gauge of that station is left as it was, the others are set.
  ASSERT_TRUE(FetchIds({"ok", "negepoch"}));
  EXPECT_EQ(Values("skyvane_station_observation_timestamp_seconds").count("ok"), 0u);
  EXPECT_EQ(Values("skyvane_station_observation_timestamp_seconds").count("negepoch"), 0u);
  EXPECT_EQ(Values("thermals_outdoor_temp").at("negepoch"), 2);
  // A fraction fails the whole answer, as for any integer field.
  EXPECT_FALSE(FetchIds({"fracepoch"}));
  EXPECT_EQ(Values("thermals_outdoor_temp").count("fracepoch"), 0u);
}

// The prefix uses the identifier, "nocontent", even though the station has the name "Shed".
TEST_F(FetchTest, NamedFailuresSayWhichStation) {
  FetchOptions options;
  options.nameStation = true;
  const Result<void> r = weather_.Fetch({Station{"nocontent", "Shed"}}, kKey, nullptr, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "station nocontent: no observations were received");
  // Without the option the text stays as it always was.
  const Result<void> plain = weather_.Fetch({Station{"nocontent", "Shed"}}, kKey);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "no observations were received");
}

// The first fetch asks both stations and gets a 429 with Retry-After: 3 from one of them. The
// second sends one request, the third in total, and the last, without the option, sends two more
// to make five. The requests in between must finish within the three seconds.
TEST_F(FetchTest, AWaitingStationIsNotAskedAndDoesNotFail) {
  FetchOptions options;
  options.respectRateLimits = true;
  options.interval = std::chrono::seconds(1);
  const std::vector<Station> stations = {Station{"limited", std::nullopt},
                                         Station{"ok", std::nullopt}};
  ASSERT_FALSE(weather_.Fetch(stations, kKey, nullptr, options));
  const double until = Values("skyvane_station_rate_limited_until_timestamp_seconds").at("limited");
  // Read after the fetch, so the deadline lies slightly less than three seconds ahead. The bounds
  // of two and four seconds leave room for a slow machine.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(until, now + 2);
  EXPECT_LT(until, now + 4);
  EXPECT_EQ(Values("skyvane_station_rate_limited_until_timestamp_seconds").count("ok"), 0u);
  // Within the three seconds only the other station is asked, and the fetch succeeds.
  EXPECT_TRUE(weather_.Fetch(stations, kKey, nullptr, options));
  const auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(Param(reqs[2].target, "stationId"), "ok");
  // Still 1 after the second fetch: skipping a station is not counted as another failure.
  EXPECT_EQ(Values("skyvane_station_request_failures_total").at("limited"), 1);
  // Without the option every fetch asks every station.
  EXPECT_FALSE(weather_.Fetch(stations, kKey));
  EXPECT_EQ(server_.Requests().size(), 5u);
}

// Three fetches in a row must share one connection, so it has to outlive the Fetch call that
// opened it.
TEST_F(FetchTest, ConnectionsAreReusedAcrossFetches) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(FetchIds({"ok"}));
  EXPECT_EQ(server_.Connections(), 1);
}

// The first answer is a 401, yet its cookie must be kept and sent with the second request.
// Requests are numbered from 0, so at(1) is that second one.
TEST_F(FetchTest, CookiesAreReplayedAndShownInTheReport) {
  ASSERT_FALSE(FetchIds({"cookie"}));
  const Result<void> r = FetchIds({"cookie"});
  ASSERT_FALSE(r);
  EXPECT_EQ(server_.Requests().at(1).Header("Cookie"), "session=s1");
  EXPECT_NE(r.error().message.find("\t\tCookie:\n\t\t\tsession=s1\n"), std::string::npos)
      << r.error().message;
}

// Two threads use the same client at once. Both results start as errors, so one that was never
// assigned could not pass for success, and they are read only after the joins. Four temperatures
// remain: three from the first call and one from the second.
TEST_F(FetchTest, OverlappingFetches) {
  Result<void> a = Error{"not run"}, b = Error{"not run"};
  std::thread t1([&] { a = FetchIds({"ok-1", "ok-2", "ok-3"}); });
  std::thread t2([&] { b = FetchIds({"ok-4", "notfound"}); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message.rfind("received 404", 0), 0u);
  EXPECT_EQ(Values("thermals_outdoor_temp").size(), 4u);
}

TEST(FetchNoAnswerTest, RefusedConnectionNamesTheMaskedUrl) {
  int port = 0;
  {
    // The server lives only for this block. Its port is kept and used after the destructor has
    // run, so that the connection is refused.
    ScriptedServer closed(Service);
    port = closed.Port();
  }
  MemoryWeatherMetrics families;
  const std::string base =
      "http://127.0.0.1:" + std::to_string(port) + "/v2/pws/observations/current";
  Weather weather(families.Pointers(), base);
  const Result<void> r = weather.Fetch({Station{"K1", std::nullopt}}, kKey);
  ASSERT_FALSE(r);
  const std::string want =
      "Get \"http://127.0.0.1:" + std::to_string(port) + kMaskedPrefix + "K1&units=m\": ";
  EXPECT_EQ(r.error().message.substr(0, want.size()), want) << r.error().message;
  // The reason after the colon comes from the system and varies, so the test asks only that there
  // is one.
  EXPECT_GT(r.error().message.size(), want.size());
}

// The failure has to come from the client itself: its text is fixed, and no request may arrive
// although the server is still running.
TEST_F(FetchTest, AfterShutdownRequestsFailAtOnce) {
  weather_.Shutdown();
  const Result<void> r = FetchIds({"ok"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Get \"" +
                                   server_.BaseUrl().substr(0, server_.BaseUrl().find("/v2")) +
                                   kMaskedPrefix + "ok&units=m\": client shut down");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST(FetchLabelTest, InvalidUtf8LabelIsRepaired) {
  ScriptedServer server(Service);
  MemoryWeatherMetrics families;
  Weather weather(families.Pointers(), server.BaseUrl());
  // The literal is split because a hex escape takes in every hex digit after it, and b is one. The
  // stray byte 0xFF is replaced by U+FFFD, whose UTF-8 form is EF BF BD, and the letters around it
  // stay.
  ASSERT_TRUE(weather.Fetch({Station{"ok", std::string("a\xff"
                                                       "b")}},
                            kKey));
  EXPECT_EQ(families.Snapshot()["thermals_outdoor_temp"].count("a\xEF\xBF\xBD"
                                                               "b"),
            1u);
}

// Four stations are asked and three entries expected, so failed answers such as the 500 are logged
// as well, as long as the body could be decoded.
TEST_F(FetchTest, DebugLogWritesOneEntryPerAnsweredExchange) {
  weather_.EnableDebugLog();
  StderrCapture capture;
  (void)FetchIds({"ok", "servererror", "br", "gzip"});
  const std::string text = capture.Text();
  std::size_t entries = 0;
  // The increment steps past the start of the match just found; without it the search would return
  // the same position for ever.
  for (std::size_t p = 0; (p = text.find(" DEBUG SKYCLIENT \n", p)) != std::string::npos; ++p)
    ++entries;
  EXPECT_EQ(entries, 3u) << text;  // the br answer cannot be decompressed: no entry
  EXPECT_NE(text.find("STATUS       : 500 Internal Server Error\n"), std::string::npos);
  EXPECT_NE(text.find("apiKey=********************&format=json"), std::string::npos);
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find("Content-Encoding"), std::string::npos);  // the gzip answer was decoded
}

// The same kind of traffic, including a failure, must leave standard error empty when the debug
// log was not enabled.
TEST_F(FetchTest, WithoutTheSwitchNothingIsWritten) {
  StderrCapture capture;
  (void)FetchIds({"ok", "servererror"});
  EXPECT_EQ(capture.Text(), "");
}

// Whatever fails and however the service answers, the key never shows.
TEST_F(FetchTest, KeyNeverAppears) {
  weather_.EnableDebugLog();
  StderrCapture capture;
  std::vector<std::string> messages;
  // Six of these seven stations fail and "ok" succeeds; with the refused connection below that
  // makes the seven messages expected later. The success is included for its log entry.
  for (const std::string id : {"echo", "notfound", "redirect11", "br", "winddir", "cookie", "ok"}) {
    const Result<void> r = FetchIds({id});
    if (!r) messages.push_back(r.error().message);
  }
  MemoryWeatherMetrics other;
  // Relies on nothing listening on port 1, which gives a failure without any answer.
  Weather refused(other.Pointers(), "http://127.0.0.1:1/v2/pws/observations/current");
  refused.EnableDebugLog();
  const Result<void> r = refused.Fetch({Station{"K1", std::nullopt}}, kKey);
  ASSERT_FALSE(r);
  messages.push_back(r.error().message);
  const std::string log = capture.Text();
  // Guards against an empty pass: if fewer fetches failed than planned, the search for the key
  // would cover fewer messages unnoticed.
  EXPECT_EQ(messages.size(), 7u);
  for (const auto& m : messages) EXPECT_EQ(m.find(kKey), std::string::npos) << m;
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
  // Shows that the echoed header, which held the key, did reach the log, so the key is absent
  // because it was masked and not because the entry was missing.
  EXPECT_NE(log.find("X-Echo"), std::string::npos);
}

}  // namespace
}  // namespace skyvane::weather
