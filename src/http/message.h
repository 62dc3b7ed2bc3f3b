#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skyvane::http {

// A request as the router and handlers see it (the body is never read by this service).
struct Request {
  std::string method;
  std::string target;  // as sent: path and optional query, or "*"
  unsigned version = 11;  // 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;
  // First value of a header, matched without regard to letter case; empty when absent.
  std::string_view Header(std::string_view name) const;
};

// An answer. A handler may share a ready-made body instead of copying it into `body`.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<const std::string> sharedBody;  // used instead of `body` when set
  bool closeConnection = false;
  std::string_view Body() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }
};

using Handler = std::function<void(const Request&, Response&)>;

}  // namespace skyvane::http
