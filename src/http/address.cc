/*
 * Turns listen addresses from text into host and port, chooses how to bind them, and joins the
 * parts into text again. Parsing removes the brackets around an IPv6 host and JoinHostPort puts
 * them back.
 */
#include "http/address.h"

#include <algorithm>

#include <fmt/format.h>

#include "http/server.h"

namespace skyvane::http {

Result<ListenAddr> ParseListenAddress(std::string_view text) {
  // The last colon separates the port: "[::1]:9130" splits into "[::1]" and "9130".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Error{fmt::format("listen tcp: address {}: missing port in address", text)};
  }
  ListenAddr a;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  // Only a bracketed host may contain colons, so "::1:9130" is refused, as is a stray bracket.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return Error{fmt::format("listen tcp: address {}: too many colons in address", text)};
  }
  // Up to five digits: the value cannot overflow before the range check.
  unsigned long port = 0;
  const bool digits =
      !portText.empty() && portText.size() <= 5 &&
      std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    for (const char c : portText) port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  // "99999" passes the digit check and is refused here; port 0 is accepted.
  if (!digits || port > 65535) {
    return Error{fmt::format("listen tcp: address {}: invalid port", text)};
  }
  a.host = std::string(host);
  a.portText = std::string(portText);
  a.port = static_cast<std::uint16_t>(port);
  return a;
}

BindPlan PlanBind(HostKind host) {
  if (host.empty) return {.dualStack = true, .v6 = false, .anyAddress = true};
  if (host.unspecified) return {.dualStack = true, .v6 = host.v6, .anyAddress = true};
  return {.dualStack = false, .v6 = host.v6, .anyAddress = false};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string JoinHostPort(std::string_view host, unsigned port) {
  return JoinHostPort(host, std::string_view(std::to_string(port)));
}

// A null address counts as an empty host, giving ":9130" for port 9130.
std::string ListenAddress(const std::string* promAddr, unsigned short port) {
  return JoinHostPort(promAddr == nullptr ? std::string_view() : std::string_view(*promAddr), port);
}

}  // namespace skyvane::http
