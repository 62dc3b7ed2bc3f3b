/*
 * Renders a Config as indented, multi-line text in which values carry a type tag and strings also
 * their length. The small helpers each turn one value into a fragment with no trailing comma or
 * line break, and DumpConfig adds the field names, separators and nesting around them. The API key
 * is the exception: its length is shown, but its content never enters the text.
 */
#include <fmt/format.h>

#include "common/duration.h"
#include "common/text.h"
#include "config/config.h"
#include "config/web_config.h"

namespace skyvane {
namespace {

// The length counts bytes, not characters, and the content is not escaped: a quote or line break
// in it appears as it is.
std::string text(const std::string& s) {
  return fmt::format("(string) (len={}) \"{}\"", s.size(), s);
}

// `render` runs only on a present value, so a port of 0 gives "(uint16) 0" while a missing one
// gives "(absent)".
template <typename T, typename F>
std::string optional(const std::optional<T>& v, F render) {
  return v ? render(*v) : std::string("(absent)");
}

std::string optText(const std::optional<std::string>& s) { return optional(s, text); }

std::string optU32(const std::optional<std::uint32_t>& v) {
  // The width of 10 includes the "0x", so 0x1a2b prints as 0x00001a2b.
  return optional(v, [](std::uint32_t x) { return fmt::format("(uint32) {:#010x}", x); });
}

}  // namespace

std::string DumpConfig(const Config& c) {
  std::string out = "(Config) {\n";
  out += fmt::format("  XMLName: (XMLName) {{ Space: {}, Local: {} }},\n", text(c.XMLName.Space),
                     text(c.XMLName.Local));
  // An empty key prints as "" rather than as the mask, which keeps a missing key visible.
  out += fmt::format("  APIKey: (string) (len={}) \"{}\",\n", c.APIKey.size(),
                     c.APIKey.empty() ? std::string() : std::string(kMask));
  if (!c.Stations) {
    out += "  Stations: (absent),\n";
  } else {
    // A list that is present but empty still gets its braces, with len=0, unlike an absent one.
    out += fmt::format("  Stations: ([]Station) (len={}) {{\n", c.Stations->size());
    for (const auto& s : *c.Stations) {
      out += fmt::format("    (Station) {{ ID: {}, Name: {} }},\n", text(s.ID), optText(s.Name));
    }
    out += "  },\n";
  }
  out += fmt::format("  PromAddr: {},\n", optText(c.PromAddr));
  out += fmt::format("  PromPort: {},\n", optional(c.PromPort, [](std::uint16_t p) {
                       return fmt::format("(uint16) {}", p);
                     }));
  out += fmt::format("  RefreshInterval: {},\n",
                     optional(c.RefreshInterval, [](std::chrono::nanoseconds d) {
                       return fmt::format("(Duration) {}", FormatDuration(d));
                     }));
  // Only a configuration that names a web configuration file shows it; others dump as before.
  const std::string_view more = c.WebConfigFile ? "," : "";
  if (!c.TlsConfig) {
    out += fmt::format("  TlsConfig: (absent){}\n", more);
  } else {
    const auto& t = *c.TlsConfig;
    out += "  TlsConfig: (TlsConfig) {\n";
    out += fmt::format("    Enabled: (bool) {},\n", t.Enabled);
    out += fmt::format("    CertPath: {},\n", optText(t.CertPath));
    out += fmt::format("    KeyPath: {},\n", optText(t.KeyPath));
    out += fmt::format("    CaPath: {},\n", optText(t.CaPath));
    out += fmt::format("    cksumCert: {},\n", optU32(t.cksumCert));
    out += fmt::format("    cksumKey: {},\n", optU32(t.cksumKey));
    out += fmt::format("    cksumCA: {}\n", optU32(t.cksumCA));
    out += fmt::format("  }}{}\n", more);
  }
  if (c.WebConfigFile) {
    out += fmt::format("  WebConfigFile: {},\n", text(*c.WebConfigFile));
    // webCfg may be null although a path is set; the checksum then reads "(absent)".
    out += fmt::format("  cksumWebConfig: {}\n",
                       optU32(c.webCfg ? std::optional<std::uint32_t>(c.webCfg->cksum)
                                       : std::optional<std::uint32_t>()));
  }
  out += "}";
  return out;
}

}  // namespace skyvane
