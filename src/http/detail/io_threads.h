#pragma once

// Internal to the server: the threads that run an I/O context. Includes Asio.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace skyvane::http::detail {

// The threads that run one I/O context until it is stopped, and their replacement by new threads
// while the context goes on running. Owned by the server's core; thread-safe, except that Stop
// must not be called from one of its own threads.
//
// Replacing them is how a burst of connections gives its memory back: glibc keeps a cache of
// freed small blocks per thread (tcache), whose blocks pin their pages until the thread exits,
// and malloc_trim cannot release them.
class IoThreads {
 public:
  explicit IoThreads(boost::asio::io_context& ioc) : ioc_(ioc) {}
  ~IoThreads() { Stop(); }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // Starts n threads (at least one). Does nothing once started or stopped.
  void Start(unsigned n);
  // Replaces every thread by a new one. A thread is caught between two handlers, so a handler
  // that is running holds the replacement (and every other thread, waiting for it) up until it
  // returns; a handler must not wait for another handler of the context. `done` runs on a new
  // thread once the old ones have exited, when the next replacement may already begin. False,
  // and nothing happens, when the threads are not running or a replacement is under way.
  bool Renew(std::function<void()> done);
  // Stops the context and joins every thread, old and new; a replacement under way is
  // abandoned and its `done` never runs. Nothing starts afterwards.
  void Stop();
  // Tests: `caught` runs on an old thread each time one waits in a replacement for the others,
  // with the threads' lock held; it may only take note.
  void OnCaught(std::function<void()> caught) {
    std::lock_guard lock(mu_);
    onCaught_ = std::move(caught);
  }
  // Whether Stop has begun.
  bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

 private:
  void Run();
  // A handler posted once per thread by Renew.
  void Retire();
  // Starts the new threads and chooses the old ones that leave; mu_ held.
  void Replace();
  // Joins the threads that left, then runs the replacement's `done`.
  void Finish();

  boost::asio::io_context& ioc_;
  std::mutex mu_;  // guards everything below
  std::condition_variable released_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;  // running the context
  std::vector<std::thread> retired_;  // replaced; joined by Finish or Stop
  bool started_ = false;
  bool stopping_ = false;
  // The replacement under way.
  bool renewing_ = false;
  std::size_t arrived_ = 0;  // old threads waiting in Retire
  // Counts the replacements whose old threads were all caught: a thread waiting in Retire goes
  // on when it moves, even if it wakes only after the next replacement has begun.
  std::uint64_t caught_ = 0;
  std::vector<std::thread::id> leaving_;
  std::function<void()> done_;
  std::function<void()> onCaught_;
};

}  // namespace skyvane::http::detail
