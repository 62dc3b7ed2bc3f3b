#pragma once

// Bounds on what a configuration text may make the decoders build. Each is far above any real
// configuration, and low enough that every build, the sanitizer builds included, survives a text
// right at the bound within a small multiple of the text's size. Each check is a pass over the
// text of its own that builds nothing; a text beyond a bound is refused before its decoder (or
// the library under it) sees it.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace skyvane {

// Containers inside containers (arrays, objects, mappings, elements, tables).
inline constexpr std::size_t kMaxNesting = 1000;
// Values of one document: scalars and containers (XML: elements).
inline constexpr std::size_t kMaxNodes = 100000;
// Parts of one dotted TOML key or table header.
inline constexpr std::size_t kMaxKeyParts = 128;

// Ok when the text stays within every bound, or is no text of that format at all (its decoder
// then refuses it as usual). Otherwise the error names the bound: "toml: line 3: over the limit
// of 128 parts in one key".
Result<void> CheckJsonLimits(std::string_view text);
Result<void> CheckYamlLimits(std::string_view text);
Result<void> CheckXmlLimits(std::string_view text);
Result<void> CheckTomlLimits(std::string_view text);

// At most kMaxFailureText bytes of a failure text, cut at a line end where it can be, with a last
// line that says how much was left out. Shorter texts come back unchanged.
inline constexpr std::size_t kMaxFailureText = 4096;
std::string BoundFailureText(std::string text);

}  // namespace skyvane
