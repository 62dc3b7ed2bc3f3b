/*
 * Prints what a check finds as it finds it and turns the counts into an exit status. Error and
 * Warning build their text in line, which passes it through scrub, while Info and Dump scrub
 * theirs directly. The secrets are looked up at the moment of printing, so SetSecret has to come
 * before any text that may hold one. Finish reads the counters that Error and Warning raise and
 * therefore comes last.
 */
#include "check/output.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/text.h"

namespace skyvane::check {

void Report::SetSecret(const std::string& secret) {
  if (secret.empty()) return;
  for (const auto& s : secrets_) {
    if (s == secret) return;
  }
  secrets_.push_back(secret);
}

std::string Report::scrub(std::string text) const {
  for (const auto& s : secrets_) ReplaceAll(text, s, kMask);
  return text;
}

std::string Report::line(SourcePos pos, std::string_view kind, std::string_view key,
                         std::string_view message) const {
  std::string out = file_;
  if (pos.line > 0) out += fmt::format(":{}:{}", pos.line, pos.column);
  out += ": ";
  out += kind;
  if (!key.empty()) out += fmt::format("{}: ", key);
  out += message;
  return scrub(std::move(out));
}

void Report::Error(SourcePos pos, std::string_view key, std::string_view message) {
  ++errors_;
  std::fprintf(stderr, "%s\n", line(pos, "", key, message).c_str());
}

void Report::Warning(SourcePos pos, std::string_view key, std::string_view message) {
  ++warnings_;
  std::fprintf(stderr, "%s\n", line(pos, "warning: ", key, message).c_str());
}

void Report::Info(std::string_view message) {
  if (quiet_) return;
  std::fprintf(stdout, "%s\n", scrub(fmt::format("{}: {}", file_, message)).c_str());
}

void Report::Dump(std::string_view text) {
  if (quiet_) return;
  std::fprintf(stdout, "%s\n", scrub(std::string(text)).c_str());
}

int Report::Finish(bool strict) const {
  // One warning and no error gives 1 with `strict`, without an OK line; otherwise it prints "OK, 1
  // warning(s)" and gives 0.
  if (errors_ > 0) return 1;
  if (strict && warnings_ > 0) return 1;
  if (quiet_) return 0;
  // The formatted temporary lives until fprintf returns, so its c_str() stays valid for the call.
  std::fprintf(stdout, "%s: %s\n", file_.c_str(),
               warnings_ == 0 ? "OK" : fmt::format("OK, {} warning(s)", warnings_).c_str());
  return 0;
}

std::string_view UsageText() {
  return "Usage: skyvane-check COMMAND [OPTIONS] ARGUMENTS\n"
         "\n"
         "Commands:\n"
         "  config [--pid PID] [--strict] [--quiet] FILE\n"
         "      load FILE as the service would and print what it understood; with --pid, the\n"
         "      address the running service PID listens on counts as free; with --strict, a\n"
         "      warning fails the check; with --quiet, only errors and warnings are printed\n"
         "  station [-c FILE] ID...\n"
         "      ask the observation service once for each station, with the key and client\n"
         "      settings of FILE (default: $SKYV_CFG, else /etc/skyvane/skyvane.yaml)\n"
         "  web-config [--quiet] FILE\n"
         "      load FILE as the service loads its web_config_file (basic authentication,\n"
         "      client certificates, TLS settings, headers) and print every problem found\n"
         "  help\n"
         "      print this text\n"
         "\n"
         "Exit status: 0 when all is well, 1 on an error, 2 on a usage error.\n";
}

int UsageError(std::string_view message) {
  // A string_view need not end in a null byte, so the length is passed as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "skyvane-check: %.*s\n\n%.*s", static_cast<int>(message.size()),
               message.data(), static_cast<int>(UsageText().size()), UsageText().data());
  return 2;
}

}  // namespace skyvane::check
