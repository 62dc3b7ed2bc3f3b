#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "config/draft.h"
#include "config/formats.h"
#include "config/limits.h"
#include "config/web_config.h"

namespace skyvane {

ConfigDraft ToDraft(const Config& conf) {
  ConfigDraft d;
  d.XMLName = conf.XMLName;
  d.APIKey = conf.APIKey;
  if (conf.Stations) {
    d.Stations.emplace();
    for (const Station& s : *conf.Stations) d.Stations->emplace_back(s);
  }
  d.PromAddr = conf.PromAddr;
  d.PromPort = conf.PromPort;
  d.RefreshInterval = conf.RefreshInterval;
  d.TlsConfig = conf.TlsConfig;
  d.APIKeyFile = conf.APIKeyFile;
  d.StartOnFailure = conf.StartOnFailure;
  d.RespectRateLimits = conf.RespectRateLimits;
  d.WebConfigFile = conf.WebConfigFile;
  d.webCfg = conf.webCfg;
  return d;
}

Config FromDraft(const ConfigDraft& draft) {
  Config c;
  c.XMLName = draft.XMLName;
  c.APIKey = draft.APIKey;
  if (draft.Stations) {
    c.Stations.emplace();
    for (const auto& s : *draft.Stations) {
      if (s) c.Stations->push_back(*s);
    }
  }
  c.PromAddr = draft.PromAddr;
  c.PromPort = draft.PromPort;
  c.RefreshInterval = draft.RefreshInterval;
  c.TlsConfig = draft.TlsConfig;
  c.APIKeyFile = draft.APIKeyFile;
  c.StartOnFailure = draft.StartOnFailure;
  c.RespectRateLimits = draft.RespectRateLimits;
  c.WebConfigFile = draft.WebConfigFile;
  c.webCfg = draft.webCfg;
  return c;
}

void FillDefaults(ConfigDraft& draft) {
  if (!draft.PromPort) draft.PromPort = kDefaultPort;
  if (!draft.RefreshInterval) draft.RefreshInterval = kDefaultInterval;
}

Result<void> DecodeAny(std::string_view text, ConfigDraft& target, ConfigFormat* decodedAs) {
  // Each attempt starts from whatever the failed ones before it wrote; their messages are not
  // reported.
  // A text beyond a bound ends the load with that bound rather than with ErrBadConfig, so the
  // cause is not hidden.
  for (ConfigFormat format : kConfigFormats) {
    if (auto within = CheckLimits(format, text); !within) return within;
    if (DecodeAs(format, text, target, nullptr)) {
      if (decodedAs != nullptr) *decodedAs = format;
      return Ok();
    }
  }
  return ErrBadConfig;
}

Result<void> CheckLimits(ConfigFormat format, std::string_view text) {
  switch (format) {
    case ConfigFormat::Json:
      return CheckJsonLimits(text);
    case ConfigFormat::Yaml:
      return CheckYamlLimits(text);
    case ConfigFormat::Xml:
      return CheckXmlLimits(text);
    case ConfigFormat::Toml:
      return CheckTomlLimits(text);
  }
  return Ok();
}

Result<void> DecodeAs(ConfigFormat format, std::string_view text, ConfigDraft& target,
                      ConfigNotes* notes) {
  switch (format) {
    case ConfigFormat::Json:
      return DecodeJson(text, target, notes);
    case ConfigFormat::Yaml:
      return DecodeYaml(text, target, notes);
    case ConfigFormat::Xml:
      return DecodeXml(text, target, notes);
    case ConfigFormat::Toml:
      return DecodeToml(text, target, notes);
  }
  return ErrBadConfig;
}

namespace {

// systemd's LoadCredential= folder. Read at the first load, which start-up runs before any other
// thread; the environment does not change afterwards.
const std::optional<std::string>& credentialsDirectory() {
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): first called before other threads run
    const char* v = std::getenv("CREDENTIALS_DIRECTORY");
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }();
  return dir;
}

Result<void> load(const std::string& path, Config& target) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) return text.error();
  ConfigDraft draft = ToDraft(target);
  Result<void> r = DecodeAny(*text, draft);
  if (!r && r.error() != ErrBadConfig) return Error{fmt::format("{}: {}", path, r.error().message)};
  if (r) {
    FillDefaults(draft);
    r = LoadKeyFile(draft, path, credentialsDirectory());
  }
  if (r) {
    r = LoadTlsMaterial(draft);
    if (r) r = LoadWebConfigStage(draft);
  }
  if (r) r = ValidateDraft(draft);
  target = FromDraft(draft);
  return r;
}

}  // namespace

Result<void> parseConf(const std::string& path, Config& target) {
  Result<void> r = load(path, target);
  if (r) return r;
  // A failure text quotes the file (its station list, its paths): keep the log line short.
  return Error{BoundFailureText(r.error().message)};
}

namespace {

template <typename T>
bool sameOptional(const std::optional<T>& a, const std::optional<T>& b) {
  // Two absent values are equal; the !a test keeps them from being dereferenced. Absent and empty
  // string differ.
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

bool confEqual(const Config& a, const Config& b) {
  if (!(a.XMLName == b.XMLName) || a.APIKey != b.APIKey) return false;
  if (!sameOptional(a.APIKeyFile, b.APIKeyFile) || a.StartOnFailure != b.StartOnFailure ||
      a.RespectRateLimits != b.RespectRateLimits) {
    return false;
  }
  if (a.Stations.has_value() != b.Stations.has_value()) return false;
  if (a.Stations) {
    if (a.Stations->size() != b.Stations->size()) return false;
    for (std::size_t i = 0; i < a.Stations->size(); ++i) {
      const Station& x = (*a.Stations)[i];
      const Station& y = (*b.Stations)[i];
      if (x.ID != y.ID || !sameOptional(x.Name, y.Name)) return false;
    }
  }
  if (!sameOptional(a.PromAddr, b.PromAddr) || !sameOptional(a.PromPort, b.PromPort) ||
      !sameOptional(a.RefreshInterval, b.RefreshInterval)) {
    return false;
  }
  if (!sameOptional(a.WebConfigFile, b.WebConfigFile)) return false;
  // The file's content (and the TLS files it names) counts, as the TLS files' checksums do.
  if ((a.webCfg == nullptr) != (b.webCfg == nullptr)) return false;
  if (a.webCfg && a.webCfg->cksum != b.webCfg->cksum) return false;
  if (a.TlsConfig.has_value() != b.TlsConfig.has_value()) return false;
  if (a.TlsConfig) {
    // The built settings are not compared: paths and checksums stand for them.
    const TlsConfig& x = *a.TlsConfig;
    const TlsConfig& y = *b.TlsConfig;
    return x.Enabled == y.Enabled && sameOptional(x.CertPath, y.CertPath) &&
           sameOptional(x.KeyPath, y.KeyPath) && sameOptional(x.CaPath, y.CaPath) &&
           sameOptional(x.cksumCert, y.cksumCert) && sameOptional(x.cksumKey, y.cksumKey) &&
           sameOptional(x.cksumCA, y.cksumCA);
  }
  return true;
}

}  // namespace skyvane
