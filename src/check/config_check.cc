// The configuration check: the service's own load decides; the decoders' notes say where.
#include "check/config_check.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "check/listen_probe.h"
#include "check/output.h"
#include "common/duration.h"
#include "common/text.h"
#include "config/config.h"
#include "config/formats.h"
#include "http/server.h"
#include "weather/weather.h"

namespace skyvane::check {
namespace {

std::string_view formatName(ConfigFormat f) {
  switch (f) {
    case ConfigFormat::Json:
      return "JSON";
    case ConfigFormat::Yaml:
      return "YAML";
    case ConfigFormat::Xml:
      return "XML";
    case ConfigFormat::Toml:
      return "TOML";
  }
  return "?";
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

// The format the file most plausibly is: its extension, else its first character.
ConfigFormat plausibleFormat(std::string_view path, std::string_view text) {
  if (endsWith(path, ".json")) return ConfigFormat::Json;
  if (endsWith(path, ".yaml") || endsWith(path, ".yml")) return ConfigFormat::Yaml;
  if (endsWith(path, ".xml")) return ConfigFormat::Xml;
  if (endsWith(path, ".toml")) return ConfigFormat::Toml;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '#') {  // a comment line: YAML or TOML; read on
      while (i < text.size() && text[i] != '\n') ++i;
    } else {
      break;
    }
  }
  if (i == text.size()) return ConfigFormat::Yaml;
  const char first = text[i];
  if (first == '{') return ConfigFormat::Json;
  if (first == '<') return ConfigFormat::Xml;
  if (first == '[') return ConfigFormat::Toml;
  // `key = value` is TOML, `key: value` YAML.
  const std::string_view line = text.substr(i, text.find('\n', i) - i);
  const std::size_t eq = line.find('=');
  const std::size_t colon = line.find(':');
  if (eq != std::string_view::npos && (colon == std::string_view::npos || eq < colon)) {
    return ConfigFormat::Toml;
  }
  return ConfigFormat::Yaml;
}

// The names each format gives the record's fields, for locating the service's validation lines.
struct FieldNames {
  std::string_view apiKey, stations, id, addr, port, interval, tls, cert, key, ca;
};
FieldNames namesOf(ConfigFormat f) {
  switch (f) {
    case ConfigFormat::Json:
      return {"api_key", "stations", "sta_id", "addr", "port", "intvl", "tls", "cert", "key", "ca"};
    case ConfigFormat::Yaml:
      return {"api_key",  "stations", "station_id", "addr", "port",
              "interval", "tls",      "cert",       "key",  "ca"};
    case ConfigFormat::Xml:
      return {"key",   "stations", "id",       "addr",    "port",
              "intvl", "tls",      "certPath", "keyPath", "caPath"};
    case ConfigFormat::Toml:
      return {"APIKey",   "Station", "StationID",   "Address", "Port",
              "Interval", "TLS",     "Certificate", "Key",     "CA"};
  }
  return {};
}

// "Key: 'Config.PromPort' Error:..." → the file's key path for that field.
std::string keyOfValidationLine(std::string_view line, const FieldNames& n) {
  const std::size_t open = line.find('\'');
  const std::size_t close = open == std::string_view::npos ? open : line.find('\'', open + 1);
  if (close == std::string_view::npos) return {};
  std::string_view field = line.substr(open + 1, close - open - 1);
  if (field.substr(0, 7) != "Config.") return {};
  field.remove_prefix(7);
  if (field == "APIKey") return std::string(n.apiKey);
  if (field == "Stations") return std::string(n.stations);
  if (field == "PromAddr") return std::string(n.addr);
  if (field == "PromPort") return std::string(n.port);
  if (field == "RefreshInterval") return std::string(n.interval);
  if (field == "TlsConfig.CertPath") return KeyPath(n.tls, n.cert);
  if (field == "TlsConfig.KeyPath") return KeyPath(n.tls, n.key);
  if (field == "TlsConfig.CaPath") return KeyPath(n.tls, n.ca);
  if (field.substr(0, 9) == "Stations[") {
    std::size_t index = 0;
    const char* begin = field.data() + 9;
    const auto [ptr, ec] = std::from_chars(begin, field.data() + field.size(), index);
    if (ec != std::errc()) return {};
    const std::string entry = EntryPath(n.stations, index);
    const std::string_view tail(ptr, static_cast<std::size_t>(field.data() + field.size() - ptr));
    return tail == "].ID" ? KeyPath(entry, n.id) : entry;
  }
  return {};
}

// The place of `key`, else of the nearest enclosing entry or block that was placed.
SourcePos locate(const ConfigNotes& notes, std::string key) {
  while (!key.empty()) {
    const SourcePos pos = notes.Where(key);
    if (pos.line != 0) return pos;
    const std::size_t cut = key.find_last_of(".[");
    if (cut == std::string::npos) break;
    key.resize(cut);
  }
  return {};
}

bool hasBlankOrControl(std::string_view id) {
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return true;
  }
  return false;
}

