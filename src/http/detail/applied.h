#pragma once

// Internal to the server: the endpoint and limits last applied.
#include <mutex>
#include <utility>

#include "http/server.h"

namespace skyvane::http::detail {

// What Apply and SetLimits gave, read as a whole by the next Listen, serve, connection or
// shutdown. Owned by the server's core; thread-safe.
class Applied {
 public:
  void SetEndpoint(Endpoint endpoint) {
    std::lock_guard lock(mu_);
    endpoint_ = std::move(endpoint);
  }
  Endpoint GetEndpoint() const {
    std::lock_guard lock(mu_);
    return endpoint_;
  }
  void SetLimits(const ServerLimits& limits) {
    std::lock_guard lock(mu_);
    limits_ = limits;
  }
  ServerLimits Limits() const {
    std::lock_guard lock(mu_);
    return limits_;
  }

 private:
  mutable std::mutex mu_;  // guards both
  Endpoint endpoint_;
  ServerLimits limits_;
};

}  // namespace skyvane::http::detail
