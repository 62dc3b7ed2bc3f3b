/*
 * Feeds a command-line parser with words and environment values from a table and compares the
 * whole outcome: whether to exit, the status, both output texts and the parsed settings. The
 * environment is passed in as a function, so the tests do not depend on the variables of the
 * process. A setting comes from the command line if given there, then from the environment, then
 * from its default. The help text is compared in full and also checked for wrapping at a narrow
 * width.
 */
#include "service/args.h"

#include <map>

#include <gtest/gtest.h>

namespace skyvane {
namespace {

// Ends with one more newline than HelpText returns; the help outcome of ParseArgs includes it.
// Descriptions start at column 17, also on continuation lines.
const std::string kHelp =
    "Usage:\n"
    "  skyvane [OPTIONS]\n"
    "\n"
    "Application Options:\n"
    "  -v, --version  Print the version and exit.\n"
    "  -V, --detail   Print detailed version info and exit.\n"
    "  -d, --debug    If specified, enable debug logging. [$SKYV_DEBUG]\n"
    "  -c, --config=  Path to configuration file (default:\n"
    "                 /etc/skyvane/skyvane.yaml) [$SKYV_CFG]\n"
    "\n"
    "Help Options:\n"
    "  -h, --help     Show this help message\n"
    "\n";

struct ArgsCase {
  std::string testName;
  // The arguments without the program name, which ParseArgs takes separately.
  std::vector<std::string> words;
  // A missing key is an unset variable, while a key with an empty value is a variable set to
  // nothing; the table needs both.
  std::map<std::string, std::string> env;
  // Expected outcome.
  bool exit;
  int status;
  std::string out, err;
  // Compared only if exit is false, so the cases that exit leave it as {}.
  Args want;
};
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.testName; }

// Fills Args by position. Three of the fields are bool, so swapping two would still compile and
// give wrong expectations.
Args with(bool v, bool V, bool d, std::string cfg) { return Args{v, V, d, std::move(cfg)}; }
// Must be defined above kArgsCases, as kHelp is: the table copies both strings at program start,
// and within one source file such objects are initialized from top to bottom.
const std::string kDef = "/etc/skyvane/skyvane.yaml";

class ParseArgsTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgsTest, Table) {
  const auto& c = GetParam();
  Args args;
  // Keeps unset (nullopt) apart from empty, because an empty SKYV_DEBUG turns debugging on while
  // an unset one leaves it off.
  const auto env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = c.env.find(name);
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  };
  // The 0 is the terminal width, the same that HelpText is given when it is compared with kHelp.
  const ParseOutcome got = ParseArgs(c.words, "skyvane", env, 0, args);
  EXPECT_EQ(got.exit, c.exit);
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.err, c.err);
  if (!c.exit) {
    EXPECT_EQ(args.Version, c.want.Version);
    EXPECT_EQ(args.DetailVersion, c.want.DetailVersion);
    EXPECT_EQ(args.DoDebug, c.want.DoDebug);
    EXPECT_EQ(args.CfgFile, c.want.CfgFile);
  }
}

