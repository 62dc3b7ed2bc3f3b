/*
 * Turns command-line words and environment variables into Args, and builds the usage text from the
 * same option table, kOptions. ParseArgs walks the words once, looks options up with findLong or
 * findShort, and unquotes values that begin with a double quote before storing them. It marks the
 * options it met, and a second loop over the table lets the environment fill in the others. An
 * error or a help request ends parsing at once with a ParseOutcome for the caller to print, while
 * Args keeps what was stored up to then. HelpText lays the table out through appendOptionLine and
 * wrapText.
 */
#include "service/args.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

namespace skyvane {
namespace {

struct OptionSpec {
  char shortName;
  const char* longName;
  bool takesValue;
  const char* description;
  // Only the help text reads this. The default that applies is the initializer in Args, so the two
  // must be changed together.
  const char* defaultValue;  // nullptr: none shown
  const char* envVar;        // nullptr: none
};

// Field order of Args, which is also the help order.
constexpr OptionSpec kOptions[] = {
    {'v', "version", false, "Print the version and exit.", nullptr, nullptr},
    {'V', "detail", false, "Print detailed version info and exit.", nullptr, nullptr},
    {'d', "debug", false, "If specified, enable debug logging.", nullptr, "SKYV_DEBUG"},
    {'c', "config", true, "Path to configuration file", "/etc/skyvane/skyvane.yaml", "SKYV_CFG"},
};
// Stands outside kOptions and so has no index there: ParseArgs must return on it before it reaches
// set.
constexpr OptionSpec kHelp{'h', "help", false, "Show this help message", nullptr, nullptr};

std::string displayName(const OptionSpec& o) {
  return std::string("-") + o.shortName + ", --" + o.longName;
}

// Wraps at blanks so no line is longer than l (at least 10); continuation lines get prefix.
std::string wrapText(const std::string& s, std::size_t l, const std::string& prefix) {
  // A very narrow terminal is overrun: width 20 leaves 3 columns after a descStart of 17, yet the
  // text is wrapped at 10.
  if (l < 10) l = 10;
  const auto trim = [](const std::string& t) {
    const auto b = t.find_first_not_of(" \t\n\r\v\f");
    if (b == std::string::npos) return std::string();
    const auto e = t.find_last_not_of(" \t\n\r\v\f");
    return t.substr(b, e - b + 1);
  };
  std::string line = trim(s);
  std::string ret;
  while (line.size() > l) {
    std::string suffix;
    // A blank at index l itself is not seen. At width 80 the config description has l = 63 and a
    // blank at index 63, so the break falls back to index 36, just after "(default:". The line is
    // trimmed, so a blank found here is never at index 0 and each pass shortens the line.
    std::size_t pos = line.substr(0, l).rfind(' ');
    if (pos == std::string::npos) {
      // With no blank in reach the word is cut after l - 1 bytes, which leaves room for the
      // hyphen.
      pos = l - 1;
      suffix = "-\n";
    }
    if (!ret.empty()) ret += "\n" + prefix;
    ret += trim(line.substr(0, pos)) + suffix;
    line = trim(line.substr(pos));
  }
  if (!line.empty()) {
    if (!ret.empty()) ret += "\n" + prefix;
    ret += line;
  }
  return ret;
}

void appendOptionLine(std::string& out, const OptionSpec& o, std::size_t descStart, int width) {
  std::string line = "  ";
  line += '-';
  line += o.shortName;
  line += ", --";
  line += o.longName;
  if (o.takesValue) line += '=';
  out += line;
  // "  -v, --version" and "  -c, --config=" are both 15 characters long, so a descStart of 17 puts
  // two blanks before their descriptions.
  out.append(descStart > line.size() ? descStart - line.size() : 0, ' ');
  std::string desc = o.description;
  if (o.defaultValue != nullptr) desc += std::string(" (default: ") + o.defaultValue + ")";
  if (o.envVar != nullptr) desc += std::string(" [$") + o.envVar + "]";
  out += wrapText(desc,
                  static_cast<std::size_t>(width) -
                      std::min<std::size_t>(descStart, static_cast<std::size_t>(width)),
                  std::string(descStart, ' '));
  out += '\n';
}

// Go-style double-quoted string unquoting; nullopt on invalid syntax.
std::optional<std::string> unquote(const std::string& s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  const std::string body = s.substr(1, s.size() - 2);
  const auto hexVal = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const auto appendUtf8 = [&](std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    // The outer quotes are already off, so a quote inside must be escaped; a raw line break is
    // refused too.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash with nothing after it, as in "abc\" where the closing quote was meant as an
    // escaped one.
    if (++i >= body.size()) return std::nullopt;
    const char e = body[i++];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > body.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < n; ++k) {
          const int h = hexVal(body[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          appendUtf8(v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        if (i + 2 > body.size()) return std::nullopt;
        auto v = static_cast<std::uint32_t>(e - '0');
        for (std::size_t k = 0; k < 2; ++k) {
          const char d = body[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<std::uint32_t>(d - '0');
        }
        // Three octal digits can reach 511, but the result must fit one byte: \101 runs through 1,
        // 8 and 65 and gives 'A', while \400 is 256 and fails.
        if (v > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// A lone "-" is not an option, so "-c -" takes "-" as its value. "--" and words with three leading
// dashes are not matched either; takeNextWord tests for "--" separately.
bool looksLikeOption(const std::string& a) {
  if (a.size() > 1 && a[0] == '-' && a[1] != '-') return true;
  if (a.size() > 2 && a[0] == '-' && a[1] == '-' && a[2] != '-') return true;
  return false;
}

const OptionSpec* findShort(char c) {
  for (const auto& o : kOptions) {
    if (o.shortName == c) return &o;
  }
  return c == kHelp.shortName ? &kHelp : nullptr;
}

const OptionSpec* findLong(const std::string& name) {
  for (const auto& o : kOptions) {
    if (name == o.longName) return &o;
  }
  return name == kHelp.longName ? &kHelp : nullptr;
}

ParseOutcome fail(const std::string& message) { return ParseOutcome{true, 1, "", message + "\n"}; }

}  // namespace

int TerminalWidth() {
  winsize ws{};
  // A failed call gives 0, which HelpText replaces with 80 columns.
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::string HelpText(const std::string& program, int width) {
  if (width <= 0) width = 80;
  std::size_t maxLong = 0;
  for (const auto& o : kOptions)
    maxLong = std::max(maxLong, std::char_traits<char>::length(o.longName));
  maxLong = std::max(maxLong, std::char_traits<char>::length(kHelp.longName));
  // Padding before the option (2) and "-x, --" around the long name, then four blanks.
  const std::size_t descStart = 4 + maxLong + 2 + 4;
  std::string out = "Usage:\n  " + program + " [OPTIONS]\n\nApplication Options:\n";
  for (const auto& o : kOptions) appendOptionLine(out, o, descStart, width);
  out += "\nHelp Options:\n";
  appendOptionLine(out, kHelp, descStart, width);
  return out;
}

ParseOutcome ParseArgs(const std::vector<std::string>& words, const std::string& program,
                       const EnvLookup& env, int width, Args& args) {
  // One slot per kOptions entry, in the same order; a new option needs a larger array and its own
  // case in set.
  bool seen[4] = {false, false, false, false};
  const auto set = [&](const OptionSpec& o, const std::optional<std::string>& value) {
    // The index comes from the entry's address, so o must be a reference into kOptions itself, not
    // a copy and not kHelp.
    const auto idx = static_cast<std::size_t>(&o - kOptions);
    seen[idx] = true;
    switch (o.shortName) {
      case 'v':
        args.Version = true;
        break;
      case 'V':
        args.DetailVersion = true;
        break;
      case 'd':
        args.DoDebug = true;
        break;
      case 'c':
        args.CfgFile = value.value_or("");
        break;
      default:
        break;
    }
  };
  // Resolves a value option's argument: unquoting applies to command-line values only.
  const auto takeValue = [&](const OptionSpec& o,
                             std::string value) -> std::optional<ParseOutcome> {
    // Only a leading quote triggers unquoting. An empty value, as from "--config=", is stored as
    // it is and still counts as seen, so SKYV_CFG does not replace it.
    if (!value.empty() && value[0] == '"') {
      auto unq = unquote(value);
      if (!unq) {
        return fail("invalid argument for flag `" + displayName(o) +
                    "' (expected string): invalid syntax");
      }
      value = *unq;
    }
    set(o, value);
    return std::nullopt;
  };
  const auto help = [&] { return ParseOutcome{true, 0, HelpText(program, width) + "\n", ""}; };
  // A value option's value from the word after index i, which must not look like an option.
  const auto takeNextWord = [&](const OptionSpec& o,
                                std::size_t& i) -> std::optional<ParseOutcome> {
    if (i + 1 >= words.size()) return fail("expected argument for flag `" + displayName(o) + "'");
    const std::string& next = words[i + 1];
    if (next == "--")
      return fail("expected argument for flag `" + displayName(o) + "', but got double dash `--'");
    if (looksLikeOption(next)) {
      return fail("expected argument for flag `" + displayName(o) + "', but got option `" + next +
                  "'");
    }
    // i is the caller's loop index; moving it on keeps the value from being read again as a word
    // of its own.
    ++i;
    return takeValue(o, next);
  };

  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Words after "--" are dropped, but the environment is still applied below.
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-') continue;  // not an option: ignored
    if (w[1] == '-') {
      std::string name = w.substr(2);
      std::optional<std::string> inlineValue;
      // Only the first '=' separates: "--config=a=b" gives the value "a=b".
      if (auto eq = name.find('='); eq != std::string::npos) {
        inlineValue = name.substr(eq + 1);
        name.resize(eq);
      }
      const OptionSpec* o = findLong(name);
      if (o == nullptr) return fail("unknown flag `" + name + "'");
      if (!o->takesValue) {
        if (inlineValue) return fail("bool flag `" + displayName(*o) + "' cannot have an argument");
        // Words after the help option are not checked, whereas an error in an earlier word has
        // already returned.
        if (o == &kHelp) return help();
        set(*o, std::nullopt);
        continue;
      }
      if (inlineValue) {
        if (auto r = takeValue(*o, *inlineValue)) return *r;
        continue;
      }
      if (auto r = takeNextWord(*o, i)) return *r;
      continue;
    }
    // A group of short options sharing one dash.
    for (std::size_t k = 1; k < w.size(); ++k) {
      const OptionSpec* o = findShort(w[k]);
      if (o == nullptr) return fail(std::string("unknown flag `") + w[k] + "'");
      const bool first = k == 1;
      if (!o->takesValue) {
        if (k + 1 < w.size() && w[k + 1] == '=') {
          return fail("bool flag `" + displayName(*o) + "' cannot have an argument");
        }
        if (o == &kHelp) return help();
        set(*o, std::nullopt);
        continue;
      }
      // An attached value is accepted only right after the dash: "-cfoo" and "-c=foo" both give
      // "foo".
      if (first && k + 1 < w.size()) {
        std::string value = w.substr(k + 1);
        if (value[0] == '=') value.erase(0, 1);
        if (auto r = takeValue(*o, value)) return *r;
        break;
      }
      // Later in a group the option must come last: "-dc foo" works, "-dcfoo" fails.
      if (k + 1 < w.size()) return fail("expected argument for flag `" + displayName(*o) + "'");
      if (auto r = takeNextWord(*o, i)) return *r;
      break;
    }
  }

  // The environment fills what the command line did not give.
  for (const auto& o : kOptions) {
    const auto idx = static_cast<std::size_t>(&o - kOptions);
    // The command line wins, and a variable it overrides is not even checked: with -d given, a
    // malformed SKYV_DEBUG causes no error.
    if (seen[idx] || o.envVar == nullptr) continue;
    const auto value = env(o.envVar);
    if (!value) continue;
    if (o.takesValue) {
      // This loop picks the field by takesValue alone, which holds while config is the only value
      // option and debug the only flag with a variable. The path is taken literally, without
      // unquoting.
      args.CfgFile = *value;
      continue;
    }
    const std::string& v = *value;
    // A variable that is set but empty turns debugging on; only an unset one leaves the default.
    if (v.empty() || v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" ||
        v == "True") {
      args.DoDebug = true;
    } else if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
      args.DoDebug = false;
    } else {
      return fail("invalid argument for flag `" + displayName(o) + "' (expected bool): parsing \"" +
                  v + "\": invalid syntax");
    }
  }
  return ParseOutcome{};
}

}  // namespace skyvane
