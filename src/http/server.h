#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "http/message.h"

namespace skyvane {
struct TlsSettings;  // tls/tls_settings.h
}  // namespace skyvane

namespace skyvane::http {

class AccessGate;  // http/access_gate.h

// Routes by method and path; "GET /metrics" also serves HEAD. Thread-safe after set-up.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  // pattern is "METHOD /path", for example "GET /metrics".
  void Handle(const std::string& pattern, Handler handler);
  void Serve(const Request& request, Response& response) const;
  // Access rules that every request passes before routing (none: every request is routed).
  // May be replaced while serving; a request sees the old rules or the new ones.
  void SetGate(std::shared_ptr<const AccessGate> gate);
  std::shared_ptr<const AccessGate> CurrentGate() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where and how to listen: address text as ":9130", "127.0.0.1:9130" or "[::1]:9130";
// TLS settings when HTTPS is served.
struct Endpoint {
  std::string address;
  std::shared_ptr<const TlsSettings> tls;
};

// Bounds on waiting for peers. The defaults are the service's; tests shorten them.
struct ServerLimits {
  // From the first byte of a request to the end of its header (and a small body): a peer that
  // trickles its request (slowloris) is cut off after this.
  std::chrono::milliseconds requestRead{30'000};
  // From the accepted connection to the end of the TLS handshake: a peer that trickles its
  // ClientHello, or sends nothing on the HTTPS port, is cut off after this.
  std::chrono::milliseconds tlsHandshake{10'000};
  // During a shutdown, a connection that has not begun a request counts as idle once it is
  // this old.
  std::chrono::milliseconds newConnIdle{5'000};
  // During a shutdown, connections still waiting on their peer this long after it began are
  // closed; answers being computed are still finished and sent.
  std::chrono::milliseconds shutdownGrace{5'000};
  // I/O threads, fixed by the first Listen: 0 is one per CPU the process may run on, at most 4.
  // A handler runs on one of them, so with one thread a handler still running holds up every
  // other connection until it returns.
  unsigned ioThreads = 0;
};

// The metrics server. Apply/Listen/Serve/Shutdown may come from different threads.
class Server {
 public:
  explicit Server(const Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Apply(Endpoint endpoint);
  // Applies to connections accepted afterwards and to the next shutdown.
  void SetLimits(const ServerLimits& limits);
  // Opens a listener on the applied endpoint; the failure text names listen, tcp and the address.
  Result<void> Listen();
  // Serves on the open listener. Success when a shutdown ended it (closed); an error when
  // accepting failed for good. Returns at once (closed) if a shutdown was requested meanwhile.
  Result<void> Serve();
  // Graceful shutdown: stop accepting, finish answers in progress, close idle connections.
  // With keepListeningSocket the listening socket stays open (new connections wait in the
  // kernel's backlog) and the next Listen on the same address takes it over, so a reload that
  // keeps the address refuses no connection; otherwise the socket is closed.
  Result<void> Shutdown(bool keepListeningSocket = false);
  // The port actually bound by the last Listen (tests listen on port 0).
  unsigned short BoundPort() const;
  // `done` runs on an I/O thread after a burst of connections has ended (they fell to half a
  // peak of hundreds) and the I/O threads were replaced: the moment to give their memory back.
  void OnBurstEnd(std::function<void()> done);
  // Tests: `caught` runs on an I/O thread each time one, caught by the replacement that follows
  // a burst, waits for the others (which a running handler holds up); it may only take note.
  void OnIoThreadCaught(std::function<void()> caught);
  // Serves an already-connected stream socket (plain HTTP, any family) as if a listener had
  // accepted it; the server owns the descriptor from now on. Lets tests and the fuzz target
  // drive whole sessions over a socket pair.
  void ServeConnected(int fd);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ":port", "addr:port" or "[v6addr]:port" from the configuration.
std::string ListenAddress(const std::string* promAddr, unsigned short port);

}  // namespace skyvane::http
