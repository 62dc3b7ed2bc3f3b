#pragma once

// Internals of the configuration loader, shared by its stages, its tests and its fuzz targets.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/config.h"

namespace skyvane::http {
struct TlsOptions;
}  // namespace skyvane::http

namespace skyvane {

// The record as the decoders fill it. It differs from Config in one point: a station entry may
// be null (a JSON `null` in the list, a YAML item without value). Such an entry must never reach
// the fetch, so validation refuses it with a `required` line for that entry; Config itself has no
// way to hold one.
struct ConfigDraft {
  skyvane::XMLName XMLName;
  std::string APIKey;
  std::optional<std::vector<std::optional<Station>>> Stations;
  std::optional<std::string> PromAddr;
  std::optional<std::uint16_t> PromPort;
  std::optional<std::chrono::nanoseconds> RefreshInterval;
  std::optional<skyvane::TlsConfig> TlsConfig;
  std::optional<std::string> APIKeyFile;  // as written until the key-file stage resolves it
  bool StartOnFailure = false;
  bool RespectRateLimits = false;
  std::optional<std::string> WebConfigFile;
  std::shared_ptr<const WebConfig> webCfg;
};

ConfigDraft ToDraft(const Config& conf);
// Null station entries are left out; only a draft that passed validation has none.
Config FromDraft(const ConfigDraft& draft);

// Configuration and TLS files larger than this are refused before they are read whole.
inline constexpr std::size_t kMaxFileSize = std::size_t{16} << 20;

// Reads a whole regular file (at most kMaxFileSize bytes). Failures read like the OS reports
// them: "open <path>: no such file or directory", "read <path>: is a directory".
Result<std::string> ReadWholeFile(const std::string& path);

// Key files larger than this are refused unread: a key is one short line.
inline constexpr std::size_t kMaxKeyFileSize = std::size_t{64} << 10;

// Reads a whole regular file of at most `limit` bytes.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit);

// Where a key file named `name` is: a bare name in `credentialsDir` when given (systemd's
// LoadCredential=) and there, else in `configDir`; a relative path with a slash under `configDir`;
// "~" and absolute paths canonicalised.
Result<std::string> ResolveKeyFile(const std::string& name, const std::string& configDir,
                                   const std::optional<std::string>& credentialsDir);

// The key held in the file at `path`: one line, surrounding blanks and the final line break
// dropped. Empty or unreadable: the missing-key validation line naming the file.
Result<std::string> ReadKeyFile(const std::string& path);

// The key-file stage: api_key and api_key_file together are refused; a key file fills APIKey
// and APIKeyFile becomes its resolved path.
Result<void> LoadKeyFile(ConfigDraft& draft, const std::string& configPath,
                         const std::optional<std::string>& credentialsDir);

// Absent port and interval get their defaults; present values, zero included, stay.
void FillDefaults(ConfigDraft& draft);

// The TLS stage: drops a disabled block; for an enabled one canonicalises the paths, reads the
// files, records their CRC-32 checksums, loads the key pair and the CA pool and builds tlsCfg.
Result<void> LoadTlsMaterial(ConfigDraft& draft);

// CRC-32 (IEEE) of `data`, continuing from `start` (0 for a fresh sum).
std::uint32_t Crc32(std::string_view data, std::uint32_t start = 0);

// How many usable CA certificates a PEM text holds (blocks with headers or that do not parse
// are skipped, as for the TLS block's CA file).
std::size_t CountCaCertificates(std::string_view pem);

// The server's TLS settings from PEM texts: the key pair (the leaf first), and with `caPem` the
// CA pool as trusted roots and as the roots of client certificates.
Result<std::shared_ptr<const http::TlsSettings>> BuildServerTls(std::string_view certPem,
                                                                std::string_view keyPem,
                                                                const std::string* caPem,
                                                                const http::TlsOptions& options);

// The web configuration stage: with WebConfigFile present, canonicalises it and loads the file
// (LoadWebConfig) into webCfg; refuses a web TLS block beside the configuration's own.
Result<void> LoadWebConfigStage(ConfigDraft& draft);

// The validation rules; the error text holds one line per failed field, joined by '\n'.
Result<void> ValidateDraft(const ConfigDraft& draft);

}  // namespace skyvane
