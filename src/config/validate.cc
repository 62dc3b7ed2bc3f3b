// The validation rules of a loaded record. Fields are examined in record order; per field the
// first failing rule gives one line and the remaining fields are still examined.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/draft.h"

namespace skyvane {
namespace {

std::string line(std::string_view path, std::string_view field, std::string_view tag) {
  return fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", path,
                     field, tag);
}

// An IPv4 address in dotted-decimal form (no leading zeros) or an IPv6 literal without zone.
bool isIp(const std::string& s) {
  if (s.find('\0') != std::string::npos) return false;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return true;
  in_addr v4{};
  return inet_pton(AF_INET, s.c_str(), &v4) == 1;
}

// An existing object that is not a directory, symbolic links followed.
bool isFile(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> ValidateDraft(const ConfigDraft& c) {
  std::vector<std::string> lines;
  if (c.APIKey.empty()) lines.push_back(line("Config.APIKey", "APIKey", "required"));
  if (!c.Stations) {
    lines.push_back(line("Config.Stations", "Stations", "required"));
  } else {
    for (std::size_t i = 0; i < c.Stations->size(); ++i) {
      const auto& entry = (*c.Stations)[i];
      if (!entry) {
        // A null entry would reach the fetch without an identifier: refuse it by its path.
        const std::string name = fmt::format("Stations[{}]", i);
        lines.push_back(line("Config." + name, name, "required"));
      } else if (entry->ID.empty()) {
        lines.push_back(line(fmt::format("Config.Stations[{}].ID", i), "ID", "required"));
      }
    }
  }
  if (c.PromAddr && !isIp(*c.PromAddr)) lines.push_back(line("Config.PromAddr", "PromAddr", "ip"));
  if (!c.PromPort) {
    lines.push_back(line("Config.PromPort", "PromPort", "required"));
  } else if (*c.PromPort == 0) {
    lines.push_back(line("Config.PromPort", "PromPort", "gt"));
  }
  if (!c.RefreshInterval) {
    lines.push_back(line("Config.RefreshInterval", "RefreshInterval", "required"));
  } else if (c.RefreshInterval->count() <= 1) {
    lines.push_back(line("Config.RefreshInterval", "RefreshInterval", "gt"));
  }
  if (c.TlsConfig) {
    const TlsConfig& t = *c.TlsConfig;
    if (t.CertPath && !isFile(*t.CertPath)) {
      lines.push_back(line("Config.TlsConfig.CertPath", "CertPath", "file"));
    }
    if (t.KeyPath && !isFile(*t.KeyPath)) {
      lines.push_back(line("Config.TlsConfig.KeyPath", "KeyPath", "file"));
    }
    if (t.CaPath && !isFile(*t.CaPath)) {
      lines.push_back(line("Config.TlsConfig.CaPath", "CaPath", "file"));
    }
  }
  if (lines.empty()) return Ok();
  std::string text = lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) text += "\n" + lines[i];
  return Error{std::move(text)};
}

}  // namespace skyvane
