/*
 * Converts between duration texts and nanosecond counts. ParseDuration strips a sign, then
 * consumes the text from the front, one number and unit at a time, and adds each product to a
 * total that gets the sign at the end. FormatDuration fills a buffer from its last byte backwards,
 * since dividing by ten yields the lowest digit first. Both work on unsigned magnitudes, because
 * the lowest int64 value has no positive counterpart in int64.
 */
#include "common/duration.h"

#include <cstdint>
#include <limits>

namespace skyvane {
namespace {

constexpr std::uint64_t kMaxInt64 =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Error invalid(std::string_view text) {
  return Error{"time: invalid duration \"" + std::string(text) + "\""};
}

// Leading decimal digits of s as a number; overflow is reported through `overflow`.
std::uint64_t leadingInt(std::string_view& s, bool& overflow) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > (std::numeric_limits<std::uint64_t>::max() / 10)) overflow = true;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > (std::uint64_t{1} << 63)) overflow = true;
  }
  // With no digit at the front, s keeps its size, which is how ParseDuration tells a missing
  // number from a zero.
  s.remove_prefix(i);
  return x;
}

// Fractional digits as a value and scale, dropping digits that no longer fit.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits that no longer fit are consumed but leave scale alone, so x / scale stays the value
    // of the kept digits: "25" gives 25 and 100.
    if (overflow) continue;
    if (x > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > (std::uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass too, while a lone sign fails the next check.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid(text);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(text);
    const std::size_t before = s.size();
    bool overflow = false;
    std::uint64_t v = leadingInt(s, overflow);
    if (overflow) return invalid(text);
    const bool pre = s.size() != before;
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t b2 = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != b2;
    }
    // One side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid(text);
    // The unit runs up to the next digit or point, so "1m30s" splits after m, while "1m 30s" fails
    // on the unknown unit "m ".
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error{"time: missing unit in duration \"" + std::string(text) + "\""};
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60ULL * 1000000000;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return Error{"time: unknown unit \"" + std::string(u) + "\" in duration \"" +
                   std::string(text) + "\""};
    }
    // Dividing the limit keeps the product below from wrapping: 2562047h passes, 2562048h is
    // refused.
    if (v > (std::uint64_t{1} << 63) / unit) return invalid(text);
    v *= unit;
    if (f > 0) {
      // For 1.5s, f is 5 and scale 10, which adds 5 * 100000000 ns; the cast drops anything below
      // a nanosecond, so 0.5ns adds 0.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (std::uint64_t{1} << 63)) return invalid(text);
    }
    total += v;
    if (total > (std::uint64_t{1} << 63)) return invalid(text);
  }
  if (neg) {
    // As an int64, 2^63 exists only with the minus sign, and negating it after the cast would
    // overflow.
    if (total == (std::uint64_t{1} << 63))
      return std::chrono::nanoseconds{std::numeric_limits<std::int64_t>::min()};
    return std::chrono::nanoseconds{-static_cast<std::int64_t>(total)};
  }
  if (total > kMaxInt64) return invalid(text);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped, into buf ending at w.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t v, int prec, std::uint64_t& rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    // The first nonzero digit from the right turns printing on, so zeros further left stay: 200310
    // with prec 6 gives .20031.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(n)
                          : static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    // Keeps a place for the unit's prefix, which the branches below fill in; zero returns before
    // that.
    --w;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // µ as UTF-8: overwrite the unit with two bytes.
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    std::uint64_t rest = 0;
    w = fmtFrac(buf, w, u, prec, rest);
    w = fmtInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    std::uint64_t rest = 0;
    w = fmtFrac(buf, w, u, 9, rest);
    u = rest;
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    // Once a larger unit is printed, the smaller ones stay even at zero: 3600 seconds give 1h0m0s.
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace skyvane
