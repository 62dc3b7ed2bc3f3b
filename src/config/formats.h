#pragma once

// One decoder per configuration format. Each decodes the whole text into `target` on top of what
// it already holds, and each leaves behind what its format's rules say when it fails, because
// the next format is tried on the same record.

#include <string_view>

#include "common/result.h"
#include "config/draft.h"
#include "config/notes.h"

namespace skyvane {

// JSON documents nested deeper than this are refused as malformed.
inline constexpr int kMaxDocumentDepth = 10000;

// With `notes`, a decoder also tells where it met each key, each key it does not know and the
// first failure; what it decodes and returns is the same either way.
Result<void> DecodeJson(std::string_view text, ConfigDraft& target, ConfigNotes* notes = nullptr);
Result<void> DecodeYaml(std::string_view text, ConfigDraft& target, ConfigNotes* notes = nullptr);
Result<void> DecodeXml(std::string_view text, ConfigDraft& target, ConfigNotes* notes = nullptr);
Result<void> DecodeToml(std::string_view text, ConfigDraft& target, ConfigNotes* notes = nullptr);

enum class ConfigFormat { Json, Yaml, Xml, Toml };
// The order in which a load tries them.
inline constexpr ConfigFormat kConfigFormats[] = {ConfigFormat::Json, ConfigFormat::Yaml,
                                                  ConfigFormat::Xml, ConfigFormat::Toml};

Result<void> DecodeAs(ConfigFormat format, std::string_view text, ConfigDraft& target,
                      ConfigNotes* notes);
// The bounds of that format (config/limits.h) that a load checks before decoding with it.
Result<void> CheckLimits(ConfigFormat format, std::string_view text);

// JSON, then YAML, XML and TOML; ErrBadConfig when none accepts the text. `decodedAs`, when
// given, is set to the format that accepted it.
Result<void> DecodeAny(std::string_view text, ConfigDraft& target,
                       ConfigFormat* decodedAs = nullptr);

}  // namespace skyvane
