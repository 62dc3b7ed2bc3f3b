/*
 * Feeds JSON and XML bodies to the two observation decoders and compares the resulting
 * CurrentObservation or the error. Each format has a table of small bodies, checked by one
 * parameterised test that looks at the first observation only, and a separate JSON test covers the
 * fields one by one. The two formats differ on purpose in the tables: JSON names match in any case
 * and an empty body is accepted, whereas XML names must match exactly and an empty body is an
 * error.
 */
#include "weather/observation.h"

#include <string>

#include <gtest/gtest.h>

namespace skyvane::weather {
namespace {

// The defaults let a row stop early: a success row lists only the values it cares about and
// expects 0 for the others, and a failure row may leave out errorHas.
struct JsonCase {
  std::string testName;
  std::string body;
  bool ok;
  std::size_t observations = 0;
  double humidity = 0;  // of the first observation
  double temp = 0;      // metric temp of the first observation
  double solar = 0;
  std::string errorHas = {};
};
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.testName; }

class ObservationJsonTest : public testing::TestWithParam<JsonCase> {};

TEST_P(ObservationJsonTest, Decodes) {
  const JsonCase& c = GetParam();
  CurrentObservation got;
  const Result<void> r = DecodeObservationJson(c.body, got);
  ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? std::string("ok") : r.error().message);
  if (!c.ok) {
    // A row without errorHas passes this with any message, so it only demands that decoding fails.
    EXPECT_NE(r.error().message.find(c.errorHas), std::string::npos) << r.error().message;
    return;
  }
  // Stops the test on a wrong count, because the checks below index the first element.
  ASSERT_EQ(got.Observations.size(), c.observations);
  if (c.observations > 0) {
    EXPECT_EQ(got.Observations[0].Humidity, c.humidity);
    EXPECT_EQ(got.Observations[0].Metric.Temp, c.temp);
    EXPECT_EQ(got.Observations[0].SolarRadiation, c.solar);
  }
}

