#pragma once

#include <string>
#include <string_view>

#include "config/notes.h"

namespace skyvane::check {

// What one check found, printed as it is found: errors and warnings on standard error as
// "FILE:LINE:COL: KEY: MESSAGE", the record understood on standard output. Every text is
// scrubbed of the secrets it was given. Owned by one check, on one thread.
class Report {
 public:
  explicit Report(std::string file, bool quiet = false) : file_(std::move(file)), quiet_(quiet) {}

  // A text never to be shown (the API key): replaced by the mask wherever it appears.
  void SetSecret(const std::string& secret);
  void Error(SourcePos pos, std::string_view key, std::string_view message);
  void Warning(SourcePos pos, std::string_view key, std::string_view message);
  // Standard output; left out when quiet.
  void Info(std::string_view message);
  void Dump(std::string_view text);
  // The exit status: 1 after an error, or after a warning with `strict`; else 0.
  int Finish(bool strict) const;

 private:
  std::string line(SourcePos pos, std::string_view kind, std::string_view key,
                   std::string_view message) const;
  std::string scrub(std::string text) const;

  std::string file_;
  bool quiet_;  // errors and warnings only
  std::vector<std::string> secrets_;
  int errors_ = 0;
  int warnings_ = 0;
};

// Prints the message and the usage on standard error; returns 2.
int UsageError(std::string_view message);
// The usage text.
std::string_view UsageText();

}  // namespace skyvane::check
