/*
 * Registers or collects metric families, sets their values, and compares what the registry renders
 * with exact text or with parsed protocol buffers. The simple tests go through render(), which
 * turns a failed render into a test failure plus an empty string. Tables of cases drive the tests
 * for bad registrations, failing collectors and output formats. Fixture sets up a mixed registry
 * for the cache, parsing and thread tests, where a cached render must have the same content as a
 * fresh one.
 */
#include "metrics/registry.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "metrics/text_format.h"
#include "unit/metrics/test_util.h"

namespace skyvane::metrics {
namespace {

namespace pb = io::prometheus::client;
using testing_util::Gunzip;
using testing_util::ParseDelimited;

// Unwraps the Result and, on an error, records a test failure with the registry's message. EXPECT
// is needed here: ASSERT leaves with a bare return, which does not compile in a function returning
// a string. The caller therefore runs on with an empty string after a failure.
std::string render(Registry& r, Format format = Format::Text, bool gzip = false,
                   bool useCache = true) {
  RenderOptions options;
  options.format = format;
  options.gzip = gzip;
  options.useCache = useCache;
  auto got = r.Render(options);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
  return got ? *got : std::string();
}

// A collector returning fixed families, or a failure.
class FixedCollector : public Collector {
 public:
  // A non-empty failure makes Collect fail whatever the families are; with the default, Collect
  // succeeds even for an empty list.
  explicit FixedCollector(std::vector<FamilySnapshot> families, std::string failure = "")
      : families_(std::move(families)), failure_(std::move(failure)) {}
  // Adds to out, which may already hold other families, and leaves it untouched on failure.
  Result<void> Collect(std::vector<FamilySnapshot>& out) override {
    if (!failure_.empty()) return Error{failure_};
    // Copies instead of moving, so that a second Collect yields the same families again.
    out.insert(out.end(), families_.begin(), families_.end());
    return {};
  }