// Values that follow one another are decoded into the same target: humidity 1 with temp 5, then
// humidity 9, gives 9 and 5, and a later null list empties it. With humidity and Humidity both
// present, the second value, 2, is kept. Integers must be written without fraction or exponent and
// fit 64 bits, so 1e9 fails and -9223372036854775808 passes. 1e-400 becomes 0, but 1e400 fails
// even in an unknown member. Bodies with a zero byte carry explicit lengths, and deep nesting must
// end in an error instead of exhausting the stack.
INSTANTIATE_TEST_SUITE_P(
    Table, ObservationJsonTest,
    testing::ValuesIn(std::vector<JsonCase>{
        {"Full", R"({"observations":[{"humidity":55.5,"metric":{"temp":12.25},"solarRadiation":300,
            "winddir":180,"epoch":1700000000,"stationID":"K1","uk_hybrid":{"temp":1}}]})",
         true, 1, 55.5, 12.25, 300},
        {"TwoObservationsFirstFirst", R"({"observations":[{"humidity":1},{"humidity":2}]})", true,
         2, 1},
        {"HumidityInCapitals", R"({"observations":[{"HUMIDITY":42}]})", true, 1, 42},
        {"ExactKeyWinsOverFolded", R"({"observations":[{"humidity":1,"Humidity":2}]})", true, 1, 2},
        {"MixedCaseNested", R"({"Observations":[{"METRIC":{"TEMP":-3.5}}]})", true, 1, 0, -3.5},
        {"SolarNull", R"({"observations":[{"solarRadiation":null,"humidity":3}]})", true, 1, 3, 0,
         0},
        {"SolarMissing", R"({"observations":[{"humidity":3}]})", true, 1, 3},
        {"EmptyList", R"({"observations":[]})", true, 0},
        {"NullList", R"({"observations":null})", true, 0},
        {"EmptyObject", "{}", true, 0},
        {"TopLevelNull", "null", true, 0},
        {"EmptyBody", "", true, 0},
        {"OnlySpace", " \n\t ", true, 0},
        {"UnknownMembersSkipped",
         R"({"x":[1,{"y":[true,null,"s"]}],"observations":[{"q":{},"humidity":7}]})", true, 1, 7},
        {"TwoValuesMerge",
         R"({"observations":[{"humidity":1,"metric":{"temp":5}}]} {"observations":[{"humidity":9}]})",
         true, 1, 9, 5},
        {"LaterNullListEmpties", R"({"observations":[{"humidity":1}]}{"observations":null})", true,
         0},
        {"NumberForms", R"({"observations":[{"humidity":-1.5e2,"metric":{"temp":0}}]})", true, 1,
         -150},
        {"TinyNumberIsZero", R"({"observations":[{"humidity":1e-400}]})", true, 1, 0},
        {"WinddirFraction", R"({"observations":[{"winddir":181.5}]})", false, 0, 0, 0, 0,
         "winddir"},
        {"EpochExponent", R"({"observations":[{"epoch":1e9}]})", false, 0, 0, 0, 0, "epoch"},
        {"EpochOverflow", R"({"observations":[{"epoch":9223372036854775808}]})", false, 0, 0, 0, 0,
         "epoch"},
        {"EpochMinimum", R"({"observations":[{"epoch":-9223372036854775808,"humidity":1}]})", true,
         1, 1},
        {"StringForFloat", R"({"observations":[{"humidity":"50"}]})", false, 0, 0, 0, 0,
         "humidity"},
        {"NumberForString", R"({"observations":[{"country":5}]})", false, 0, 0, 0, 0, "country"},
        {"BoolForFloat", R"({"observations":[{"uv":true}]})", false, 0, 0, 0, 0, "uv"},
        {"ObjectForList", R"({"observations":{}})", false, 0, 0, 0, 0, "observations"},
        {"ArrayForUnits", R"({"observations":[{"metric":[]}]})", false, 0, 0, 0, 0, "metric"},
        {"NumberForObservation", R"({"observations":[5]})", false, 0, 0, 0, 0, "observations"},
        {"TopLevelArray", "[]", false, 0, 0, 0, 0, "answer"},
        {"HugeNumberInUnknownMember", R"({"x":1e400})", false},
        {"HugeFloat", R"({"observations":[{"humidity":1e400}]})", false},
        {"TrailingGarbage", R"({"observations":[]} garbage)", false},
        {"TrailingBrace", R"({}})", false},
        {"Malformed", R"({"observations":[{"humidity":5})", false},
        {"EmbeddedNul", std::string("{\"observations\":[]}\0{}", 22), false},
        {"NulInString", std::string("{\"a\":\"x\0y\"}", 11), false},
        {"DeepNesting", std::string(100000, '[') + std::string(100000, ']'), false, 0, 0, 0, 0,
         "answer"},
        {"DeepNestingInUnknown", "{\"x\":" + std::string(600, '[') + std::string(600, ']') + "}",
         false, 0, 0, 0, 0, "too deep"},
    }),
    [](const auto& p) { return p.param.testName; });

// The numbers within metric run from 1 to 10 without repeats, so two fields mixed up there would
// be noticed. The imperial and uk_hybrid objects carry values of their own to show that the unit
// systems are kept apart.
TEST(ObservationJsonTest, ReadsEveryField) {
  CurrentObservation got;
  ASSERT_TRUE(DecodeObservationJson(
      R"({"observations":[{"country":"NL","epoch":17,"humidity":1,"imperial":{"temp":70},"lat":2,
          "lon":3,"metric":{"dewpt":1,"elev":2,"heatIndex":3,"precipRate":4,"precipTotal":5,
          "pressure":6,"temp":7,"windChill":8,"windGust":9,"windSpeed":10},"neighborhood":"N",
          "obsTimeLocal":"L","obsTimeUtc":"U","realtimeFrequency":4,"softwareType":"S",
          "solarRadiation":5,"stationID":"ID","uk_hybrid":{"windGust":11},"uv":6,"winddir":-7}]})",
      got));
  const ObservationSchema& o = got.Observations.at(0);
  EXPECT_EQ(o.Country, "NL");
  EXPECT_EQ(o.Epoch, 17);
  EXPECT_EQ(o.Imperial.Temp, 70);
  EXPECT_EQ(o.Lat, 2);
  EXPECT_EQ(o.Lon, 3);
  EXPECT_EQ(o.Metric.Dewpt, 1);
  EXPECT_EQ(o.Metric.Elev, 2);
  EXPECT_EQ(o.Metric.HeatIndex, 3);
  EXPECT_EQ(o.Metric.PrecipRate, 4);
  EXPECT_EQ(o.Metric.PrecipTotal, 5);
  EXPECT_EQ(o.Metric.Pressure, 6);
  EXPECT_EQ(o.Metric.Temp, 7);
  EXPECT_EQ(o.Metric.WindChill, 8);
  EXPECT_EQ(o.Metric.WindGust, 9);
  EXPECT_EQ(o.Metric.WindSpeed, 10);
  EXPECT_EQ(o.Neighborhood, "N");
  EXPECT_EQ(o.ObsTimeLocal, "L");
  EXPECT_EQ(o.ObsTimeUtc, "U");
  EXPECT_EQ(o.RealtimeFrequency, 4);
  EXPECT_EQ(o.SoftwareType, "S");
  EXPECT_EQ(o.SolarRadiation, 5);
  EXPECT_EQ(o.StationID, "ID");
  EXPECT_EQ(o.UkHybrid.WindGust, 11);
  EXPECT_EQ(o.Uv, 6);
  // A negative direction is taken as it comes; the decoder checks the type, not the range.
  EXPECT_EQ(o.Winddir, -7);
}

