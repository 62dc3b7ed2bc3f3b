/*
 * Table-driven checks of how listen addresses are parsed, built and turned into a bind plan, with
 * no socket opened. Each group pairs a case struct with a parameterised test and a table whose
 * rows become separately named tests. Parsing and joining mirror each other: brackets around an
 * IPv6 host are removed by the one and added by the other.
 */
#include "http/address.h"

#include <optional>

#include <gtest/gtest.h>

#include "http/server.h"

namespace skyvane::http {
namespace {

// A filled want holds the host without brackets, the port as written and the port as a number.
// When it is empty, wantError is compared with the whole message.
struct ParseCase {
  std::string testName;
  std::string text;
  std::optional<ListenAddr> want;  // empty: the error below
  std::string wantError;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a dump of the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.testName; }
class ParseListenAddressTest : public testing::TestWithParam<ParseCase> {};
TEST_P(ParseListenAddressTest, SplitsHostAndPort) {
  const auto& c = GetParam();
  const auto got = ParseListenAddress(c.text);
  if (c.want) {
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, *c.want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.wantError);
  }
}
const std::vector<ParseCase> kParseCases = {
    {"PortOnly", ":9130", ListenAddr{"", "9130", 9130}, ""},
    {"V4", "127.0.0.1:9130", ListenAddr{"127.0.0.1", "9130", 9130}, ""},
    {"V6InBrackets", "[::1]:9130", ListenAddr{"::1", "9130", 9130}, ""},
    {"V6Any", "[::]:80", ListenAddr{"::", "80", 80}, ""},
    {"EmptyBrackets", "[]:80", ListenAddr{"", "80", 80}, ""},
    {"Name", "localhost:9130", ListenAddr{"localhost", "9130", 9130}, ""},
    {"PortZero", "127.0.0.1:0", ListenAddr{"127.0.0.1", "0", 0}, ""},
    {"MaxPort", ":65535", ListenAddr{"", "65535", 65535}, ""},
    {"LeadingZerosKeptAsWritten", ":09130", ListenAddr{"", "09130", 9130}, ""},
    {"NoColon", "127.0.0.1", std::nullopt,
     "listen tcp: address 127.0.0.1: missing port in address"},
    {"Empty", "", std::nullopt, "listen tcp: address : missing port in address"},
    {"V6WithoutBrackets", "::1:9130", std::nullopt,
     "listen tcp: address ::1:9130: too many colons in address"},
    {"OpenBracketOnly", "[::1:9130", std::nullopt,
     "listen tcp: address [::1:9130: too many colons in address"},
    {"BracketsWithoutPort", "[::1]", std::nullopt,
     "listen tcp: address [::1]: too many colons in address"},
    {"EmptyPort", "127.0.0.1:", std::nullopt, "listen tcp: address 127.0.0.1:: invalid port"},
    {"PortTooLarge", ":65536", std::nullopt, "listen tcp: address :65536: invalid port"},
    {"PortTooLong", ":000080", std::nullopt, "listen tcp: address :000080: invalid port"},
    {"PortNotDigits", ":http", std::nullopt, "listen tcp: address :http: invalid port"},
    {"PortSigned", ":+80", std::nullopt, "listen tcp: address :+80: invalid port"},
};
// GoogleTest needs these names to be unique within the table and made of letters, digits or
// underscores, so a new row must follow that too.
INSTANTIATE_TEST_SUITE_P(Table, ParseListenAddressTest, testing::ValuesIn(kParseCases),
                         [](const auto& p) { return p.param.testName; });

struct PlanCase {
  std::string testName;
  HostKind host;
  BindPlan want;
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.testName; }
class PlanBindTest : public testing::TestWithParam<PlanCase> {};
TEST_P(PlanBindTest, DecidesDualStack) { EXPECT_EQ(PlanBind(GetParam().host), GetParam().want); }
// Fields left out of a row take their defaults. An empty or unspecified host gives dualStack and
// anyAddress together; a specific address gives neither, and v6 then tells its family.
const std::vector<PlanCase> kPlanCases = {
    {"NoHostIsDualStackThenV4", {.empty = true}, {.dualStack = true, .anyAddress = true}},
    {"V4AnyIsDualStackThenV4",
     {.unspecified = true},
     {.dualStack = true, .v6 = false, .anyAddress = true}},
    {"V6AnyIsDualStackThenV6",
     {.v6 = true, .unspecified = true},
     {.dualStack = true, .v6 = true, .anyAddress = true}},
    {"V4AddressAsIs", {}, {.dualStack = false, .v6 = false, .anyAddress = false}},
    {"V6AddressAsIs", {.v6 = true}, {.dualStack = false, .v6 = true, .anyAddress = false}},
};
INSTANTIATE_TEST_SUITE_P(Table, PlanBindTest, testing::ValuesIn(kPlanCases),
                         [](const auto& p) { return p.param.testName; });

struct JoinCase {
  std::string testName;
  std::string host;
  unsigned port;
  std::string want;
};
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.testName; }
class JoinHostPortTest : public testing::TestWithParam<JoinCase> {};
TEST_P(JoinHostPortTest, BracketsV6) {
  EXPECT_EQ(JoinHostPort(GetParam().host, GetParam().port), GetParam().want);
}
// The scope of an IPv6 address stays inside the brackets, as in "[fe80::1%lo]:80". An empty host
// leaves just the colon and port, and port 0 is written out like any other.
const std::vector<JoinCase> kJoinCases = {
    {"NoHost", "", 9130, ":9130"},           {"V4", "127.0.0.1", 9130, "127.0.0.1:9130"},
    {"V6", "::1", 9130, "[::1]:9130"},       {"V6Scoped", "fe80::1%lo", 80, "[fe80::1%lo]:80"},
    {"Name", "localhost", 0, "localhost:0"},
};
INSTANTIATE_TEST_SUITE_P(Table, JoinHostPortTest, testing::ValuesIn(kJoinCases),
                         [](const auto& p) { return p.param.testName; });

struct AddressCase {
  std::string testName;
  std::optional<std::string> promAddr;
  unsigned short port;
  std::string want;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.testName; }
class ListenAddressTest : public testing::TestWithParam<AddressCase> {};
TEST_P(ListenAddressTest, Builds) {
  const auto& c = GetParam();
  // An absent address is passed as a null pointer, which must give the host-less form ":9130".
  // Otherwise the pointer refers to the string inside the test parameter, which outlives the call.
  EXPECT_EQ(ListenAddress(c.promAddr ? &*c.promAddr : nullptr, c.port), c.want);
}
// The V6Any row builds "[::]:80", the same text that the parse table splits back into host "::"
// and port 80. The port rows reach both ends of the range, 0 and 65535.
const std::vector<AddressCase> kAddressCases = {
    {"Absent", std::nullopt, 9130, ":9130"}, {"V4", "127.0.0.1", 9130, "127.0.0.1:9130"},
    {"V6", "::1", 9130, "[::1]:9130"},       {"V6Any", "::", 80, "[::]:80"},
    {"V4Any", "0.0.0.0", 0, "0.0.0.0:0"},    {"MaxPort", std::nullopt, 65535, ":65535"},
};
INSTANTIATE_TEST_SUITE_P(Table, ListenAddressTest, testing::ValuesIn(kAddressCases),
                         [](const auto& p) { return p.param.testName; });

}  // namespace
}  // namespace skyvane::http
