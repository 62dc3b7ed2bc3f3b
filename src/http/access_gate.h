#pragma once

// Access rules in front of the router, from an exporter web configuration: basic
// authentication against bcrypt hashes and the headers every answer carries.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/message.h"

namespace skyvane::http {

// Runs slow credential checks on a few threads of its own, so that the threads serving
// connections never wait on bcrypt, and refuses work beyond a bounded queue. The threads start
// with the first job. Thread-safe; owned by the service, it must outlive every AccessGate using it.
class CheckPool {
 public:
  explicit CheckPool(unsigned threads = 2, std::size_t queueLimit = 64);
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // False (the job is dropped, not run) when the queue is full or the pool has stopped.
  bool Submit(std::function<void()> job);
  // Drops the waiting jobs and joins the threads once the running ones are done. Their owner
  // calls it while what the jobs answer to (the server's I/O context) still exists.
  void Stop();

 private:
  void work();

  const unsigned threadCount_;
  const std::size_t queueLimit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

enum class Verdict { Allow, Deny, Busy };

// A user name and password taken from an Authorization header, waiting for their check. The
// password is wiped when the value goes.
struct Credentials {
  Credentials() = default;
  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(Credentials&&) noexcept = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();

  std::string user;
  std::string password;
  std::optional<std::size_t> userIndex;  // none: an unknown user
};

// The endpoint's access rules. Immutable apart from its cache of successful checks (locked
// inside); thread-safe. Shared by the router and the checks in flight.
class AccessGate : public std::enable_shared_from_this<AccessGate> {
 public:
  // `users` holds (name, bcrypt hash) pairs, checked well-formed by the loader; none means
  // everyone is answered. `headers` are set on every answer.
  AccessGate(std::vector<std::pair<std::string, std::string>> users,
             std::vector<std::pair<std::string, std::string>> headers, CheckPool& pool);

  // Decides at once when it can: no users, no or a malformed Authorization header, or
  // credentials whose check succeeded before. Otherwise none, with `creds` filled for Check.
  std::optional<Verdict> Quick(const Request& request, Credentials& creds) const;
  // The bcrypt check on the pool: `done` is called once, on a pool thread, or at once with
  // Verdict::Busy when the pool's queue is full. An unknown user costs what a wrong password
  // costs.
  void Check(Credentials creds, const std::function<void(Verdict)>& done) const;
  // The answer to a refused request (401 with WWW-Authenticate: Basic, or 503 when busy).
  static void Refuse(Verdict verdict, Response& response);
  // Sets the configured headers on an answer, replacing any of the same name.
  void Decorate(Response& response) const;

  bool HasUsers() const { return !users_.empty(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest digestOf(const Credentials& creds) const;
  bool remembered(const Digest& d) const;
  void remember(const Digest& d) const;

  const std::vector<std::pair<std::string, std::string>> users_;
  const std::vector<std::pair<std::string, std::string>> headers_;
  CheckPool& pool_;
  mutable std::mutex cacheMutex_;
  mutable std::vector<Digest> cache_;  // successful checks, oldest replaced first
  mutable std::size_t cacheNext_ = 0;
};

}  // namespace skyvane::http
