#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace skyvane::http {
// The server's built TLS settings (http/tls_settings.h); the loader builds them, the record and
// the server share them.
struct TlsSettings;
}  // namespace skyvane::http

namespace skyvane {

struct XMLName {
  std::string Space;
  std::string Local;
  friend bool operator==(const XMLName&, const XMLName&) = default;
};

struct Station {
  std::string ID;
  std::optional<std::string> Name;
  // The `station` label: Name when it holds any non-blank character, else ID.
  std::string GetLabel() const;
};

struct TlsConfig {
  bool Enabled = false;
  std::optional<std::string> CertPath;
  std::optional<std::string> KeyPath;
  std::optional<std::string> CaPath;
  std::shared_ptr<const http::TlsSettings> tlsCfg;
  std::optional<std::uint32_t> cksumCert;
  std::optional<std::uint32_t> cksumKey;
  std::optional<std::uint32_t> cksumCA;
};

struct WebConfig;  // config/web_config.h

struct Config {
  skyvane::XMLName XMLName;
  std::string APIKey;
  std::optional<std::vector<Station>> Stations;
  std::optional<std::string> PromAddr;
  std::optional<std::uint16_t> PromPort;
  std::optional<std::chrono::nanoseconds> RefreshInterval;
  std::optional<skyvane::TlsConfig> TlsConfig;
  // Opt-in keys; absent or false keeps the behaviour without them.
  // The file the key was read from (resolved path), when the key came from a file.
  std::optional<std::string> APIKeyFile;
  // Serve what the first fetch brought even when some stations failed.
  bool StartOnFailure = false;
  // Keep to the service's 429/503 answers: Retry-After and a per-station back-off.
  bool RespectRateLimits = false;
  // The exporter web configuration file (basic authentication, client certificates, TLS
  // settings, answer headers); canonical after a load. Absent: none of it applies.
  std::optional<std::string> WebConfigFile;
  // Loaded from WebConfigFile; its checksum stands for the file's content in the comparison.
  std::shared_ptr<const skyvane::WebConfig> webCfg;
};

inline constexpr std::uint16_t kDefaultPort = 9130;
inline constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds(15);

inline const Error ErrBadConfig{"configuration file has unknown/unparseable syntax"};
inline const Error ErrNoTls{"no TLS key/cert file was provided/found"};

// Loads the file at `path` into `target`: decode (JSON, YAML, XML, TOML), defaults, TLS,
// validation. On failure `target` may be partly filled and must not be used.
Result<void> parseConf(const std::string& path, Config& target);

// Rewrites `path` in place: "~" expanded, made absolute, cleaned lexically.
Result<void> canonizePath(std::string& path);

// Field-by-field comparison used by reload; TLS checksums count, built TLS settings do not.
bool confEqual(const Config& a, const Config& b);

// A readable multi-line dump of the record for the debug log; the API key is masked and the
// built TLS settings are left out.
std::string DumpConfig(const Config& conf);

}  // namespace skyvane
