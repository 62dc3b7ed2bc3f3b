/*
 * Turns a failed station request into a multi-line text for people to read, with headers indented
 * one value per line and the response body added only when it is not blank.
 */
#include "weather/http_error.h"

#include <fmt/format.h>

#include "common/text.h"
#include "weather/form.h"

namespace skyvane::weather {

namespace {

void AppendHeaders(std::string& out, const client::HeaderTable& headers) {
  for (const auto& [name, values] : headers) {
    fmt::format_to(std::back_inserter(out), "\t\t{}:\n", name);
    for (const auto& v : values) fmt::format_to(std::back_inserter(out), "\t\t\t{}\n", v);
  }
}

}  // namespace

std::string HttpError::Error() const {
  // Without a response the status is empty and the response header title stands alone, so the text
  // can still be built.
  const std::string status = Resp.response ? Resp.response->status : std::string();
  std::string out = fmt::format("received {} on {} {}:\n", status, Resp.request.method,
                                MaskApiKey(Resp.request.url));
  out += "\tRequest headers:\n";
  AppendHeaders(out, Resp.request.headers);
  out += "\tResponse headers:\n";
  if (Resp.response) {
    AppendHeaders(out, Resp.response->headers);
    const std::string_view body = TrimUnicodeSpace(Resp.response->body);
    if (!body.empty()) {
      out += "Response body:\n";
      out += body;
    }
  }
  return out;
}

}  // namespace skyvane::weather
