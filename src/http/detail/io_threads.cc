// The I/O threads and their replacement. A replacement posts one Retire handler per thread: a
// thread waiting in one takes no other handler, so every old thread takes exactly one, and the
// last to arrive starts the new threads before any old one leaves. An old thread leaves the
// context's run by an exception of its own, which the run loop takes as the end of the thread.
#include "http/detail/io_threads.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "log/logger.h"

namespace skyvane::http::detail {
namespace {

// Thrown by a replaced thread's Retire handler; not a std::exception, so that nothing that
// handles failures takes it for one.
struct Retired {};

}  // namespace

void IoThreads::Start(unsigned n) {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  work_.emplace(ioc_.get_executor());
  for (unsigned i = 0; i < std::max(n, 1U); ++i) threads_.emplace_back([this] { Run(); });
}

void IoThreads::Run() {
  // A handler's exception is logged and the run goes on.
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const Retired&) {
      return;
    } catch (const std::exception& e) {
      log::Plain(fmt::format("http: {}", e.what()));
    }
  }
}

bool IoThreads::Renew(std::function<void()> done) {
  std::lock_guard lock(mu_);
  if (stopping_ || renewing_ || threads_.empty()) return false;
  renewing_ = true;
  arrived_ = 0;
  leaving_.clear();
  done_ = std::move(done);
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    boost::asio::post(ioc_, [this] { Retire(); });
  }
  return true;
}

void IoThreads::Retire() {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  if (++arrived_ < threads_.size()) {
    if (onCaught_) onCaught_();
    const std::uint64_t round = caught_;
    released_.wait(lock, [&] { return caught_ != round || stopping_; });
  } else {
    Replace();
    ++caught_;
    released_.notify_all();
  }
  const auto self = std::this_thread::get_id();
  if (std::find(leaving_.begin(), leaving_.end(), self) == leaving_.end()) return;
  throw Retired{};
}

void IoThreads::Replace() {
  std::vector<std::thread> fresh;
  try {
    for (std::size_t i = 0; i < threads_.size(); ++i) fresh.emplace_back([this] { Run(); });
  } catch (const std::system_error& e) {
    // Out of threads: as many old ones stay as could not be replaced.
    log::Plain(fmt::format("http: starting an I/O thread: {}", e.what()));
  }
  const auto replaced = static_cast<std::ptrdiff_t>(fresh.size());
  for (auto t = threads_.begin(); t != threads_.begin() + replaced; ++t) {
    leaving_.push_back(t->get_id());
    retired_.push_back(std::move(*t));
  }
  threads_.erase(threads_.begin(), threads_.begin() + replaced);
  std::move(fresh.begin(), fresh.end(), std::back_inserter(threads_));
  // Runs on a thread that stays: those leaving take no further handler.
  boost::asio::post(ioc_, [this] { Finish(); });
}

void IoThreads::Finish() {
  std::vector<std::thread> old;
  std::function<void()> done;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // Stop joins them
    old = std::exchange(retired_, {});
    done = std::exchange(done_, {});
  }
  for (auto& t : old) {
    assert(t.get_id() != std::this_thread::get_id());
    t.join();
  }
  {
    std::lock_guard lock(mu_);
    renewing_ = false;
  }
  if (done) done();
}

void IoThreads::Stop() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    work_.reset();
    all = std::exchange(threads_, {});
    std::move(retired_.begin(), retired_.end(), std::back_inserter(all));
    retired_.clear();
  }
  // Threads waiting in Retire go back to the context, which stops under them.
  released_.notify_all();
  ioc_.stop();
  for (auto& t : all) t.join();
}

}  // namespace skyvane::http::detail
