#pragma once

// Internal to the server: its listening sockets and the serve in progress. Includes Asio.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/result.h"

namespace skyvane::http::detail {

// One listening socket and its accept loop. Touched on the acceptor's strand, apart from what
// Serving does under its lock.
struct Listener {
  explicit Listener(boost::asio::io_context& ioc)
      : acceptor(boost::asio::make_strand(ioc)), retry(acceptor.get_executor()) {}
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer retry;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string addrText;   // the bound address, for accept failures
  std::string requested;  // the endpoint address it was opened for
  std::uint64_t gen = 0;
  bool closing = false;  // set on the acceptor's strand by a shutdown
};

// The open listener, the one a shutdown kept open, and the serves on them: each serve is a
// generation, which the connections it accepts carry; a shutdown ends the serve and drains its
// generation and the older ones. Owned by the server's core; thread-safe.
class Serving {
 public:
  using StartAccept = std::function<void(const std::shared_ptr<Listener>&)>;

  // The listener a shutdown kept open, now the caller's to take over or close; null if none.
  std::shared_ptr<Listener> TakeParked();
  // Makes `l`, which took the kept socket over, the open listener.
  void TakeOver(std::shared_ptr<Listener> l);
  // Makes `l`, freshly bound to `port`, the open listener; the one it replaces is closed.
  void Open(std::shared_ptr<Listener> l, unsigned short port);
  unsigned short BoundPort() const { return boundPort_.load(); }

  // Serves on the open listener: `start` begins its accept loop, which ends by EndAccept; then
  // returns how it ended. Closed at once when a shutdown came first; an error without listener.
  Result<void> Serve(const StartAccept& start);
  // Called by the accept loop as it ends; a clean end of a shutdown that keeps the socket parks
  // the listener instead of closing it.
  void EndAccept(const std::shared_ptr<Listener>& l, Result<void> result);
  // Ends the serve in progress (waiting for its accept loop) or the next one to begin, marks
  // its generation and the older ones as draining and returns that generation.
  std::uint64_t Shutdown(bool keepSocket);

  // The generation a connection served now belongs to: outside a serve, the next one.
  std::uint64_t ConnGeneration() const;
  // Connections of this generation or older are draining: their next answer closes them.
  std::uint64_t DrainingGen() const { return drainingGen_.load(); }

  // As the server goes: closes both sockets, then (once the contexts have stopped) lets go of
  // the listeners.
  void CloseSockets();
  void Release();

 private:
  // Parks `l`, closing a listener parked before; mu_ held.
  void Park(const std::shared_ptr<Listener>& l);

  mutable std::mutex mu_;  // guards everything below but the atomics
  std::condition_variable cv_;
  bool shutdownRequested_ = false;
  bool keepSocket_ = false;  // set by the shutdown in progress
  bool serving_ = false;
  std::uint64_t generation_ = 0;      // one per serve
  std::uint64_t acceptEndedGen_ = 0;  // the last generation whose accept loop has ended
  Result<void> acceptResult_;
  std::shared_ptr<Listener> listener_;
  // A listener whose serving a shutdown ended. Its socket stays open (connections wait in the
  // kernel's backlog) so that a reload which keeps the address opens no gap in which
  // connections are refused; the next Listen takes it over or closes it.
  std::shared_ptr<Listener> parked_;
  std::atomic<std::uint64_t> drainingGen_{0};
  std::atomic<unsigned short> boundPort_{0};
};

}  // namespace skyvane::http::detail
