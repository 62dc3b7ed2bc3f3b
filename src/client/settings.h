#pragma once
// What the HTTP client is told when it is made: identification, proxy, trusted roots and its
// bounds on time and memory.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/cpus.h"

namespace skyvane::client {

struct ClientSettings {
  std::string userAgent;
  std::string proxy;    // empty: none
  std::string noProxy;  // hosts exempt from the proxy
  // Trusted roots: when either is set, the file and the directory given replace the system's
  // (SSL_CERT_FILE alone does not fall back to the system's directory).
  std::string caFile;
  std::string caDir;
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds exchangeTimeout{60'000};
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds idleTimeout{90};
  long maxRedirects = 10;
  long maxIdleConnections = 100;
  // Kept idle to the service once no request waits for a connection (its one host): the
  // processor count plus one. The others close as their transfers end, with their TLS state.
  long maxIdleHostConnections = static_cast<long>(UsableCpus()) + 1;
  // Connections at once to one host while each carries one request at a time, and transfers in
  // flight: 0 is no limit, so every request of a run is started at once (one connection each
  // over HTTP/1.1). A limit queues the others in the client until one ends.
  long maxHostConnections = 0;
  // Once the service is seen to speak HTTP/2, its streams share this many connections.
  long maxMultiplexedConnections = 4;
  std::size_t maxActiveTransfers = 0;
  std::size_t maxBodyBytes = 8 * 1024 * 1024;
  // Answer bodies being received, all transfers together: an endless answer from every station
  // at once must not take memory without bound. When a body would pass it, the transfer that
  // holds the most fails, so a few huge answers cannot starve the ordinary small ones.
  std::size_t bodyBudgetBytes = 64 * 1024 * 1024;
  // Runs on the client's thread after it has closed its kept connections (idle between
  // fetches), when the memory of their TLS state has just been freed; may be empty.
  std::function<void()> keptConnectionsClosed;
  // Runs on the client's new thread once the one that carried a run of many transfers has
  // exited, its cache of freed blocks emptied into the heap; may be empty.
  std::function<void()> transfersThreadRenewed;
};

// The defaults for `baseUrl` (no User-Agent), with the proxy (HTTPS_PROXY/https_proxy,
// NO_PROXY/no_proxy, used for https URLs only) and trusted roots (SSL_CERT_FILE, SSL_CERT_DIR)
// read from the environment now: call it before other threads run.
ClientSettings SettingsFromEnvironment(const std::string& baseUrl);

}  // namespace skyvane::client
