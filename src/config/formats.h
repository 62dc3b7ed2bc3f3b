#pragma once

// One decoder per configuration format. Each decodes the whole text into `target` on top of what
// it already holds, and each leaves behind what its format's rules say when it fails, because
// the next format is tried on the same record.

#include <string_view>

#include "common/result.h"
#include "config/draft.h"

namespace skyvane {

// JSON documents nested deeper than this are refused as malformed.
inline constexpr int kMaxDocumentDepth = 10000;

Result<void> DecodeJson(std::string_view text, ConfigDraft& target);
Result<void> DecodeYaml(std::string_view text, ConfigDraft& target);
Result<void> DecodeXml(std::string_view text, ConfigDraft& target);
Result<void> DecodeToml(std::string_view text, ConfigDraft& target);

// JSON, then YAML, XML and TOML; ErrBadConfig when none accepts the text.
Result<void> DecodeAny(std::string_view text, ConfigDraft& target);

}  // namespace skyvane
