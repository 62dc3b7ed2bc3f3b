/*
 * Checks the text a metrics registry renders for the build information gauge and for the two
 * gauges that report configuration reloads. Each test fills a registry of its own, renders it and
 * compares the result with exact text, so label order and number format are pinned as well. Where
 * only the values matter, the comment lines are stripped first.
 */
#include "service/service_metrics.h"

#include <string>

#include <gtest/gtest.h>

namespace skyvane {
namespace {

// A failed render is reported as a non-fatal failure and gives an empty string, so the calling
// test goes on to its own comparisons.
std::string render(metrics::Registry& r) {
  auto got = r.Render(metrics::RenderOptions{});
  EXPECT_TRUE(got.has_value());
  return got ? *got : std::string();
}

std::string sampleLines(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    // Searching from position 0 matches only a leading '#', so the HELP and TYPE lines go while a
    // '#' inside a label value would stay.
    if (line.rfind('#', 0) != 0) out += line + "\n";
    at = end + 1;
  }
  return out;
}

struct BuildCase {
  std::string testName;
  version::BuildSettings settings;
  std::string want;
};
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.testName; }

class BuildInfoTest : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildInfoTest, OneSeriesLabelledFromTheBuildSettings) {
  metrics::Registry r;
  RegisterBuildInfo(r, version::Version(GetParam().settings).first);
  const std::string text = render(r);
  EXPECT_EQ(text.rfind("# HELP skyvane_build_info ", 0), 0u) << text;
  EXPECT_NE(text.find("# TYPE skyvane_build_info gauge\n"), std::string::npos);
  EXPECT_EQ(sampleLines(text), GetParam().want);
}

// The settings after the tag are full hash, short hash, commits since the tag and dirty flag. In
// AfterTagDirty, 4 commits and flag 1 turn v1.2.3 into v1.2.3-0123456+4.dirty, while the tag label
// stays v1.2.3 and the revision label keeps the full hash. Without a tag the version is git-
// followed by the revision.
const BuildCase kBuildCases[] = {
    {"TaggedClean",
     {"git", "v1.2.3", "0123456789abcdef0123456789abcdef01234567", "0123456", "0", "0", "86400",
      "u", "", "h"},
     "skyvane_build_info{revision=\"0123456789abcdef0123456789abcdef01234567\",tag=\"v1.2.3\","
     "version=\"v1.2.3\"} 1\n"},
    {"AfterTagDirty",
     {"git", "v1.2.3", "0123456789abcdef0123456789abcdef01234567", "0123456", "4", "1", "86400",
      "u", "", "h"},
     "skyvane_build_info{revision=\"0123456789abcdef0123456789abcdef01234567\",tag=\"v1.2.3\","
     "version=\"v1.2.3-0123456+4.dirty\"} 1\n"},
    {"Untagged",
     {"git", "", "abc", "a", "", "0", "", "u", "", "h"},
     "skyvane_build_info{revision=\"abc\",tag=\"\",version=\"git-abc\"} 1\n"},
};
INSTANTIATE_TEST_SUITE_P(Table, BuildInfoTest, testing::ValuesIn(kBuildCases),
                         [](const auto& p) { return p.param.testName; });

TEST(ReloadMetricsTest, OutcomeAndTimeOfTheLastSuccess) {
  metrics::Registry r;
  ReloadMetrics m(r);
  EXPECT_EQ(render(r), "");  // nothing until the configuration has been loaded once
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765000000500));
  // 1765000000500 ms is 1765000000.5 s, so the final 5 in 1.7650000005e+09 shows that fractions of
  // a second survive.
  m.Record(true, t0);
  EXPECT_EQ(sampleLines(render(r)),
            "skyvane_config_last_reload_success_timestamp_seconds 1.7650000005e+09\n"
            "skyvane_config_last_reload_successful 1\n");
  // A failure keeps the time of the last success.
  m.Record(false, t0 + std::chrono::seconds(60));
  EXPECT_EQ(sampleLines(render(r)),
            "skyvane_config_last_reload_success_timestamp_seconds 1.7650000005e+09\n"
            "skyvane_config_last_reload_successful 0\n");
  // The next success moves the time on by the full 120 s, to 1765000120.5.
  m.Record(true, t0 + std::chrono::seconds(120));
  EXPECT_EQ(sampleLines(render(r)),
            "skyvane_config_last_reload_success_timestamp_seconds 1.7650001205e+09\n"
            "skyvane_config_last_reload_successful 1\n");
  const std::string text = render(r);
  EXPECT_NE(
      text.find(
          "# HELP skyvane_config_last_reload_successful Whether the last configuration reload "
          "attempt was successful.\n# TYPE skyvane_config_last_reload_successful gauge\n"),
      std::string::npos);
  EXPECT_NE(
      text.find("# HELP skyvane_config_last_reload_success_timestamp_seconds Timestamp of the last "
                "successful configuration reload.\n"),
      std::string::npos);
}

TEST(ReloadMetricsTest, RegisterFailsOnANameTakenOtherwise) {
  metrics::Registry r;
  // The name is taken by a counter, but the reload metric is a gauge; Register hands the clash
  // back as an error value.
  r.AddCounter("skyvane_config_last_reload_successful", "h", "");
  auto got = ReloadMetrics::Register(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "metric \"skyvane_config_last_reload_successful\" registered again with a different "
            "type or label name");
}

}  // namespace
}  // namespace skyvane