 private:
  std::vector<FamilySnapshot> families_;
  std::string failure_;
};

// A registered series keeps only the end of its text prefix; the family writes the rest. Label
// values that need escaping, or too long to be kept without an allocation, read the same.
TEST(RegistryTest, RegisteredSeriesWriteTheirWholePrefix) {
  // Covers a plain value, the shortest ones, the three characters that get escaped, a long value,
  // and UTF-8 letters that pass through unchanged.
  const std::vector<std::string> values = {"KLOAD000001",
                                           "a",
                                           "",
                                           "say \"hi\"",
                                           "back\\slash",
                                           "two\nlines",
                                           "a station name well beyond the short-string size",
                                           "\xC3\xA9t\xC3\xA9"};
  for (const std::string& v : values) {
    // A new registry for each value keeps the expected text down to one series.
    Registry r;
    r.AddGauge("thermals_outdoor_temp", "Temperature.", "station").WithLabelValue(v).Set(1.5);
    std::string want =
        "# HELP thermals_outdoor_temp Temperature.\n# TYPE thermals_outdoor_temp gauge\n";
    // The expected prefix comes from the shared helper, so this test shows only that the registry
    // agrees with it. For the value a, the line ends up as thermals_outdoor_temp{station="a"} 1.5.
    AppendSeriesPrefix(want, "thermals_outdoor_temp", "station", v);
    want += "1.5\n";
    // Cached and uncached renders are held against the same expected text, not merely against each
    // other, so an error common to both would still show.
    for (const bool cached : {true, false}) {
      EXPECT_EQ(render(r, Format::Text, false, cached), want) << v << (cached ? " cached" : "");
    }
  }
}

// Families are sorted by name and series by label value, whatever the order they were made in.
// Comparison is by bytes: B (0x42) comes before a (0x61) and b (0x62), and the letter starting
// with 0xC3 comes last. Registered and collected families form one sequence.
TEST(RegistryTest, WritesFamiliesAndSeriesInByteOrder) {
  Registry r;
  auto& temp =
      r.AddGauge("thermals_outdoor_temp", "Outdoor temperature in degrees celcius", "station");
  auto& hum = r.AddGauge("thermals_outdoor_humidity", "Outdoor relative humidity", "station");
  auto& fails =
      r.AddCounter("skyvane_station_request_failures_total", "Failed requests.", "station");
  // An empty label name makes a family without a label. Its series is reached through the empty
  // label value and written without braces.
  auto& duration = r.AddGauge("skyvane_fetch_duration_seconds", "Fetch duration.", "");
  r.AddGauge("thermals_outdoor_wind_gust", "Outdoor wind gust speed in km/h",
             "station");  // no series
  FamilySnapshot proc{
      "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, "", {{"", 7}}, {}};
  FamilySnapshot threads{"skyvane_threads", "Threads.", MetricType::Gauge, "", {{"", 3}}, {}};
  // A collected family without series must leave out its header lines too, just like the
  // registered wind gust family above.
  FamilySnapshot empty{"skyvane_aaa", "Nothing.", MetricType::Gauge, "", {}, {}};
  // The collector hands over skyvane_threads before process_open_fds, so its families have to be
  // sorted as well.
  r.AddCollector(
      std::make_unique<FixedCollector>(std::vector<FamilySnapshot>{threads, proc, empty}));

  temp.WithLabelValue("b").Set(21.5);
  temp.WithLabelValue("a").Set(-3);
  temp.WithLabelValue("B").Set(1e6);
  temp.WithLabelValue("\xC3\xA9").Set(0.1);
  hum.WithLabelValue("a").Set(81);
  fails.WithLabelValue("a").Inc();
  // Inc() adds 1 by default, so with this 2 the series reads 3.
  fails.WithLabelValue("a").Inc(2);
  duration.WithLabelValue("").Set(0.25);

  EXPECT_EQ(render(r),
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 7\n"
            "# HELP skyvane_fetch_duration_seconds Fetch duration.\n"
            "# TYPE skyvane_fetch_duration_seconds gauge\n"
            "skyvane_fetch_duration_seconds 0.25\n"
            "# HELP skyvane_station_request_failures_total Failed requests.\n"
            "# TYPE skyvane_station_request_failures_total counter\n"
            "skyvane_station_request_failures_total{station=\"a\"} 3\n"
            "# HELP skyvane_threads Threads.\n"
            "# TYPE skyvane_threads gauge\n"
            "skyvane_threads 3\n"
            "# HELP thermals_outdoor_humidity Outdoor relative humidity\n"
            "# TYPE thermals_outdoor_humidity gauge\n"
            "thermals_outdoor_humidity{station=\"a\"} 81\n"
            "# HELP thermals_outdoor_temp Outdoor temperature in degrees celcius\n"
            "# TYPE thermals_outdoor_temp gauge\n"
            "thermals_outdoor_temp{station=\"B\"} 1e+06\n"
            "thermals_outdoor_temp{station=\"a\"} -3\n"
            "thermals_outdoor_temp{station=\"b\"} 21.5\n"
            "thermals_outdoor_temp{station=\"\xC3\xA9\"} 0.1\n");
}

// HELP and TYPE lines are written only for a family that has a series. In the delimited format the
// result is no message at all, not a message with zero metrics.
TEST(RegistryTest, EmptyRegistryWritesNothing) {
  Registry r;
  r.AddGauge("thermals_outdoor_temp", "Outdoor temperature in degrees celcius", "station");
  EXPECT_EQ(render(r), "");
  EXPECT_EQ(render(r, Format::ProtoDelimited), "");
}

TEST(RegistryTest, SeriesKeepValuesAndSpecialFloats) {
  Registry r;
  auto& g = r.AddGauge("g", "h", "l");
  g.WithLabelValue("nan").Set(std::nan(""));
  g.WithLabelValue("inf").Set(std::numeric_limits<double>::infinity());
  g.WithLabelValue("ninf").Set(-std::numeric_limits<double>::infinity());
  // NaN is unequal to itself, so EXPECT_EQ could never pass here.
  EXPECT_TRUE(std::isnan(g.WithLabelValue("nan").Value()));
  EXPECT_EQ(
      render(r),
      "# HELP g h\n# TYPE g gauge\ng{l=\"inf\"} +Inf\ng{l=\"nan\"} NaN\ng{l=\"ninf\"} -Inf\n");
}

// Negative and NaN increments are dropped, so the total stays at 2. A NaN that got through would
// stay for good, since adding anything to NaN gives NaN.
TEST(RegistryTest, CounterIgnoresDecrease) {
  Registry r;
  auto& c = r.AddCounter("c_total", "h", "");
  c.WithLabelValue("").Inc(2);
  c.WithLabelValue("").Inc(-5);
  c.WithLabelValue("").Inc(std::nan(""));
  EXPECT_EQ(c.WithLabelValue("").Value(), 2);
}

TEST(RegistryTest, InvalidUtf8LabelValueIsRepaired) {
  Registry r;
  auto& g = r.AddGauge("g", "h", "station");
  // 0xE9 is an e with an accent in Latin-1 but an incomplete sequence in UTF-8, so it is replaced
  // by U+FFFD, the bytes EF BF BD.
  Gauge& a = g.WithLabelValue("caf\xE9");
  a.Set(1);
  // The broken and the repaired spelling must find the same Gauge. If lookup used the raw bytes,
  // two series would be rendered with an identical label.
  EXPECT_EQ(&g.WithLabelValue("caf\xE9"), &a);
  EXPECT_EQ(&g.WithLabelValue("caf\xEF\xBF\xBD"), &a);
  EXPECT_EQ(render(r), "# HELP g h\n# TYPE g gauge\ng{station=\"caf\xEF\xBF\xBD\"} 1\n");
}

// A removed series leaves every later render, cached or not, plain or gzip; the family's last
// series takes the family with it.
TEST(RegistryTest, RemovedSeriesLeaveTheRender) {
  Registry r;
  auto& g = r.AddGauge("g", "h", "station");
  auto& c = r.AddCounter("c_total", "h", "station");
  g.WithLabelValue("a").Set(1);
  g.WithLabelValue("b").Set(2);
  // Asking for the series is enough to create it, so it is rendered with the value 0 before any
  // increment.
  c.WithLabelValue("a");
  ASSERT_FALSE(render(r, Format::Text, true).empty());  // fills the caches
  // With this plain render after the gzip one, both forms have been produced with the old series
  // before anything is removed.
  ASSERT_EQ(render(r),
            "# HELP c_total h\n# TYPE c_total counter\nc_total{station=\"a\"} 0\n"
            "# HELP g h\n# TYPE g gauge\ng{station=\"a\"} 1\ng{station=\"b\"} 2\n");
  g.Remove("a");
  // Removing a label value that has no series changes nothing and is no error.
  g.Remove("nobody");
  // This empties the family but does not destroy it: the reference c is used again below to make a
  // new series.
  c.Remove("a");
  EXPECT_EQ(g.LabelValues(), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(c.LabelValues().empty());
  const std::string want = "# HELP g h\n# TYPE g gauge\ng{station=\"b\"} 2\n";
  EXPECT_EQ(render(r), want);
  std::string unzipped;
  ASSERT_TRUE(Gunzip(render(r, Format::Text, true), unzipped));
  EXPECT_EQ(unzipped, want);
  EXPECT_EQ(render(r, Format::Text, false, false), want);
  // A series made again starts afresh.
  c.WithLabelValue("a").Inc();
  EXPECT_EQ(c.WithLabelValue("a").Value(), 1);
}

// Constant labels come first, in the given order, in the text and protocol-buffer formats.
TEST(RegistryTest, StaticCollectorWithConstantLabels) {
  Registry r;
  // With an empty label name the series carries just its constant labels. The quotes in the tag
  // value are escaped in the text format, while the protocol buffer holds them as they are.
  r.AddCollector(NewStaticCollector({"x_build_info",
                                     "Build.",
                                     MetricType::Gauge,
                                     "",
                                     {{"", 1}},
                                     {{"revision", "abc"}, {"tag", "v\"1\""}}}));
  // The series are given as b, a and rendered as a, b; in both, the constant label c stands before
  // the family's own label kind.
  r.AddCollector(NewStaticCollector(
      {"y", "Y.", MetricType::Counter, "kind", {{"b", 2}, {"a", 1}}, {{"c", "d"}}}));
  EXPECT_EQ(render(r),
            "# HELP x_build_info Build.\n# TYPE x_build_info gauge\n"
            "x_build_info{revision=\"abc\",tag=\"v\\\"1\\\"\"} 1\n"
            "# HELP y Y.\n# TYPE y counter\ny{c=\"d\",kind=\"a\"} 1\ny{c=\"d\",kind=\"b\"} 2\n");
  std::vector<pb::MetricFamily> families;
  ASSERT_TRUE(ParseDelimited(render(r, Format::ProtoDelimited), families));
  ASSERT_EQ(families.size(), 2u);
  ASSERT_EQ(families[0].metric(0).label_size(), 2);
  EXPECT_EQ(families[0].metric(0).label(1).name(), "tag");
  EXPECT_EQ(families[0].metric(0).label(1).value(), "v\"1\"");
  // After sorting, metric(1) is the series b, with the constant label at index 0 and kind at index
  // 1.
  ASSERT_EQ(families[1].metric(1).label_size(), 2);
  EXPECT_EQ(families[1].metric(1).label(0).name(), "c");
  EXPECT_EQ(families[1].metric(1).label(1).value(), "b");
}

// Name, help, type and label name all match here, so the second call returns the object made by
// the first. A value set through either reference is thus rendered once, under one header.
TEST(RegistryTest, RegisteringTheSameFamilyAgainReturnsIt) {
  Registry r;
  auto& a = r.AddGauge("g", "h", "station");
  auto& b = r.AddGauge("g", "h", "station");
  EXPECT_EQ(&a, &b);
  a.WithLabelValue("x").Set(1);
  EXPECT_EQ(render(r), "# HELP g h\n# TYPE g gauge\ng{station=\"x\"} 1\n");
}

// A name the registry cannot serve fails when the family is registered, and registers nothing:
// the registry goes on serving what it has.
struct RegisterCase {
  std::string testName;
  // Tries one registration and hands back its error, dropping the family on success.
  std::function<Result<void>(Registry&)> add;
  // The whole message, compared for equality.
  std::string wantError;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.testName; }

class RegistryRegisterTest : public testing::TestWithParam<RegisterCase> {};

// The registry starts with a gauge g labelled a, which the clash cases run into. After the failed
// registration its render must read as if nothing had been tried.
TEST_P(RegistryRegisterTest, FailsAndRegistersNothing) {
  Registry r;
  r.AddGauge("g", "h", "a").WithLabelValue("x").Set(1);
  const Result<void> got = GetParam().add(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, GetParam().wantError);
  EXPECT_EQ(render(r), "# HELP g h\n# TYPE g gauge\ng{a=\"x\"} 1\n");
  RenderOptions head;
  // A render without a body must succeed too, so the refused name leaves no lasting error behind.
  head.bodyless = true;
  EXPECT_TRUE(r.Render(head).has_value());
}

// Register<Metric> yields a differently typed Result for gauges and counters. This wraps either in
// a Result<void>, so both fit in one table. The lambda captures the names by value because it runs
// long after the arguments are gone.
template <typename Metric>
std::function<Result<void>(Registry&)> registering(std::string name, std::string labelName) {
  return [name, labelName](Registry& r) -> Result<void> {
    auto got = r.Register<Metric>(name, "h", labelName);
    if (!got) return got.error();
    return {};
  };
}

// The first four cases fail on the name alone, the last three against the gauge g with label a
// that the test registers first. A counter with label a clashes by type; a gauge with label b, or
// with none, clashes by label name. Leaving the label out is therefore a different family, not a
// shorthand for the existing one.
const RegisterCase kRegisterCases[] = {
    {"InvalidMetricName", registering<Gauge>("bad-name", ""),
     "\"bad-name\" is not a valid metric name"},
    {"InvalidMetricNameOfCounter", registering<Counter>("9_total", "station"),
     "\"9_total\" is not a valid metric name"},
    {"InvalidLabelName", registering<Gauge>("other", "__x"),
     "\"__x\" is not a valid label name (metric \"other\")"},
    {"InvalidLabelNameOfCounter", registering<Counter>("other_total", "a-b"),
     "\"a-b\" is not a valid label name (metric \"other_total\")"},
    {"TypeClash", registering<Counter>("g", "a"),
     "metric \"g\" registered again with a different type or label name"},
    {"LabelClash", registering<Gauge>("g", "b"),
     "metric \"g\" registered again with a different type or label name"},
    {"NoLabelClash", registering<Gauge>("g", ""),
     "metric \"g\" registered again with a different type or label name"},
};
// The case names become the last part of the test names, so they must be unique within the table
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, RegistryRegisterTest, testing::ValuesIn(kRegisterCases),
                         [](const auto& p) { return p.param.testName; });

// Register gives a pointer inside a Result and AddCounter a reference; all three calls must lead
// to the same family object.
TEST(RegistryTest, RegisterReturnsTheFamilyAlreadyThere) {
  Registry r;
  auto first = r.Register<Counter>("c_total", "h", "station");
  auto again = r.Register<Counter>("c_total", "h", "station");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(&r.AddCounter("c_total", "h", "station"), *first);
}

// Names fixed in the program go through AddGauge/AddCounter: a bad one is a programming error.
TEST(RegistryDeathTest, AddWithAnInvalidNameAborts) {
  // The threadsafe style starts the test program again for the child process instead of carrying
  // on right after a fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, and the pattern is searched for in what that process writes
  // to stderr. The abort must therefore print its reason as well.
  EXPECT_DEATH(
      {
        Registry r;
        r.AddGauge("bad-name", "h", "");
      },
      "\"bad-name\" is not a valid metric name");
  // The gauge g is accepted; the counter of the same name is what aborts, as the words "registered
  // again" show.
  EXPECT_DEATH(
      {
        Registry r;
        r.AddGauge("g", "h", "");
        r.AddCounter("g", "h", "");
      },
      "metric \"g\" registered again with a different type or label name");
}

struct ProblemCase {
  std::string testName;
  // Adds the fault to a registry that already holds the working gauge ok.
  std::function<void(Registry&)> setUp;
  std::string wantError;
};
void PrintTo(const ProblemCase& c, std::ostream* os) { *os << c.testName; }

// What collectors yield is known only at scrape time, so it is checked there.
class RegistryProblemTest : public testing::TestWithParam<ProblemCase> {};

// One faulty collector fails the whole render, although the gauge ok could be written without
// trouble. A render without a body must fail as well, so that both kinds of render agree on
// whether the registry can be served.
TEST_P(RegistryProblemTest, RenderFails) {
  Registry r;
  r.AddGauge("ok", "h", "").WithLabelValue("").Set(1);
  GetParam().setUp(r);
  auto got = r.Render(RenderOptions{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, GetParam().wantError);
  RenderOptions head;
  head.bodyless = true;
  EXPECT_FALSE(r.Render(head).has_value());
}

const ProblemCase kProblemCases[] = {
    {"CollectorFails",
     [](Registry& r) {
       // The collector has no families and only a message, which Render must pass on unchanged.
       r.AddCollector(std::make_unique<FixedCollector>(std::vector<FamilySnapshot>{}, "boom"));
     },
     "boom"},
    {"CollectedTwice",
     [](Registry& r) {
       // The test itself registered ok, so collecting it once already makes it a duplicate:
       // registered and collected names share one namespace.
       r.AddCollector(std::make_unique<FixedCollector>(
           std::vector<FamilySnapshot>{{"ok", "h", MetricType::Gauge, "", {{"", 1}}, {}}}));
     },
     "metric family \"ok\" was collected twice"},
    {"SameLabelValueTwice",
     [](Registry& r) {
       // The numbers differ, but the label value a is the same, which would give two lines for one
       // series.
       r.AddCollector(std::make_unique<FixedCollector>(std::vector<FamilySnapshot>{
           {"x", "h", MetricType::Gauge, "l", {{"a", 1}, {"a", 2}}, {}}}));
     },
     "metric \"x\" collected twice with the same label value \"a\""},
    {"InvalidConstLabelName",
     [](Registry& r) {
       // Making and adding this collector raises no error; the bad constant label name is reported
       // by the render.
       r.AddCollector(NewStaticCollector(
           {"info", "h", MetricType::Gauge, "", {{"", 1}}, {{"bad-name", "v"}}}));
     },
     "\"bad-name\" is not a valid label name (metric \"info\")"},
};
INSTANTIATE_TEST_SUITE_P(Table, RegistryProblemTest, testing::ValuesIn(kProblemCases),
                         [](const auto& p) { return p.param.testName; });

// A registry like the service's: cached weather families, per-scrape families and a collector
// whose names interleave with them.
struct Fixture {
  Registry r;
  // Points at families held by r, so their addresses must stay put while more families are added.
  // Index 0 is the temperature, 1 the humidity, 2 the last success.
  std::vector<GaugeFamily*> weather;
  CounterFamily* perScrape = nullptr;
  Fixture() {
    for (const char* name :
         {"thermals_outdoor_temp", "thermals_outdoor_humidity", "skyvane_station_last_success"}) {
      weather.push_back(&r.AddGauge(name, std::string("Help of ") + name, "station"));
    }
    perScrape =
        &r.AddCounter("scrapio_metric_handler_requests_total",
                      "Total number of scrapes by HTTP status code.", "code", Refresh::PerScrape);
    // Creates the series at 0, so this family is in the output even before the first increment.
    perScrape->WithLabelValue("200");
    // These names sort before, between and after the registered ones, which forces a real merge.
    // zzz_last also gives its series in the wrong order.
    r.AddCollector(std::make_unique<FixedCollector>(std::vector<FamilySnapshot>{
        {"process_open_fds",
         "Number of open file descriptors.",
         MetricType::Gauge,
         "",
         {{"", 9}},
         {}},
        {"skyvane_threads", "Threads.", MetricType::Gauge, "", {{"", 4}}, {}},
        {"zzz_last", "Last.", MetricType::Counter, "k", {{"b", 2}, {"a", 1}}, {}}}));
  }
  // Gives stations KST0 to KST(stations - 1) a value in each weather family: half the round, plus
  // the family's index, plus s / 7. Round 1, family 0, station 1 gives 0.5 + 0 + 1/7, about 0.643.
  // Going to another round changes each of these values.
  void set(int round, int stations) {
    for (std::size_t f = 0; f < weather.size(); ++f) {
      for (int s = 0; s < stations; ++s) {
        weather[f]
            ->WithLabelValue("KST" + std::to_string(s))
            .Set(round * 0.5 + static_cast<double>(f) + s / 7.0);
      }
    }
  }
};

struct FormatCase {
  std::string testName;
  Format format;
  bool gzip;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.testName; }

class CacheIdentityTest : public testing::TestWithParam<FormatCase> {};

// Takes one registry through a chain of changes and compares a cached with an uncached render
// after each. The order matters, because every step starts from the cache that the steps before it
// left behind.
TEST_P(CacheIdentityTest, CachedRenderEqualsFreshRender) {
  Fixture fx;
  const Format format = GetParam().format;
  const bool gzip = GetParam().gzip;
  // The scratch space and both strings are reused through all steps, so that anything left over
  // from an earlier render would show up as a difference.
  RenderScratch scratch;
  std::string cached;
  std::string fresh;
  // A failed ASSERT returns from this lambda only, so the later steps still run.
  const auto check = [&](const char* step) {
    // All steps fail on the same source lines; the trace tells which one it was.
    SCOPED_TRACE(step);
    RenderOptions options;
    options.format = format;
    options.gzip = gzip;
    ASSERT_TRUE(fx.r.Render(options, scratch, cached).has_value());
    options.useCache = false;
    // The fresh render stays uncompressed, so gzip output is judged by its content and not by its
    // compressed bytes.
    options.gzip = false;
    ASSERT_TRUE(fx.r.Render(options, scratch, fresh).has_value());
    if (gzip) {
      std::string inflated;
      ASSERT_TRUE(Gunzip(cached, inflated));
      EXPECT_EQ(inflated, fresh);
    } else {
      EXPECT_EQ(cached, fresh);
    }
  };
  check("no weather series");
  fx.set(1, 20);
  check("first values");
  check("unchanged, served from cache");
  // Only the counter moves, from 0 to 1, so unchanged weather output has to be joined with a new
  // counter line.
  fx.perScrape->WithLabelValue("200").Inc();
  check("per-scrape family moved");
  // One of 20 humidity series changes, from 0.5 + 1 + 3/7 (about 1.93) to -1.
  fx.weather[1]->WithLabelValue("KST3").Set(-1);
  check("one value changed");
  // AAA sorts before KST, so the new series goes in front of the existing ones instead of at the
  // end.
  fx.weather[0]->WithLabelValue("AAA new station").Set(5);
  check("series added");
  // Round 2 raises the values by 0.5, except for the humidity of KST3, which comes back from -1.
  // The added station is not touched and keeps its 5.
  fx.set(2, 20);
  check("every value changed");
  fx.weather[2]->WithLabelValue("KST0").Set(std::nan(""));
  check("NaN");
  // NaN compares unequal to itself, so a plain comparison would see a change here although the
  // output stays the same. Either way, both renders must agree.
  fx.weather[2]->WithLabelValue("KST0").Set(std::nan(""));
  check("NaN again");
}

const FormatCase kFormatCases[] = {
    {"Text", Format::Text, false},
    {"TextGzip", Format::Text, true},
    {"Delimited", Format::ProtoDelimited, false},
    {"DelimitedGzip", Format::ProtoDelimited, true},
    {"ProtoText", Format::ProtoText, false},
    {"ProtoTextGzip", Format::ProtoText, true},
    {"CompactText", Format::ProtoCompactText, false},
    {"CompactTextGzip", Format::ProtoCompactText, true},
};
INSTANTIATE_TEST_SUITE_P(Table, CacheIdentityTest, testing::ValuesIn(kFormatCases),
                         [](const auto& p) { return p.param.testName; });

// Compares plain text with the inflated gzip output of the same registry, first without the cache
// and then with it. No value changes in between, so all of them must match exactly.
TEST(RegistryTest, GzipRoundTripOfLargeFreshAndCachedRenders) {
  Fixture fx;
  fx.set(1, 3000);
  const std::string plain = render(fx.r);
  // Three families of 3000 stations make 9000 lines; this check makes sure that the output really
  // is large.
  ASSERT_GT(plain.size(), 200000u);
  for (bool useCache : {false, true}) {
    const std::string gz = render(fx.r, Format::Text, true, useCache);
    // Less than a quarter of the plain size shows that the data is compressed and not just wrapped
    // in a gzip frame.
    EXPECT_LT(gz.size(), plain.size() / 4);
    std::string inflated;
    ASSERT_TRUE(Gunzip(gz, inflated));
    EXPECT_EQ(inflated, plain);
  }
}

TEST(RegistryTest, DelimitedParsesBack) {
  Fixture fx;
  fx.set(1, 2);
  std::vector<pb::MetricFamily> families;
  ASSERT_TRUE(ParseDelimited(render(fx.r, Format::ProtoDelimited), families));
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "process_open_fds", "scrapio_metric_handler_requests_total",
                       "skyvane_station_last_success", "skyvane_threads",
                       "thermals_outdoor_humidity", "thermals_outdoor_temp", "zzz_last"}));
  // The indexes from here on follow the list of names just checked, where 5 is
  // thermals_outdoor_temp.
  const pb::MetricFamily& temp = families[5];
  EXPECT_EQ(temp.help(), "Help of thermals_outdoor_temp");
  EXPECT_EQ(temp.type(), pb::GAUGE);
  ASSERT_EQ(temp.metric_size(), 2);
  EXPECT_EQ(temp.metric(1).label(0).name(), "station");
  EXPECT_EQ(temp.metric(1).label(0).value(), "KST1");
  // Round 1, family 0, station 1: 1 * 0.5 + 0 + 1/7.
  EXPECT_DOUBLE_EQ(temp.metric(1).gauge().value(), 0.5 + 1 / 7.0);
  const pb::MetricFamily& counter = families[1];
  EXPECT_EQ(counter.type(), pb::COUNTER);
  // An unset counter message would read as 0 too, so its presence is checked before its value.
  ASSERT_TRUE(counter.metric(0).has_counter());
  EXPECT_EQ(counter.metric(0).counter().value(), 0);
  const pb::MetricFamily& fds = families[0];
  // A series without a label has no label pair at all, not one with an empty name.
  EXPECT_EQ(fds.metric(0).label_size(), 0);
  EXPECT_EQ(fds.metric(0).gauge().value(), 9);
  const pb::MetricFamily& last = families[6];
  EXPECT_EQ(last.metric(0).label(0).value(), "a");  // collected series sorted too
}

TEST(RegistryTest, ProtoTextFormsParseBack) {
  Fixture fx;
  fx.set(1, 2);
  const std::string compact = render(fx.r, Format::ProtoCompactText);
  const std::string text = render(fx.r, Format::ProtoText);
  // Compact: one message per line.
  std::vector<std::string> lines;
  // Cuts the text at each newline and drops it. The last newline ends a message and starts no
  // further line, so seven families give seven entries.
  for (std::size_t at = 0; at < compact.size();) {
    const std::size_t nl = compact.find('\n', at);
    lines.push_back(compact.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 7u);
  pb::MetricFamily family;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(lines[5], &family));
  EXPECT_EQ(family.name(), "thermals_outdoor_temp");
  EXPECT_EQ(family.metric_size(), 2);
  // UTF-8 letters must come out as they are, not as octal escapes, while the quotes inside the
  // value are escaped.
  Registry utf8;
  utf8.AddGauge("g", "h", "station").WithLabelValue("Z\xC3\xBCrich \"N\"").Set(1.5);
  EXPECT_EQ(render(utf8, Format::ProtoCompactText),
            "name: \"g\" help: \"h\" type: GAUGE metric { label { name: \"station\" value: "
            "\"Z\xC3\xBCrich "
            "\\\"N\\\"\" } gauge { value: 1.5 } }\n");
  EXPECT_EQ(lines[0],
            "name: \"process_open_fds\" help: \"Number of open file descriptors.\" type: GAUGE "
            "metric { gauge { value: 9 } }");
  // Multi-line text: messages separated by an empty line.
  EXPECT_EQ(text.substr(0, text.find("\n\n") + 2),
            "name: \"process_open_fds\"\nhelp: \"Number of open file descriptors.\"\ntype: GAUGE\n"
            "metric {\n  gauge {\n    value: 9\n  }\n}\n\n");
}

// Two threads set values and two render at the same time. What a render sees depends on timing, so
// the threads check only that it succeeds and is not empty; contents are compared once all of them
// have been joined.
TEST(RegistryTest, ConcurrentSetsWhileRendering) {
  Fixture fx;
  fx.set(0, 50);
  std::atomic<bool> done{false};
  std::vector<std::thread> setters;
  for (int t = 0; t < 2; ++t) {
    setters.emplace_back([&, t] {
      for (int round = 0; round < 200 && !done.load(); ++round) {
        // The fixture has stations 0 to 49, so stations 50 to 59 are new series created while
        // renders are running.
        for (int s = 0; s < 60; ++s) {
          fx.weather[static_cast<std::size_t>(s % 3)]
              ->WithLabelValue("KST" + std::to_string(s))
              .Set(round + t);
        }
        // The codes cycle through 200, 201 and 202, the last two being new series.
        fx.perScrape->WithLabelValue(std::to_string(200 + round % 3)).Inc();
      }
    });
  }
  std::vector<std::thread> renderers;
  for (int t = 0; t < 2; ++t) {
    renderers.emplace_back([&, t] {
      // Each renderer has its own scratch space and output string, since Render writes to both.
      RenderScratch scratch;
      std::string out;
      for (int i = 0; i < 100; ++i) {
        RenderOptions options;
        // The two threads are one format apart at equal i, so different formats get rendered side
        // by side.
        options.format = static_cast<Format>((i + t) % kFormatCount);
        options.gzip = i % 2 == 0;
        EXPECT_TRUE(fx.r.Render(options, scratch, out).has_value());
        EXPECT_FALSE(out.empty());
      }
    });
  }
  // The renderers finish by themselves after 100 renders; done then lets the setters stop early.
  // All threads must be joined before fx and done go out of scope, as they hold references to
  // them.
  for (auto& t : renderers) t.join();
  done = true;
  for (auto& t : setters) t.join();
  // Settled: cached and fresh agree again.
  EXPECT_EQ(render(fx.r), render(fx.r, Format::Text, false, false));
}

}  // namespace
}  // namespace skyvane::metrics
