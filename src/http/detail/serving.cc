/*
 * Tracks the listening sockets and the serves on them under one mutex. Serve numbers each serve,
 * starts its accept loop and sleeps until EndAccept reports that number; Shutdown posts the
 * cancellation to the acceptor's strand and sleeps on the same condition. EndAccept then either
 * parks the socket for a later TakeParked or closes it.
 */
#include "http/detail/serving.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace skyvane::http::detail {

std::shared_ptr<Listener> Serving::TakeParked() {
  std::lock_guard lock(mu_);
  return std::move(parked_);
}

void Serving::TakeOver(std::shared_ptr<Listener> l) {
  std::lock_guard lock(mu_);
  listener_ = std::move(l);
}

void Serving::Open(std::shared_ptr<Listener> l, unsigned short port) {
  std::lock_guard lock(mu_);
  if (listener_) {
    boost::system::error_code ignored;
    listener_->acceptor.close(ignored);
  }
  listener_ = std::move(l);
  boundPort_.store(port);
}

void Serving::Park(const std::shared_ptr<Listener>& l) {
  // Parking the listener that is already parked must leave its socket open, hence the comparison.
  if (parked_ && parked_ != l) {
    boost::system::error_code ec;
    parked_->acceptor.close(ec);
  }
  parked_ = l;
}

Result<void> Serving::Serve(const StartAccept& start) {
  std::unique_lock lock(mu_);
  auto l = listener_;
  if (!l) return Error{"http: Server closed"};
  if (shutdownRequested_) {
    // A shutdown came while nothing was served: this serve ends closed at once.
    shutdownRequested_ = false;
    listener_.reset();
    if (keepSocket_) {
      Park(l);
    } else {
      boost::system::error_code ec;
      l->acceptor.close(ec);
    }
    return Ok();
  }
  const std::uint64_t gen = ++generation_;
  l->gen = gen;
  serving_ = true;
  // Runs with mu_ held, so start must return before EndAccept can proceed, as that locks mu_ too;
  // the wait below releases it.
  start(l);
  cv_.wait(lock, [&] { return acceptEndedGen_ >= gen; });
  serving_ = false;
  // Open or TakeOver may have installed another listener during the wait; that one stays.
  if (listener_ == l) listener_.reset();
  if (l->closing) shutdownRequested_ = false;  // this serve used the mark up
  cv_.notify_all();
  return std::move(acceptResult_);
}

void Serving::EndAccept(const std::shared_ptr<Listener>& l, Result<void> result) {
  l->retry.cancel();
  std::lock_guard lock(mu_);
  if (result && l->closing && keepSocket_) {
    Park(l);
  } else {
    boost::system::error_code ec;
    l->acceptor.close(ec);
  }
  acceptResult_ = std::move(result);
  acceptEndedGen_ = std::max(acceptEndedGen_, l->gen);
  cv_.notify_all();
}

std::uint64_t Serving::Shutdown(bool keepSocket) {
  std::unique_lock lock(mu_);
  shutdownRequested_ = true;
  keepSocket_ = keepSocket;
  if (!keepSocket && parked_) {
    boost::system::error_code ec;
    parked_->acceptor.close(ec);
    parked_.reset();
  }
  // Outside a serve this is the last serve's number: after serve 3, generation 3 drains, while
  // ConnGeneration already answers 4 for new connections.
  const std::uint64_t drainGen = generation_;
  if (drainingGen_.load() < drainGen) drainingGen_.store(drainGen);
  if (serving_ && listener_ && listener_->gen == drainGen) {
    auto l = listener_;
    // Posted because the accept loop runs on this strand: closing is set before the cancelled
    // accept or retry wait completes there, so EndAccept can tell a shutdown from a failure.
    boost::asio::post(l->acceptor.get_executor(), [l] {
      l->closing = true;
      boost::system::error_code ec;
      l->acceptor.cancel(ec);
      l->retry.cancel();
    });
    cv_.wait(lock, [&] { return acceptEndedGen_ >= drainGen; });
  }
  return drainGen;
}

std::uint64_t Serving::ConnGeneration() const {
  std::lock_guard lock(mu_);
  return serving_ ? generation_ : generation_ + 1;
}

void Serving::CloseSockets() {
  std::lock_guard lock(mu_);
  boost::system::error_code ec;
  if (listener_) listener_->acceptor.close(ec);
  if (parked_) parked_->acceptor.close(ec);
}

void Serving::Release() {
  std::lock_guard lock(mu_);
  listener_.reset();
  parked_.reset();
}

}  // namespace skyvane::http::detail
