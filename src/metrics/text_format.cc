/*
 * Builds the text form of metrics by appending to a caller's string, which is never cleared here,
 * so a header, series prefixes and values can be written one after another. The two name checks
 * stand apart from the writers: names go out exactly as given, while help texts and label values
 * are escaped on the way.
 */
#include "metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace skyvane::metrics {

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits in exponent form, e.g. "-1.2345e+08".
  char sci[32];
  // The buffer cannot run out: the longest shortest-form double takes 24 characters, a sign, 17
  // digits, a point and an exponent such as e-308.
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  const std::size_t ePos = s.find('e');
  int exp = 0;
  // from_chars rejects a leading plus, so it is skipped; a minus stays and makes exp negative.
  std::from_chars(s.data() + ePos + (s[ePos + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(s);  // already d[.ddd]e±dd
    return;
  }
  const bool neg = s[0] == '-';
  std::string_view mant = s.substr(neg ? 1 : 0, ePos - (neg ? 1 : 0));
  char digits[24];
  std::size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  if (neg) out += '-';
  // 0.00015 arrives as 1.5e-04, so exp is -4: three zeros follow the point, then the digits 15.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  const auto intDigits = static_cast<std::size_t>(exp) + 1;
  // 1200 arrives as 1.2e+03: two digits for four integer places, so two zeros are added. 123.45
  // has five digits for three places and takes the branch with a point.
  if (nd <= intDigits) {
    out.append(digits, nd);
    out.append(intDigits - nd, '0');
  } else {
    out.append(digits, intDigits);
    out += '.';
    out.append(digits + intDigits, nd - intDigits);
  }
}

namespace {

// Backslash and line feed escaped, and the double quote too when `quote`. Runs without a
// character to escape go in whole: most texts have none.
void AppendEscaped(std::string& out, std::string_view v, bool quote) {
  // Start of the text not yet copied; it moves past each escaped character, and the append after
  // the loop writes the remainder.
  std::size_t run = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quote)) continue;
    out.append(v.data() + run, i - run);
    out += c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\";
    run = i + 1;
  }
  out.append(v.data() + run, v.size() - run);
}

}  // namespace

void AppendEscapedLabelValue(std::string& out, std::string_view v) { AppendEscaped(out, v, true); }

void AppendEscapedHelp(std::string& out, std::string_view v) { AppendEscaped(out, v, false); }

void AppendTextHeader(std::string& out, std::string_view name, std::string_view help,
                      MetricType type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscapedHelp(out, help);
  out += "\n# TYPE ";
  out += name;
  out += type == MetricType::Counter ? " counter\n" : " gauge\n";
}

void AppendSeriesPrefix(std::string& out, std::string_view name, std::string_view labelName,
                        std::string_view labelValue) {
  out += name;
  if (!labelName.empty()) {
    out += '{';
    out += labelName;
    out += "=\"";
    AppendEscapedLabelValue(out, labelValue);
    out += "\"}";
  }
  out += ' ';
}

void AppendSeriesPrefix(std::string& out, std::string_view name,
                        const std::vector<LabelPair>& constLabels, std::string_view labelName,
                        std::string_view labelValue) {
  // Without this case, a series with no labels at all would get a closing brace that was never
  // opened.
  if (constLabels.empty()) {
    AppendSeriesPrefix(out, name, labelName, labelValue);
    return;
  }
  out += name;
  // The first pair writes the opening brace and switches the separator to a comma for those after
  // it.
  char sep = '{';
  const auto pair = [&](std::string_view n, std::string_view v) {
    out += sep;
    sep = ',';
    out += n;
    out += "=\"";
    AppendEscapedLabelValue(out, v);
    out += '"';
  };
  for (const LabelPair& l : constLabels) pair(l.name, l.value);
  if (!labelName.empty()) pair(labelName, labelValue);
  out += "} ";
}

namespace {
// Plain ASCII ranges keep the result independent of the locale and reject every byte of a
// multi-byte UTF-8 character.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty() || !(isAlpha(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!(isAlpha(c) || isDigit(c) || c == ':')) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // Unlike metric names, label names may not hold a colon. A single leading underscore passes, a
  // double one does not.
  if (name.empty() || !isAlpha(name[0]) || name.substr(0, 2) == "__") return false;
  for (char c : name) {
    if (!(isAlpha(c) || isDigit(c))) return false;
  }
  return true;
}

}  // namespace skyvane::metrics
