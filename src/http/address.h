#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

// Listen addresses as text: splitting one into host and port, deciding how to bind it, and
// writing addresses back the way the failure and log texts show them. Pure functions, no I/O.
namespace skyvane::http {

// A listen address taken apart: ":9130", "127.0.0.1:9130", "[::1]:9130" or "host:9130".
struct ListenAddr {
  std::string host;      // brackets removed; empty: every local address
  std::string portText;  // as written
  std::uint16_t port = 0;
  friend bool operator==(const ListenAddr&, const ListenAddr&) = default;
};

// Splits the text at its last colon. The failures are the listener's texts ("listen tcp:
// address ...: missing port in address", "... too many colons in address", "... invalid port").
Result<ListenAddr> ParseListenAddress(std::string_view text);

// What the host of a listen address is, once looked up.
struct HostKind {
  bool empty = false;        // no host: every local address
  bool v6 = false;           // an IPv6 address (else IPv4)
  bool unspecified = false;  // "0.0.0.0" or "::"
};

// How to bind a listen address.
struct BindPlan {
  // First try one IPv6 socket that also takes IPv4, on every local address of both families.
  bool dualStack = false;
  // Otherwise (or when that socket cannot be had): one socket of this family ...
  bool v6 = false;
  // ... on every local address of the family, or else on the host's own address.
  bool anyAddress = false;
  friend bool operator==(const BindPlan&, const BindPlan&) = default;
};

// An empty or unspecified host serves every local address, dual-stack where the system allows;
// a given address is bound as it is.
BindPlan PlanBind(HostKind host);

// "host:port", with the host in brackets when it holds a colon (IPv6); ":port" without a host.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, unsigned port);

}  // namespace skyvane::http
