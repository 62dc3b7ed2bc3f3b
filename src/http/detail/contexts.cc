#include "http/detail/contexts.h"

#include <boost/asio/steady_timer.hpp>

namespace skyvane::http::detail {

Contexts::Contexts() {
  io_.emplace();
  ioThreads_.emplace(*io_);
  accept_.emplace(1);
  acceptThread_.emplace(*accept_);
}

void Contexts::Start(unsigned ioThreads) {
  std::lock_guard lock(mu_);
  if (started_ || !io_) return;
  started_ = true;
  {
    // The I/O context's reactor (descriptors of its own) comes with its first socket or timer;
    // made now, it is never first needed by a connection accepted while descriptors run out.
    const boost::asio::steady_timer first(*io_);
  }
  acceptThread_->Start(1);
  ioThreads_->Start(ioThreads);
}

void Contexts::Stop() {
  if (acceptThread_) acceptThread_->Stop();
  // Also abandons a replacement of the I/O threads under way.
  if (ioThreads_) ioThreads_->Stop();
}

void Contexts::Destroy() {
  Stop();
  acceptThread_.reset();
  accept_.reset();
  ioThreads_.reset();
  io_.reset();
}

}  // namespace skyvane::http::detail