// The leaf certificate's validity, as a warning when it ends within 30 days or has ended.
std::optional<std::string> certificateWarning(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return std::nullopt;
  std::optional<std::string> out;
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) == 1) {
    if (days < 0 || (days == 0 && seconds < 0)) {
      out = fmt::format("the certificate expired {} days ago", -days);
    } else if (days < 30) {
      out = fmt::format("the certificate expires in {} days", days);
    }
  }
  X509_free(cert);
  return out;
}

struct Options {
  std::optional<pid_t> pid;
  bool strict = false;
  bool quiet = false;
  std::string file;
};

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  bool fileSeen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--strict") {
      o.strict = true;
    } else if (a == "--quiet" || a == "-q") {
      o.quiet = true;
    } else if (a == "--pid" || a.rfind("--pid=", 0) == 0) {
      std::string v;
      if (a == "--pid") {
        if (i + 1 == args.size()) return Error{"--pid needs a process id"};
        v = args[++i];
      } else {
        v = a.substr(6);
      }
      long pid = 0;
      const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
      if (ec != std::errc() || ptr != v.data() + v.size() || pid <= 0) {
        return Error{fmt::format("--pid: not a process id: {}", ShowText(v))};
      }
      o.pid = static_cast<pid_t>(pid);
    } else if (a.size() > 1 && a[0] == '-' && a != "--") {
      return Error{fmt::format("unknown option {}", ShowText(a))};
    } else {
      if (a == "--") {
        if (i + 1 == args.size()) break;
        ++i;
      }
      if (fileSeen) return Error{"only one FILE may be checked at a time"};
      o.file = args[i];
      fileSeen = true;
    }
  }
  if (!fileSeen) return Error{"FILE is missing"};
  return o;
}

}  // namespace

