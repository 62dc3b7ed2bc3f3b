#pragma once
// A general HTTP client for many GET requests at once: libcurl's multi interface driven by one
// thread of its own, so that thousands of requests need no thread each.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/exchange.h"
#include "client/settings.h"
#include "common/clock.h"
#include "common/result.h"

namespace skyvane::client {

// The client's result for one URL.
struct ClientOutcome {
  // The request always; the response when an answer was received, read and decompressed.
  Exchange exchange;
  // Set when no usable answer came: the message is final but for masking of secrets in URLs.
  std::optional<Error> failure;
};

// Counters of the client's work since it was made.
struct ClientStats {
  std::uint64_t transfers = 0;
  std::uint64_t connectionsOpened = 0;
  std::uint64_t bodyBytesPeak = 0;  // most body memory held at once by transfers in flight
};

// Owned by its user for the life of the process; Run, Wake, Shutdown and Stats may be called
// from several threads at once.
class HttpClient {
 public:
  // Every time the client reads (transfer starts, answer arrival, the TLS handshake limit,
  // resends, the age of kept connections) is on `clock`, which must outlive the client; only
  // libcurl's own limits (connection set-up, whole exchange) run on the real clock.
  explicit HttpClient(ClientSettings settings, const MonotonicClock& clock = SteadyClock());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  using Done = std::function<void(std::size_t index, ClientOutcome&& outcome)>;
  // Sends a GET to every URL at once and returns when all have completed. `done` is called once
  // per URL, on the client's thread, as each completes. Once `*cancelled` is true and Wake has
  // been called, the run's requests in flight and queued fail at once.
  void Run(const std::vector<std::string>& urls, const Done& done,
           const std::atomic<bool>* cancelled = nullptr);

  // Has the client's thread look at the runs' cancel flags and the clock now.
  void Wake();

  // Fails every request in flight or queued, and every later one, at once: used when the
  // service stops, so that a request to a service that never answers cannot hold the stop.
  void Shutdown();

  ClientStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skyvane::client
