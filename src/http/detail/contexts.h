#pragma once

// Internal to the server: its I/O contexts and the threads that run them. Includes Asio.
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "http/detail/io_threads.h"

namespace skyvane::http::detail {

// The connections' context, run by a few I/O threads, and the accept loops' context, run by a
// thread of its own: an accepted socket's reactor record (kept and reused by Asio for the life of
// the process) is made where the accept completes, so the records gather in that thread's heap
// and the pages the connections used on the I/O threads can go back to the system once they
// close. Owned by the server's core; thread-safe, except Destroy.
class Contexts {
 public:
  Contexts();
  ~Contexts() { Destroy(); }
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;

  boost::asio::io_context& Io() { return *io_; }
  boost::asio::io_context& Accept() { return *accept_; }

  // Starts the accept thread and `ioThreads` I/O threads; once.
  void Start(unsigned ioThreads);
  // Replaces the I/O threads (IoThreads::Renew).
  bool Renew(std::function<void()> done) { return ioThreads_->Renew(std::move(done)); }
  // Tests: see IoThreads::OnCaught.
  void OnIoThreadCaught(std::function<void()> caught) { ioThreads_->OnCaught(std::move(caught)); }
  // Stops both contexts and joins their threads.
  void Stop();
  // Stops, then destroys what the contexts hold: pending accepts first (they hold sockets of
  // the I/O context), then the connections. Whatever a connection touches as it ends must
  // still be there; the server calls this first thing as it goes. Idempotent.
  void Destroy();

 private:
  std::mutex mu_;  // guards started_
  bool started_ = false;
  std::optional<boost::asio::io_context> io_;
  std::optional<IoThreads> ioThreads_;
  std::optional<boost::asio::io_context> accept_;
  std::optional<IoThreads> acceptThread_;
};

}  // namespace skyvane::http::detail