int RunConfigCheck(const std::vector<std::string>& args) {
  auto options = parseOptions(args);
  if (!options) return UsageError(options.error().message);
  const Options& o = *options;
  Report report(o.file, o.quiet);

  std::string path = o.file;
  if (auto r = canonizePath(path); !r) {
    report.Error({}, "", fmt::format("failed to canonize path: {}", r.error().message));
    return report.Finish(o.strict);
  }
  // The service's own load decides whether the file is good.
  Config conf;
  const Result<void> loaded = parseConf(path, conf);
  Result<std::string> text = ReadWholeFile(path);
  if (!text) {
    report.Error({}, "", loaded ? text.error().message : loaded.error().message);
    return report.Finish(o.strict);
  }
  report.SetSecret(conf.APIKey);

  const ConfigFormat plausible = plausibleFormat(o.file, *text);
  ConfigFormat decodedAs = plausible;
  ConfigDraft scratch;
  const bool decoded = static_cast<bool>(DecodeAny(*text, scratch, &decodedAs));
  if (decoded) report.SetSecret(scratch.APIKey);

  // Where the file's keys stand, in the format the load read it as (or meant to be read as).
  ConfigNotes plausibleNotes;
  ConfigDraft plausibleDraft;
  const bool plausibleOk =
      static_cast<bool>(DecodeAs(plausible, *text, plausibleDraft, &plausibleNotes));
  report.SetSecret(plausibleDraft.APIKey);
  ConfigNotes decodedNotes;
  if (decoded && decodedAs != plausible) {
    ConfigDraft d;
    (void)DecodeAs(decodedAs, *text, d, &decodedNotes);
  }
  const ConfigNotes& notes = decoded && decodedAs != plausible ? decodedNotes : plausibleNotes;
  const ConfigFormat notesFormat = decoded ? decodedAs : plausible;

  if (!plausibleOk) {
    // The mistake that made the file no valid `plausible` text, where it is.
    const auto& f = plausibleNotes.Failure();
    const SourcePos pos = f ? f->pos : SourcePos{};
    const std::string key = f ? f->key : std::string();
    const std::string message = f ? f->message : fmt::format("not valid {}", formatName(plausible));
    if (loaded) {
      report.Warning(
          pos, key,
          fmt::format("{}; the file loads as {} instead", message, formatName(decodedAs)));
    } else {
      report.Error(pos, key, message);
      if (loaded.error() != ErrBadConfig) {
        std::string said = loaded.error().message;
        ReplaceAll(said, "\n", "; ");
        report.Error({}, "",
                     fmt::format("read as {} instead, the service reports: {}",
                                 formatName(decodedAs), said));
      }
      for (const ConfigNote& w : plausibleNotes.Warnings()) report.Warning(w.pos, w.key, w.message);
      return report.Finish(o.strict);
    }
  } else if (decodedAs != plausible) {
    report.Info(fmt::format("the file is {} but loads as {}, which is tried first",
                            formatName(plausible), formatName(decodedAs)));
  }
  if (!loaded) {
    // Decoded, then refused by the TLS stage or the validation: the service's own lines.
    const FieldNames names = namesOf(notesFormat);
    std::string_view rest = loaded.error().message;
    while (!rest.empty()) {
      const std::size_t eol = rest.find('\n');
      const std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      std::string key = keyOfValidationLine(line, names);
      if (key.empty() && scratch.TlsConfig && scratch.TlsConfig->Enabled) {
        key = std::string(names.tls);  // a failure of the TLS stage
      }
      report.Error(locate(notes, key), key, std::string(line));
    }
  }

  for (const ConfigNote& w : notes.Warnings()) report.Warning(w.pos, w.key, w.message);
  if (!loaded) return report.Finish(o.strict);

  // What the service would run with.
  report.Info(fmt::format("read as {}", formatName(decodedAs)));
  report.Dump(DumpConfig(conf));

  const FieldNames names = namesOf(decodedAs);
  std::map<std::string, std::size_t> labels;
  for (std::size_t i = 0; i < conf.Stations->size(); ++i) {
    const Station& s = (*conf.Stations)[i];
    const std::string entry = EntryPath(names.stations, i);
    const std::string idKey = KeyPath(entry, names.id);
    if (hasBlankOrControl(s.ID)) {
      report.Warning(locate(notes, idKey), idKey,
                     fmt::format("{} holds blanks or control characters; it is sent as it is",
                                 ShowText(s.ID)));
    }
    auto [it, fresh] = labels.emplace(s.GetLabel(), i);
    if (!fresh) {
      report.Warning(locate(notes, entry), entry,
                     fmt::format("the label {} is also that of {}: both set one series",
                                 ShowText(s.GetLabel()), EntryPath(names.stations, it->second)));
    }
  }
  const auto interval = *conf.RefreshInterval;
  const double perDay =
      static_cast<double>(conf.Stations->size()) * 86400e9 / static_cast<double>(interval.count());
  report.Info(fmt::format("{} station(s) every {}: {:.0f} requests a day", conf.Stations->size(),
                          FormatDuration(interval), perDay));
  if (conf.TlsConfig && conf.TlsConfig->CertPath) {
    if (auto w = certificateWarning(*conf.TlsConfig->CertPath)) {
      const std::string key = KeyPath(names.tls, names.cert);
      report.Warning(locate(notes, key), key, *w);
    }
  }
  const std::string base = weather::DefaultBaseUrl();
  if (base.find(".invalid/") != std::string::npos) {
    report.Warning({}, "",
                   fmt::format("this build asks the placeholder {}: build with "
                               "-DSKYVANE_OBSERVATION_HOST=<host>",
                               base));
  }
  const std::string address =
      http::ListenAddress(conf.PromAddr ? &*conf.PromAddr : nullptr, *conf.PromPort);
  if (auto r = ProbeListen(address, o.pid); !r) {
    // Named by the port, which is what a reload usually changes; the text has the address.
    const std::string key(names.port);
    report.Error(locate(notes, key), key, r.error().message);
  }
  return report.Finish(o.strict);
}

}  // namespace skyvane::check
