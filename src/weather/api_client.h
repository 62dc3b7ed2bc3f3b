#pragma once
// The observation service's HTTP client: libcurl's multi interface driven by one thread of its
// own, so a fetch of thousands of stations needs no thread per station.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "weather/exchange.h"

namespace skyvane::weather {

struct ClientSettings {
  std::string userAgent;
  std::string proxy;    // empty: none
  std::string noProxy;  // hosts exempt from the proxy
  std::string caFile;   // replaces the default trusted roots when set
  std::string caDir;
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds exchangeTimeout{60'000};
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds idleTimeout{90};
  long maxRedirects = 10;
  long maxIdleConnections = 100;
  long maxHostConnections = 64;
  // Once the service is seen to speak HTTP/2, its streams share this many connections.
  long maxMultiplexedConnections = 4;
  std::size_t maxActiveTransfers = 512;
  std::size_t maxBodyBytes = 8 * 1024 * 1024;
  // Answer bodies being received, all transfers together: an endless answer from every station
  // at once must not take memory without bound. When a body would pass it, the transfer that
  // holds the most fails, so a few huge answers cannot starve the ordinary small ones.
  std::size_t bodyBudgetBytes = 64 * 1024 * 1024;
};

// The failure of a transfer that gave up its body's memory to keep all bodies in the budget.
Error OverBudgetError(const std::string& url, std::size_t budgetBytes);

// Capacity to reserve so that a body of `capacity` bytes can take `need` bytes in all: doubling
// (amortised appends), in whole pages, never below `need`, not beyond `max` unless `need` is.
std::size_t BodyCapacityFor(std::size_t capacity, std::size_t need, std::size_t max);

// The client's defaults for `baseUrl`, with the proxy (HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy,
// used for https URLs only) and trusted roots (SSL_CERT_FILE, SSL_CERT_DIR) read from the
// environment now.
ClientSettings SettingsFromEnvironment(const std::string& baseUrl);

// The identification sent as User-Agent.
std::string UserAgent();

// The client's result for one URL.
struct ClientOutcome {
  // The request always; the response when an answer was received, read and decompressed.
  Exchange exchange;
  // Set when no usable answer came: the message is final but for masking of the key.
  std::optional<Error> failure;
};

// Counters of the client's work since it was made.
struct ClientStats {
  std::uint64_t transfers = 0;
  std::uint64_t connectionsOpened = 0;
  std::uint64_t bodyBytesPeak = 0;  // most body memory held at once by transfers in flight
};

// Owned by the weather client; Run may be called from several threads at once.
class ApiClient {
 public:
  // Kept connections age on `clock` (tests move one by hand); the time limits of transfers run
  // on the real clock, as libcurl's own do. `clock` must outlive the client.
  explicit ApiClient(ClientSettings settings, const MonotonicClock& clock = SteadyClock());
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  using Done = std::function<void(std::size_t index, ClientOutcome&& outcome)>;
  // Sends a GET to every URL at once and returns when all have completed. `done` is called once
  // per URL, on the client's thread, as each completes. Once `*cancelled` is true and Wake has
  // been called, the run's requests in flight and queued fail at once.
  void Run(const std::vector<std::string>& urls, const Done& done,
           const std::atomic<bool>* cancelled = nullptr);

  // Has the client's thread look at the runs' cancel flags now.
  void Wake();

  // Fails every request in flight or queued, and every later one, at once: used when the
  // service stops, so that a request to a service that never answers cannot hold the stop.
  void Shutdown();

  ClientStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skyvane::weather