// Like JsonCase, with fewer fields and no expected error text: a failing row only states that
// decoding fails.
struct XmlCase {
  std::string testName;
  std::string body;
  bool ok;
  std::size_t observations = 0;
  double humidity = 0;
  double temp = 0;
};
void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.testName; }

class ObservationXmlTest : public testing::TestWithParam<XmlCase> {};

TEST_P(ObservationXmlTest, Decodes) {
  const XmlCase& c = GetParam();
  CurrentObservation got;
  const Result<void> r = DecodeObservationXml(c.body, got);
  ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? std::string("ok") : r.error().message);
  // After an expected failure the contents of got are not examined.
  if (!c.ok) return;
  ASSERT_EQ(got.Observations.size(), c.observations);
  if (c.observations > 0) {
    EXPECT_EQ(got.Observations[0].Humidity, c.humidity);
    EXPECT_EQ(got.Observations[0].Metric.Temp, c.temp);
  }
}

// The root element may have any name, but Observations counts only directly below it, so the one
// nested in X is skipped and humidity 6 is read. Blanks around a number are ignored, and an empty
// number or an empty Observations element gives zeros. Text after the root has closed is ignored,
// while the JSON table rejects trailing garbage. A word or a fraction where a whole number
// belongs, or an unclosed element, is an error.
INSTANTIATE_TEST_SUITE_P(
    Table, ObservationXmlTest,
    testing::ValuesIn(std::vector<XmlCase>{
        {"ByFieldNames",
         "<?xml version=\"1.0\"?><Doc><Observations><Humidity> 61 </Humidity>"
         "<Winddir>90</Winddir><Metric><Temp>4.5</Temp></Metric></Observations></Doc>",
         true, 1, 61, 4.5},
        {"TwoObservations",
         "<a><Observations><Humidity>1</Humidity></Observations>"
         "<Observations><Humidity>2</Humidity></Observations></a>",
         true, 2, 1},
        {"JsonNamesDoNotMatch", "<a><observations><humidity>1</humidity></observations></a>", true,
         0},
        {"EmptyNumberIsZero", "<a><Observations><Humidity></Humidity></Observations></a>", true, 1,
         0},
        {"TextAfterRootIgnored", "<a><Observations/></a><b>junk", true, 1},
        {"UnknownElementsSkipped",
         "<a><X><Observations><Humidity>5</Humidity></Observations></X>"
         "<Observations><Humidity>6</Humidity></Observations></a>",
         true, 1, 6},
        {"BadNumber", "<a><Observations><Humidity>wet</Humidity></Observations></a>", false},
        {"FractionForInteger", "<a><Observations><Winddir>1.5</Winddir></Observations></a>", false},
        {"Unclosed", "<a><Observations>", false},
        {"Empty", "", false},
    }),
    [](const auto& p) { return p.param.testName; });

}  // namespace
}  // namespace skyvane::weather
