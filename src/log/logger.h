#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace skyvane::log {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal };

std::string_view LevelName(Level level);

// Where finished lines go: one call per line, so lines never interleave.
using Sink = std::function<void(std::string_view line)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Writes the whole buffer to a file descriptor, retrying short writes.
void WriteAll(int fd, std::string_view data);

// The structured logger: one JSON object per line, keys level, error, time, message.
// Thread-safe; the process-wide one is Default().
class Logger {
 public:
  Logger(Sink sink, Clock clock);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level >= GetLevel(); }

  void Log(Level level, std::string_view message);
  void Trace(std::string_view m) { Log(Level::Trace, m); }
  void Debug(std::string_view m) { Log(Level::Debug, m); }
  void Info(std::string_view m) { Log(Level::Info, m); }
  void Warn(std::string_view m) { Log(Level::Warn, m); }
  void Error(std::string_view m) { Log(Level::Error, m); }

  // Writes a fatal line carrying the failure under "error", then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view message, std::string_view error);

  // The line that Log would write (exposed for tests and for Fatal).
  std::string Format(Level level, std::string_view message, const std::string_view* error) const;

 private:
  Sink sink_;
  Clock clock_;
  std::atomic<Level> level_{Level::Info};
};

// The process-wide logger, writing to standard error with the system clock.
Logger& Default();

// Appends s to out as the body of a JSON string (no quotes): escapes quotes, backslashes and
// control characters, and replaces invalid UTF-8 with U+FFFD.
void AppendJsonEscaped(std::string& out, std::string_view s);

// RFC 3339 local time with whole seconds and the UTC offset, Z when the offset is zero.
std::string Rfc3339(std::chrono::system_clock::time_point t);

// The plain logger's prefix: "yyyy/mm/dd hh:mm:ss " in local time, with ".uuuuuu" when asked.
std::string PlainPrefix(std::chrono::system_clock::time_point t, bool micros);

// Writes one plain line to standard error: prefix, message, line feed (added if missing).
void Plain(std::string_view message, bool micros = false);

}  // namespace skyvane::log
