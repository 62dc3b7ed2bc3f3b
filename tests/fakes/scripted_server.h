/*
 * Accepts connections on one thread and serves each on a worker thread of its own, which reads a
 * request head, records it, calls the handler and sends back the returned bytes unchanged. The
 * handler can therefore run on several threads at once. mutex_ guards the descriptors, workers,
 * recorded requests and close count that the threads share with the test. Request bodies are not
 * read separately: whatever follows the blank line is taken as the next head.
 */
#pragma once
// A loopback HTTP/1.1 server for the fetch tests: each request is answered with the raw bytes a
// handler returns. Keeps connections open unless the answer says "Connection: close".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"

namespace skyvane::testing_support {

struct SeenRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  bool Has(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (EqualsIgnoreCase(k, name)) return true;
    }
    return false;
  }
  // The first match wins when a name repeats. An absent header and an empty one both give an empty
  // string; Has tells them apart.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (EqualsIgnoreCase(k, name)) return v;
    }
    return {};
  }
};

class ScriptedServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;

  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroing leaves port 0, so the kernel picks a free port, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and the members declared after acceptor_, which
    // Accept uses, are constructed.
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~ScriptedServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    // Once the acceptor has ended, nothing adds to fds_ or workers_, so the loops below can walk
    // them without the lock.
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      // Wakes workers blocked in recv. The lock is released before the joins because a worker may
      // need it to finish.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    // Closed only after the joins, so no worker is left using a descriptor number that the system
    // could hand out again.
    for (int fd : fds_) ::close(fd);
  }

  int Port() const { return port_; }
  std::string BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v2/pws/observations/current";
  }
  std::vector<SeenRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int Connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(fds_.size());
  }
  // Connections the client has closed.
  int ClosedByPeer() const {
    std::lock_guard lock(mutex_);
    return closedByPeer_;
  }
  // Waits up to `limit` for the client to have closed `want` connections.
  bool WaitClosedByPeer(int want, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting too, so closes that happened before the call count.
    return closed_.wait_for(lock, limit, [&] { return closedByPeer_ >= want; });
  }

 private:
  void Accept() {
    while (true) {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string buf;
    char chunk[4096];
    while (true) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) {
          std::lock_guard lock(mutex_);
          ++closedByPeer_;
          closed_.notify_all();
        }
        if (n <= 0) return;  // closed by the client, or by the destructor
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      const std::string head = buf.substr(0, end);
      // Bytes past the blank line stay in buf for the next round, so requests sent back to back
      // are not lost.
      buf.erase(0, end + 4);
      SeenRequest req;
      std::size_t lineEnd = head.find("\r\n");
      const std::string first = head.substr(0, lineEnd);
      // For "GET /x?id=1 HTTP/1.1" the spaces are at 3 and 11, so the target is the 7 characters
      // from 4.
      const std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        const std::string line = head.substr(pos, e - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::size_t v = colon + 1;
          while (v < line.size() && line[v] == ' ') ++v;
          req.headers.emplace_back(line.substr(0, colon), line.substr(v));
        }
        pos = e + 2;
      }
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a client that has its answer finds its request in
        // Requests(). The handler is called without the lock and may be slow or query the server.
        requests_.push_back(req);
      }
      const std::string answer = handler_(req);
      std::size_t sent = 0;
      while (sent < answer.size()) {
        // send may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      // The match is case-sensitive. Shutting down the sending side marks the end of the answer;
      // input is then dropped until the client closes or the destructor shuts the socket down.
      if (answer.find("Connection: close\r\n") != std::string::npos) {
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
        return;
      }
    }
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> requests_;
  mutable std::condition_variable closed_;
  int closedByPeer_ = 0;  // guarded by mutex_
};

// A complete answer with Content-Length (plus the given header lines, each ending in \r\n).
inline std::string Answer(int code, const std::string& reason, const std::string& headers,
                          const std::string& body) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace skyvane::testing_support
