#pragma once

// The exporter web configuration file (the Prometheus exporter toolkit's format): TLS server
// settings with client certificates, answer headers and basic-authentication users. Used by the
// loader for `web_config_file` and by the check command.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "http/tls_settings.h"

namespace skyvane {

// `tls_server_config` as decoded; paths already joined with the file's own folder.
struct WebTlsConfig {
  std::string Cert;  // inline PEM
  std::string Key;
  std::string ClientCa;
  std::string CertFile;
  std::string KeyFile;
  std::string ClientCaFile;
  http::ClientAuth ClientAuthType = http::ClientAuth::NoClientCert;
  std::optional<std::vector<std::string>> ClientAllowedSans;
  std::uint16_t MinVersion = 0x0303;
  std::uint16_t MaxVersion = 0x0304;
  std::vector<std::string> CipherSuites;  // the toolkit's (Go's) names
  std::vector<std::string> CurvePreferences;
  bool PreferServerCipherSuites = true;

  // As the toolkit: TLS is on once a certificate, a key, a client CA or a client policy is set.
  bool Enabled() const {
    return !Cert.empty() || !Key.empty() || !ClientCa.empty() || !CertFile.empty() ||
           !KeyFile.empty() || !ClientCaFile.empty() ||
           ClientAuthType != http::ClientAuth::NoClientCert;
  }
};

// One loaded web configuration. Immutable once loaded; shared by the configuration records and
// the server.
struct WebConfig {
  std::string Path;  // canonical
  std::optional<WebTlsConfig> TlsServerConfig;
  bool Http2 = true;  // accepted; the endpoint serves HTTP/1.x only
  std::vector<std::pair<std::string, std::string>> Headers;         // non-blank values only
  std::vector<std::pair<std::string, std::string>> BasicAuthUsers;  // user, bcrypt hash
  // Built from TlsServerConfig when it enables TLS.
  std::shared_ptr<const http::TlsSettings> tlsCfg;
  // CRC-32 of the file and of every TLS file it names, as read.
  std::uint32_t cksum = 0;
};

// Headers the file may set (the toolkit's rule): every other name is refused, and these two take
// only the listed values.
inline constexpr std::string_view kWebHeaders[] = {"Strict-Transport-Security",
                                                   "X-Content-Type-Options", "X-Frame-Options",
                                                   "X-XSS-Protection", "Content-Security-Policy"};

// Decodes the file's text into `out`, joining relative paths with `dir`. Returns every problem
// found, each as "line N: key.path: what" (empty when the text is good). Reads no file.
std::vector<std::string> DecodeWebConfig(std::string_view text, const std::string& dir,
                                         WebConfig& out);

// True for a bcrypt hash the verifier takes: $2a$, $2b$ or $2y$, a cost of 04 to 31, 53 more
// characters of bcrypt's alphabet.
bool IsBcryptHash(std::string_view hash);

// Reads and decodes the file at `path` (canonicalised here) and loads the TLS material it
// names. Every problem found comes back, each naming the file: "web config FILE: line N: key:
// what"; `config` is set only when there is none.
struct WebConfigCheck {
  std::shared_ptr<const WebConfig> config;
  std::vector<Error> problems;
};
WebConfigCheck CheckWebConfig(std::string path);

// The same for the loader: the loaded file, or its first problem.
Result<std::shared_ptr<const WebConfig>> LoadWebConfig(const std::string& path);

}  // namespace skyvane
