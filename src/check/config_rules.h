#pragma once

// The pure rules of the configuration check: which format a file most plausibly is, which key of
// that format a validation line names, and what counts as a warning.

#include <string>
#include <string_view>

#include "config/formats.h"
#include "config/notes.h"

namespace skyvane::check {

std::string_view FormatName(ConfigFormat f);

// By the extension (.json, .yaml, .yml, .xml, .toml), else by the first character that is no
// blank and no comment: '{' JSON, '<' XML, '[' or "key =" TOML, anything else YAML.
ConfigFormat PlausibleFormat(std::string_view path, std::string_view text);

// The names a format gives the record's fields.
struct FieldNames {
  std::string_view apiKey, stations, id, addr, port, interval, tls, cert, key, ca;
};
FieldNames NamesOf(ConfigFormat f);

// "Key: 'Config.PromPort' Error:..." -> "port" (the file's key path for that field), or empty.
std::string KeyOfValidationLine(std::string_view line, const FieldNames& n);

// The place of `key`, else of the nearest enclosing entry or block that was placed.
SourcePos Locate(const ConfigNotes& notes, std::string key);

// An id the service would send as it is although it cannot be meant so.
bool HasBlankOrControl(std::string_view id);

// Whether the observation URL's host is under the reserved .invalid domain (the build default).
bool IsPlaceholderBaseUrl(std::string_view url);

}  // namespace skyvane::check
