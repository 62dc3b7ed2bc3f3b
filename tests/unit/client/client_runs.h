#pragma once
// Runs a set of requests through an HttpClient and keeps each outcome at its request's index.

#include <atomic>
#include <string>
#include <vector>

#include "client/http_client.h"

namespace skyvane::client::testing_support {

inline std::vector<ClientOutcome> RunAll(HttpClient& client, const std::vector<std::string>& urls,
                                         const std::atomic<bool>* cancelled = nullptr) {
  std::vector<ClientOutcome> out(urls.size());
  client.Run(
      urls, [&](std::size_t i, ClientOutcome&& o) { out[i] = std::move(o); }, cancelled);
  return out;
}

}  // namespace skyvane::client::testing_support
