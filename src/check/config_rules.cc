/*
 * Holds the rules that tie a configuration's text to its format and its keys. A format is guessed
 * from the path or the first meaningful text, and that format selects a table of field names. With
 * the table, a validation line is turned into a key path of the file, which is then looked up in
 * the decoder's notes to find a position. Two further tests pick out suspicious station ids and
 * placeholder URLs. The functions share no state and work only on their arguments.
 */
#include "check/config_rules.h"

#include <charconv>

#include "common/text.h"

namespace skyvane::check {

std::string_view FormatName(ConfigFormat f) {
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

namespace {

// Ignores case, so "A.JSON" matches ".json". The size test comes first because the subtraction
// would wrap for a shorter string.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

// The format the file most plausibly is: its extension, else its first character.
ConfigFormat PlausibleFormat(std::string_view path, std::string_view text) {
  // The extension wins over the content: a .json file holding YAML is still taken as JSON, and its
  // mistakes are reported as JSON mistakes.
  if (endsWith(path, ".json")) return ConfigFormat::Json;
  if (endsWith(path, ".yaml") || endsWith(path, ".yml")) return ConfigFormat::Yaml;
  if (endsWith(path, ".xml")) return ConfigFormat::Xml;
  if (endsWith(path, ".toml")) return ConfigFormat::Toml;
  // A UTF-8 byte order mark would otherwise count as the first character and hide a '{' or '<'.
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
  // Text that is empty or holds only blanks and comments ends here, which also keeps text[i] below
  // in range.
  if (i == text.size()) return ConfigFormat::Yaml;
  const char first = text[i];
  if (first == '{') return ConfigFormat::Json;
  if (first == '<') return ConfigFormat::Xml;
  if (first == '[') return ConfigFormat::Toml;
  // `key = value` is TOML, `key: value` YAML.
  const std::string_view line = text.substr(i, text.find('\n', i) - i);
  // Whichever sign comes first decides, since the other may stand inside the value: `addr =
  // ":9130"` is TOML, `addr: "a=b"` is YAML. A line with neither falls through to YAML.
  const std::size_t eq = line.find('=');
  const std::size_t colon = line.find(':');
  if (eq != std::string_view::npos && (colon == std::string_view::npos || eq < colon)) {
    return ConfigFormat::Toml;
  }
  return ConfigFormat::Yaml;
}

// The values are matched to FieldNames by position, so their order must follow its declaration.
// The same word can mean different fields: "key" is the API key in XML but the TLS key in JSON.
// The views point at literals and stay valid.
FieldNames NamesOf(ConfigFormat f) {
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
std::string KeyOfValidationLine(std::string_view line, const FieldNames& n) {
  // Takes the text between the first two single quotes. If either is missing, close is npos and
  // the result is empty.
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
  // For "Stations[2].ID", from_chars reads 2 and stops at "].ID", giving the id key of entry 2.
  // Any other tail gives the entry itself, and a missing number gives an empty key.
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
SourcePos Locate(const ConfigNotes& notes, std::string key) {
  while (!key.empty()) {
    const SourcePos pos = notes.Where(key);
    if (pos.line != 0) return pos;
    const std::size_t cut = key.find_last_of(".[");
    if (cut == std::string::npos) break;
    key.resize(cut);
  }
  return {};
}

bool HasBlankOrControl(std::string_view id) {
  for (char c : id) {
    // Without the cast, bytes from 0x80 up could be negative and count as control characters, so
    // ids with non-ASCII letters would be flagged.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return true;
  }
  return false;
}

bool IsPlaceholderBaseUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = url.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  // The bare name needs its own test because the suffix includes the dot: "api.invalid" and
  // "invalid" match, "notinvalid" does not.
  return endsWith(host, ".invalid") || EqualsIgnoreCase(host, "invalid");
}

}  // namespace skyvane::check