// Words are read from left to right, and the first -h or error decides: "-h -x" prints help, "-x
// -h" reports x. The environment matters only for options not given, so a bad SKYV_DEBUG is
// ignored after -h or -d. As a separate word, -d is refused as the value of -c, but --config=-d is
// accepted, and so is ---x. In "-dcx" the c is not the last letter of its group and gets no value.
// Quotes are removed from command-line values but not from environment values. Words after -- are
// ignored.
const std::vector<ArgsCase> kArgsCases = {
    {"Empty", {}, {}, false, 0, "", "", with(false, false, false, kDef)},
    {"Help", {"-h"}, {}, true, 0, kHelp, "", {}},
    {"LongHelp", {"--help"}, {}, true, 0, kHelp, "", {}},
    {"HelpStopsParsing", {"-h", "-x"}, {}, true, 0, kHelp, "", {}},
    {"ErrorBeforeHelp", {"-x", "-h"}, {}, true, 1, "", "unknown flag `x'\n", {}},
    {"HelpIgnoresBadEnv", {"-h"}, {{"SKYV_DEBUG", "yes"}}, true, 0, kHelp, "", {}},
    {"HelpInGroup", {"-dh"}, {}, true, 0, kHelp, "", {}},
    {"UnknownLong", {"--verbose=1"}, {}, true, 1, "", "unknown flag `verbose'\n", {}},
    {"BoolWithValueLong",
     {"--debug=true"},
     {},
     true,
     1,
     "",
     "bool flag `-d, --debug' cannot have an argument\n",
     {}},
    {"BoolWithValueShort",
     {"-d=1"},
     {},
     true,
     1,
     "",
     "bool flag `-d, --debug' cannot have an argument\n",
     {}},
    {"MissingValueAtEnd",
     {"-c"},
     {},
     true,
     1,
     "",
     "expected argument for flag `-c, --config'\n",
     {}},
    {"MissingValueLongAtEnd",
     {"--config"},
     {},
     true,
     1,
     "",
     "expected argument for flag `-c, --config'\n",
     {}},
    {"ValueLooksLikeOption",
     {"-c", "-d"},
     {},
     true,
     1,
     "",
     "expected argument for flag `-c, --config', but got option `-d'\n",
     {}},
    {"ValueLooksLikeLongOption",
     {"--config", "--debug"},
     {},
     true,
     1,
     "",
     "expected argument for flag `-c, --config', but got option `--debug'\n",
     {}},
    {"ValueIsDoubleDash",
     {"-c", "--"},
     {},
     true,
     1,
     "",
     "expected argument for flag `-c, --config', but got double dash `--'\n",
     {}},
    {"ValueOptionMidGroup",
     {"-dcx"},
     {},
     true,
     1,
     "",
     "expected argument for flag `-c, --config'\n",
     {}},
    {"BadQuotedValue",
     {"-c", "\"/etc/x.yaml"},
     {},
     true,
     1,
     "",
     "invalid argument for flag `-c, --config' (expected string): invalid syntax\n",
     {}},
    {"BadEnvBool",
     {},
     {{"SKYV_DEBUG", "yes"}},
     true,
     1,
     "",
     "invalid argument for flag `-d, --debug' (expected bool): parsing \"yes\": invalid syntax\n",
     {}},
    {"ShortValueSameWord",
     {"-c/etc/x.yaml"},
     {},
     false,
     0,
     "",
     "",
     with(false, false, false, "/etc/x.yaml")},
    {"ShortValueEquals",
     {"-c=/etc/x.yaml"},
     {},
     false,
     0,
     "",
     "",
     with(false, false, false, "/etc/x.yaml")},
    {"ShortValueNextWord",
     {"-c", "/etc/x.yaml"},
     {},
     false,
     0,
     "",
     "",
     with(false, false, false, "/etc/x.yaml")},
    {"GroupThenValue",
     {"-dc", "/etc/x.yaml"},
     {},
     false,
     0,
     "",
     "",
     with(false, false, true, "/etc/x.yaml")},
    {"LongEquals",
     {"--config=/etc/x.yaml"},
     {},
     false,
     0,
     "",
     "",
     with(false, false, false, "/etc/x.yaml")},
    {"LongEqualsEmpty", {"--config="}, {}, false, 0, "", "", with(false, false, false, "")},
    {"SameWordValueLooksLikeOption",
     {"--config=-d"},
     {},
     false,
     0,
     "",
     "",
     with(false, false, false, "-d")},
    {"QuotedValue",
     {"-c", "\"/etc/x.yaml\""},
     {},
     false,
     0,
     "",
     "",
     with(false, false, false, "/etc/x.yaml")},
    {"QuotedEscapes",
     {"-c", "\"a\\tb\\u00e9\""},
     {},
     false,
     0,
     "",
     "",
     with(false, false, false, "a\tb\xC3\xA9")},
    {"EnvValueNotUnquoted",
     {},
     {{"SKYV_CFG", "\"/etc/x.yaml\""}},
     false,
     0,
     "",
     "",
     with(false, false, false, "\"/etc/x.yaml\"")},
    {"EnvEmptyPath", {}, {{"SKYV_CFG", ""}}, false, 0, "", "", with(false, false, false, "")},
    {"CommandLineBeatsEnv",
     {"-c", "/a"},
     {{"SKYV_CFG", "/b"}},
     false,
     0,
     "",
     "",
     with(false, false, false, "/a")},
    {"LastValueWins",
     {"-c", "/a", "-c", "/b"},
     {},
     false,
     0,
     "",
     "",
     with(false, false, false, "/b")},
    {"Switches", {"-vV", "-d", "-d"}, {}, false, 0, "", "", with(true, true, true, kDef)},
    {"EnvDebugEmptyIsTrue",
     {},
     {{"SKYV_DEBUG", ""}},
     false,
     0,
     "",
     "",
     with(false, false, true, kDef)},
    {"EnvDebugFalse",
     {},
     {{"SKYV_DEBUG", "False"}},
     false,
     0,
     "",
     "",
     with(false, false, false, kDef)},
    {"EnvDebugT", {}, {{"SKYV_DEBUG", "T"}}, false, 0, "", "", with(false, false, true, kDef)},
    {"FlagIgnoresBadEnv",
     {"-d"},
     {{"SKYV_DEBUG", "yes"}},
     false,
     0,
     "",
     "",
     with(false, false, true, kDef)},
    {"ExtraWordsIgnored",
     {"foo", "--", "-d"},
     {},
     false,
     0,
     "",
     "",
     with(false, false, false, kDef)},
    {"LoneDashIgnored", {"-"}, {}, false, 0, "", "", with(false, false, false, kDef)},
    {"TripleDashValue", {"-c", "---x"}, {}, false, 0, "", "", with(false, false, false, "---x")},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseArgsTest, testing::ValuesIn(kArgsCases),
                         [](const auto& p) { return p.param.testName; });

TEST(HelpTextTest, WrapsToTerminalWidth) {
  // "Print detailed version" takes 22 of the 23 columns, so "info" no longer fits and moves to the
  // next line.
  const std::string narrow = HelpText("skyvane", 40);
  // 40 - 17 = 23 columns for descriptions; continuation lines start at column 17.
  EXPECT_NE(narrow.find("  -V, --detail   Print detailed version\n"
                        "                 info and exit.\n"),
            std::string::npos)
      << narrow;
  // The config line in kHelp is wrapped, so a width of 0 still wraps at some default width instead
  // of turning wrapping off.
  EXPECT_EQ(HelpText("skyvane", 0) + "\n", kHelp);
}

TEST(HelpTextTest, ShowsProgramName) {
  // 21 characters cover the first line with its newline (7) and the indented usage line (14).
  EXPECT_EQ(HelpText("sv", 80).substr(0, 21), "Usage:\n  sv [OPTIONS]");
}

}  // namespace
}  // namespace skyvane
