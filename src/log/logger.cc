/*
 * Formats log lines as JSON objects or as plain prefixed text, and writes them out. A Logger
 * builds the complete line, line feed included, before handing it to its sink in one call; the
 * default sink loops on write to standard error. Plain goes straight to standard error, so neither
 * a Logger's level nor its sink affects it.
 */
#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/local_time.h"
#include "common/text.h"

namespace skyvane::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  // Reached only by a value outside the enumerators, which gets an empty name.
  return "";
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write transferred nothing, so the same bytes are tried again; any other
      // error drops the rest without telling the caller.
      if (errno == EINTR) continue;
      return;
    }
    // After 60 of 100 bytes are written, the next pass sends the remaining 40.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

Logger::Logger(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {}

std::string Logger::Format(Level level, std::string_view message,
                           const std::string_view* error) const {
  std::string line;
  line.reserve(64 + message.size());
  line += "{\"level\":\"";
  line += LevelName(level);
  line += '"';
  // A null pointer omits the key, while an empty error text still writes it with an empty value;
  // an empty message is left out altogether.
  if (error != nullptr) {
    line += ",\"error\":\"";
    AppendJsonEscaped(line, *error);
    line += '"';
  }
  line += ",\"time\":\"";
  line += Rfc3339(clock_());
  line += '"';
  if (!message.empty()) {
    line += ",\"message\":\"";
    AppendJsonEscaped(line, message);
    line += '"';
  }
  line += "}\n";
  return line;
}

void Logger::Log(Level level, std::string_view message) {
  // Tested first, so a disabled level costs neither a clock call nor any formatting.
  if (!Enabled(level)) return;
  sink_(Format(level, message, nullptr));
}

void Logger::Fatal(std::string_view message, std::string_view error) {
  // Skips the level check, so the line appears at any setting. The sink has to finish its output
  // before returning, because _Exit runs no destructors or exit handlers and flushes no buffers.
  sink_(Format(Level::Fatal, message, &error));
  std::_Exit(1);
}

Logger& Default() {
  static Logger logger([](std::string_view line) { WriteAll(STDERR_FILENO, line); },
                       [] { return std::chrono::system_clock::now(); });
  return logger;
}

void AppendJsonEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
    // the ASCII test.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Pass a valid UTF-8 sequence through whole; replace a byte that starts none with U+FFFD.
    if (const std::size_t len = Utf8SequenceLength(s, i); len != 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  return FormatLocalTime(t, kRfc3339Layout);
}

std::string PlainPrefix(std::chrono::system_clock::time_point t, bool micros) {
  using Fraction = LocalTimeLayout::Fraction;
  const LocalTimeLayout layout{'/', ' ', micros ? Fraction::Micros : Fraction::None,
                               LocalTimeLayout::Zone::None};
  return FormatLocalTime(t, layout) + ' ';
}

void Plain(std::string_view message, bool micros) {
  std::string line = PlainPrefix(std::chrono::system_clock::now(), micros);
  line += message;
  // The prefix ends in a space, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  WriteAll(STDERR_FILENO, line);
}

}  // namespace skyvane::log
