#pragma once

// Internal to the server: what its listener, sessions and TLS share. Includes Asio.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>

#include "common/result.h"
#include "http/address.h"
#include "http/detail/conn_set.h"
#include "http/detail/contexts.h"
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

inline std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return JoinHostPort(addr.to_string(), ep.port());
}

// The server's own TLS context over the settings' one (which it shares); null without TLS.
std::shared_ptr<net::ssl::context> MakeTlsContext(const TlsSettings* settings);

// One listening socket and its accept loop. Touched on the acceptor's strand, apart from what
// Core's mutex guards.
struct Listener {
  explicit Listener(net::io_context& ioc)
      : acceptor(net::make_strand(ioc)), retry(acceptor.get_executor()) {}
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::shared_ptr<net::ssl::context> tls;
  std::string addrText;   // the bound address, for accept failures
  std::string requested;  // the endpoint address it was opened for
  std::uint64_t gen = 0;
  bool closing = false;  // set on the acceptor's strand by a shutdown
};

enum class ConnState { New, Idle, Reading, Handling, Writing };

struct Conn;

// What a pass over the draining connections found.
struct DrainScan {
  bool left = false;         // a connection of the drained generations is still open
  std::uint64_t events = 0;  // the connection set's event count when it was taken
  std::optional<Clock::time_point> nextIdle;  // when the next new connection counts as idle
};

// The server's state behind Server. Owned by Server; the fields say what guards them.
struct Core {
  explicit Core(const Router& r) : router(r) {}

  const Router& router;
  // Guards everything down to `listener`.
  std::mutex mu;
  std::condition_variable cv;
  Endpoint endpoint;
  ServerLimits limits;
  bool shutdownRequested = false;
  bool serving = false;
  std::uint64_t generation = 0;      // one per Serve; connections carry theirs
  std::uint64_t acceptEndedGen = 0;  // the last generation whose accept loop has ended
  Result<void> acceptResult;
  std::shared_ptr<Listener> listener;
  // A listener whose serving a shutdown ended. Its socket stays open (connections wait in the
  // kernel's backlog) so that a reload which keeps the address opens no gap in which
  // connections are refused; the next Listen takes it over or closes it.
  std::shared_ptr<Listener> parked;
  bool keepSocket = false;  // set by the shutdown in progress

  // Connections of this generation or older are draining: their next answer closes them.
  std::atomic<std::uint64_t> drainingGen{0};
  std::atomic<unsigned short> boundPort{0};

  ConnSet conns;
  std::atomic<bool> ending{false};  // the server is being destroyed

  Contexts contexts;

  // Starts the accept thread and the I/O threads; mu held.
  void EnsureThreads();

  // Listener (listener.cc): opens the applied endpoint, or takes the parked socket over.
  Result<void> Listen();
  awaitable<void> AcceptLoop(std::shared_ptr<Listener> l);
  void EndAccept(const std::shared_ptr<Listener>& l, Result<void> result);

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
