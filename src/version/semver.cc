/*
 * Splits a version text with a leading v into its parts, or yields nothing when some of it does
 * not fit. ParseSemVer works from left to right: each helper takes its piece off the front of the
 * view and leaves the rest for the next step. Numbers stay text, so long ones cannot overflow
 * here.
 */
#include "version/semver.h"

namespace skyvane::version {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without a leading zero (0 itself allowed).
bool parseNum(std::string_view& v, std::string& out) {
  std::size_t i = 0;
  while (i < v.size() && isDigit(v[i])) ++i;
  // Refuses an empty run and 01, while 0 passes.
  if (i == 0 || (i > 1 && v[0] == '0')) return false;
  out.assign(v.substr(0, i));
  v.remove_prefix(i);
  return true;
}

// Dot-separated identifiers after a '-' or '+' up to the next '+' or the end.
bool parseIdents(std::string_view& v, std::string& out, bool prerelease) {
  // A '+' ends the pre-release and starts the build part, which runs to the end.
  std::size_t end = prerelease ? v.find('+') : std::string_view::npos;
  if (end == std::string_view::npos) end = v.size();
  const std::string_view all = v.substr(0, end);
  std::size_t start = 1;  // skip the leading '-' or '+'
  if (start >= all.size() + 1) return false;
  while (true) {
    std::size_t dot = all.find('.', start);
    if (dot == std::string_view::npos) dot = all.size();
    const std::string_view ident = all.substr(start, dot - start);
    // Catches a lone sign, a doubled dot and a trailing dot.
    if (ident.empty()) return false;
    bool numeric = true;
    for (char c : ident) {
      if (!isIdentChar(c)) return false;
      if (!isDigit(c)) numeric = false;
    }
    // Leading zeros matter for pre-release numbers alone: -01 fails, while -01a and +01 pass.
    if (prerelease && numeric && ident.size() > 1 && ident[0] == '0') return false;
    if (dot == all.size()) break;
    start = dot + 1;
  }
  out.assign(all);
  v.remove_prefix(end);
  return true;
}

}  // namespace

std::string SemVer::Canonical() const {
  return "v" + major + "." + minor + "." + patch + prerelease;
}

std::optional<SemVer> ParseSemVer(std::string_view v) {
  SemVer p;
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  if (!parseNum(v, p.major)) return std::nullopt;
  // v1 is filled up to 1.0.0. A shorthand must end here: v1-rc fails at the dot check below.
  if (v.empty()) {
    p.minor.assign(1, '0');
    p.patch.assign(1, '0');
    return p;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!parseNum(v, p.minor)) return std::nullopt;
  if (v.empty()) {
    p.patch.assign(1, '0');
    return p;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!parseNum(v, p.patch)) return std::nullopt;
  if (!v.empty() && v[0] == '-' && !parseIdents(v, p.prerelease, true)) return std::nullopt;
  if (!v.empty() && v[0] == '+' && !parseIdents(v, p.build, false)) return std::nullopt;
  if (!v.empty()) return std::nullopt;
  return p;
}

}  // namespace skyvane::version
