/*
 * Turns the texts fixed at link time into a build record and renders it for reading. Version
 * copies the texts, parses the commit count and build time, composes the short version, then reads
 * the major, minor and patch numbers back out of it through ParseSemVer. Parse failures travel
 * beside the record and do not stop it from being filled. Detail and Meta print the finished
 * record, with FormatUtc writing its time.
 */
#include "version/build_info.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "version/semver.h"

namespace skyvane::version {
namespace {

bool isBlank(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

// A signed 64-bit decimal number, the whole text, with an optional sign.
Result<std::int64_t> parseInt64(const std::string& s) {
  const auto fail = [&](const char* cause) {
    return Error{fmt::format("strconv.ParseInt: parsing \"{}\": {}", s, cause)};
  };
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return fail("invalid syntax");
  std::uint64_t v = 0;
  // Overflow is remembered rather than returned, so a later non-digit still yields "invalid
  // syntax".
  bool range = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail("invalid syntax");
    const auto digit = static_cast<std::uint64_t>(s[i] - '0');
    // Tests v * 10 + digit against the unsigned maximum without computing it, as the product could
    // wrap.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) range = true;
    if (!range) v = v * 10 + digit;
  }
  // Negative numbers reach one further: 9223372036854775808 is accepted with a minus sign and out
  // of range without it.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
  if (range || v > limit) return fail("value out of range");
  // Negating while unsigned avoids signed overflow for the lowest value, which has no positive
  // counterpart in int64.
  if (neg) return static_cast<std::int64_t>(0 - v);
  return static_cast<std::int64_t>(v);
}

std::uint64_t numberOrZero(const std::string& digits) {
  auto r = parseInt64(digits);
  return r && *r >= 0 ? static_cast<std::uint64_t>(*r) : 0;
}

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so years start in March and the leap day falls at their end.
  z += 719468;
  // Rounds down for negative days too: -1 gives era -1, not 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February, which belong to the next
  // calendar year. For 1970-01-01, mp is 10 and y is 1969 until the line below raises it.
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::string FormatUtc(std::int64_t t) {
  std::int64_t days = t / 86400;
  std::int64_t rem = t % 86400;
  // Division truncates toward zero, so times before 1970 borrow a day: -1 becomes day -1 and
  // second 86399, printed as 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", y, m, d, rem / 3600,
                     (rem / 60) % 60, rem % 60);
}

std::pair<BuildInfo, Result<void>> Version(const BuildSettings& s) {
  BuildInfo b;
  b.raw_ = {{"sourceControl", s.sourceControl},
            {"tag", s.version},
            {"hash", s.commitHash},
            {"shortHash", s.commitShort},
            {"postTagCommits", s.numCommitsAfterTag},
            {"dirty", s.isDirty},
            {"time", s.buildTime},
            {"user", s.buildUser},
            {"sudoUser", s.buildSudoUser},
            {"host", s.buildHost}};
  b.SourceControl = s.sourceControl;
  b.TagVersion = s.version;
  b.CommitHash = s.commitHash;
  b.CommitId = s.commitShort;
  b.BuildUser = s.buildUser;
  b.RealBuildUser = s.buildSudoUser;
  b.BuildHost = s.buildHost;

  // One outcome serves both numbers and the later one wins: a readable build time replaces a
  // failed commit count.
  Result<void> pending;
  if (!isBlank(s.numCommitsAfterTag)) {
    auto n = parseInt64(s.numCommitsAfterTag);
    if (n) {
      // A negative count is no count: keep 0 so "above 0" tests stay meaningful.
      b.PostTagCommits = *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
      pending = Ok();
    } else {
      pending = n.error();
    }
  }
  if (!isBlank(s.buildTime)) {
    auto t = parseInt64(s.buildTime);
    if (t) {
      b.BuildTime = *t;
      pending = Ok();
    } else {
      pending = t.error();
    }
  }
  // Only the exact text 1 marks the build dirty ("true" and "yes" do not).
  b.Dirty = s.isDirty == "1";

  std::string shortVer = !b.TagVersion.empty() ? b.TagVersion : b.SourceControl;
  // Tag v1.2.3 with 4 later commits, short hash abc and a dirty tree gives v1.2.3-abc+4.dirty; the
  // clean tag itself gets no suffix. Without a tag the full hash is used.
  if (b.TagVersion.empty() || b.PostTagCommits > 0) {
    b.Pre = b.TagVersion.empty() ? b.CommitHash : b.CommitId;
    shortVer += "-" + b.Pre;
  }
  if (b.PostTagCommits > 0 || b.Dirty) {
    b.Build = std::to_string(b.PostTagCommits) + (b.Dirty ? ".dirty" : "");
    shortVer += "+" + b.Build;
  }
  b.short_ = shortVer;

  Result<void> outcome = pending;
  // A short version that parses makes the outcome Ok, dropping an earlier number failure.
  // Otherwise pending stands and the three version numbers stay 0.
  if (auto sv = ParseSemVer(shortVer)) {
    const std::string canon = sv->Canonical();
    b.Major = numberOrZero(sv->major);
    b.Minor = numberOrZero(sv->minor);
    // The patch number: leading digits of the third point-separated field of the canonical form.
    std::size_t p1 = canon.find('.');
    std::size_t p2 = canon.find('.', p1 + 1);
    std::size_t p3 = canon.find('.', p2 + 1);
    const std::string third =
        canon.substr(p2 + 1, p3 == std::string::npos ? std::string::npos : p3 - p2 - 1);
    std::size_t k = 0;
    while (k < third.size() && third[k] >= '0' && third[k] <= '9') ++k;
    // For v1.2.3-rc.1 the third field is "3-rc", cut at the pre-release's own dot, and gives 3.
    if (k > 0 && (k == third.size() || third[k] == '-' || third[k] == '+')) {
      b.Patch = numberOrZero(third.substr(0, k));
    }
    outcome = Ok();
  }
  b.isDefined_ = true;
  return {std::move(b), std::move(outcome)};
}

std::pair<BuildInfo, Result<void>> Version() { return Version(kBuildSettings); }

std::string BuildInfo::Detail() const {
  std::string out = fmt::format("{}\n\n", short_);
  out += fmt::format("====\nSource Control: {}\n", SourceControl);
  if (TagVersion.empty()) {
    out += fmt::format("Version: (Unversioned)\nCommit Hash: {}\n", CommitHash);
  } else if (PostTagCommits > 0) {
    out += fmt::format("Version Base: {}\nCommit Hash: {}\n", TagVersion, CommitHash);
  } else {
    out += fmt::format("Version: {}\n", TagVersion);
  }
  out += fmt::format("# of Commits Since {}: {}\n", TagVersion.empty() ? CommitId : TagVersion,
                     PostTagCommits);
  out += "Uncommitted/Unstaged Changes: ";
  out += Dirty ? "yes (dirty/monkeypatched build)\n" : "no (clean build)\n";
  if (!TagVersion.empty()) {
    out += fmt::format("====\nMajor: {}\nMinor: {}\nPatch: {}\n", Major, Minor, Patch);
  }
  out += "====\n";
  out += Meta();
  return out;
}

std::string BuildInfo::Meta() const {
  std::string out;
  // The sudo user is shown as the real one when it is set and differs from the build user.
  if (!RealBuildUser.empty() && RealBuildUser != BuildUser) {
    out += fmt::format("Real Build User: {}\nSudo Build User: {}\n", RealBuildUser, BuildUser);
  } else {
    out += fmt::format("Build User: {}\n", BuildUser);
  }
  out += fmt::format("Build Time: {}\nBuild Host: {}\n", FormatUtc(BuildTime), BuildHost);
  return out;
}

}  // namespace skyvane::version
