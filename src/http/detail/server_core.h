#pragma once

// Internal to the server: what its listener, sessions and TLS share. Includes Asio.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>

#include "common/result.h"
#include "http/address.h"
#include "http/detail/applied.h"
#include "http/detail/conn_set.h"
#include "http/detail/contexts.h"
#include "http/detail/serving.h"
#include "http/server.h"

namespace skyvane::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using net::awaitable;
inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Failure texts in the usual lower-case system style ("address already in use").
std::string ErrText(const beast::error_code& ec);

// An address and port as "host:port", an IPv4-mapped address as IPv4.
std::string EndpointText(const tcp::endpoint& ep);

// The server's own TLS context over the settings' one (which it shares); null without TLS.
std::shared_ptr<net::ssl::context> MakeTlsContext(const TlsSettings* settings);

struct Conn;

// What a pass over the draining connections found.
struct DrainScan {
  bool left = false;         // a connection of the drained generations is still open
  std::uint64_t events = 0;  // the connection set's event count when it was taken
  std::optional<Clock::time_point> nextIdle;  // when the next new connection counts as idle
};

// The server's state behind Server: its parts, each thread-safe on its own. Owned by Server.
struct Core {
  explicit Core(const Router& r) : router(r) {}

  const Router& router;
  Applied applied;
  Serving serving;
  ConnSet conns;
  Contexts contexts;
  std::atomic<bool> ending{false};  // the server is being destroyed

  // Starts the accept thread and the I/O threads, once.
  void EnsureThreads();

  // Listener (listener.cc): opens the applied endpoint, or takes the parked socket over.
  Result<void> Listen();
  awaitable<void> AcceptLoop(std::shared_ptr<Listener> l);

  // Sessions (session.cc). HandOver moves an accepted socket to its own strand, where
  // StartConn runs.
  void HandOver(tcp::socket socket, std::uint64_t gen, std::shared_ptr<net::ssl::context> tls);
  void StartConn(tcp::socket socket, std::uint64_t gen, std::shared_ptr<net::ssl::context> tls);
  // Closes what may be closed now of the connections of gen or older.
  DrainScan CloseIdle(std::uint64_t gen, bool forced, Clock::time_point now) const;
  // As a connection ends: after a burst, replaces the I/O threads, then runs the burst hook.
  void NoteConnEnded(Conn* c);
};

}  // namespace skyvane::http::detail
