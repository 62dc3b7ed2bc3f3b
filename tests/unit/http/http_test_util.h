#pragma once

// Test helpers: a blocking raw client (plain or TLS through OpenSSL), a small answer reader,
// throwaway TLS material made with the openssl command, and a server running on a thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "common/text.h"
#include "http/server.h"
#include "http/tls_settings.h"

namespace skyvane::http::testing_util {

// A connected client socket with a receive time-out, so a broken server fails a test instead of
// hanging it.
class Client {
 public:
  Client(unsigned short port, bool v6 = false) : Client(port, v6, kDeferConnect) { Connect(); }
  // A socket not yet connected: Connect() needs no new descriptor, so a test can connect after
  // it has used up the process's descriptors.
  struct DeferConnect {};
  static constexpr DeferConnect kDeferConnect{};
  Client(unsigned short port, bool v6, DeferConnect) : port_(port), v6_(v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool Connect() {
    int rc = -1;
    if (v6_) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port_);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
    return connected_;
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  // Starts TLS with the given protocol range; false when the handshake fails.
  bool StartTls(int minVersion, int maxVersion) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx_, 0);  // lets the old-protocol client even try
    SSL_CTX_set_min_proto_version(ctx_, minVersion);
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }
  int TlsVersion() const { return ssl_ != nullptr ? SSL_version(ssl_) : 0; }
  std::string AlpnSelected() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  void OfferAlpn(const std::string& wire) {
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  bool StartTlsWithAlpn(const std::string& wire) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    OfferAlpn(wire);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

  bool Send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const long n = ssl_ != nullptr
                         ? SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off))
                         : ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Up to max bytes; empty at end of stream, failure or time-out.
  std::string ReadSome(std::size_t max = 65536) {
    std::string buf(max, '\0');
    const long n = ssl_ != nullptr ? SSL_read(ssl_, buf.data(), static_cast<int>(max))
                                   : ::recv(fd_, buf.data(), max, 0);
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  // Everything until the peer closes.
  std::string ReadAll() {
    std::string out;
    for (;;) {
      auto chunk = ReadSome();
      if (chunk.empty()) return out;
      out += chunk;
    }
  }

  // True when the peer has closed (end of stream or reset) within the receive time-out.
  bool PeerClosed() {
    for (;;) {
      char c;
      const long n = ssl_ != nullptr ? SSL_read(ssl_, &c, 1) : ::recv(fd_, &c, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN;  // EAGAIN: the receive time-out
    }
  }

  // Reads one answer; HEAD answers carry no body whatever Content-Length says.
  struct Answer {
    int status = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string Header(const std::string& name) const {
      for (const auto& [k, v] : headers) {
        if (EqualsIgnoreCase(k, name)) return v;
      }
      return {};
    }
    bool Has(const std::string& name) const {
      for (const auto& [k, v] : headers) {
        if (EqualsIgnoreCase(k, name)) return true;
      }
      return false;
    }
  };
  std::optional<Answer> ReadAnswer(bool head = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      auto chunk = ReadSome();
      if (chunk.empty()) return std::nullopt;
      pending_ += chunk;
    }
    Answer a;
    std::string block = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    auto eol = block.find("\r\n");
    a.statusLine = block.substr(0, eol);
    if (a.statusLine.size() < 12) return std::nullopt;
    a.status = std::stoi(a.statusLine.substr(9, 3));
    std::size_t pos = eol + 2;
    while (pos < block.size()) {
      auto next = block.find("\r\n", pos);
      const std::string line = block.substr(pos, next - pos);
      const auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    if (head) return a;
    const std::string cl = a.Header("Content-Length");
    if (cl.empty()) {
      a.body = pending_ + ReadAll();
      pending_.clear();
      return a;
    }
    const auto want = std::stoul(cl);
    while (pending_.size() < want) {
      auto chunk = ReadSome();
      if (chunk.empty()) return std::nullopt;
      pending_ += chunk;
    }
    a.body = pending_.substr(0, want);
    pending_.erase(0, want);
    return a;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  unsigned short port_ = 0;
  bool v6_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

// A self-signed certificate and key made once per test run.
struct TlsFiles {
  std::filesystem::path dir, cert, key;
};
inline const TlsFiles& ThrowawayCert() {
  static const TlsFiles files = [] {
    TlsFiles f;
    char tmpl[] = "/tmp/skyvane-http-test-XXXXXX";
    f.dir = ::mkdtemp(tmpl);
    f.cert = f.dir / "cert.pem";
    f.key = f.dir / "key.pem";
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=localhost -keyout " +
        f.key.string() + " -out " + f.cert.string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
    return f;
  }();
  return files;
}

// The server's TLS settings for the throwaway key pair.
inline std::shared_ptr<const TlsSettings> MakeTlsSettings() {
  const auto& files = ThrowawayCert();
  const auto readPem = [](const std::filesystem::path& path, auto read) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!f) throw std::runtime_error("opening " + path.string() + " failed");
    return read(f.get(), nullptr, nullptr, nullptr);
  };
  std::unique_ptr<X509, void (*)(X509*)> cert(readPem(files.cert, &PEM_read_X509), &X509_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(readPem(files.key, &PEM_read_PrivateKey),
                                                     &EVP_PKEY_free);
  if (!cert || !key) throw std::runtime_error("loading the test key pair failed");
  auto settings = BuildTlsSettings({cert.get()}, key.get(), nullptr);
  if (!settings) throw std::runtime_error(settings.error().message);
  return *settings;
}

// A server serving on its own thread, the way the service's serving thread drives it.
// The tests hold handlers open on a gate while they connect, shut down and serve other
// connections, which takes a second I/O thread whatever CPUs the test may run on.
// Hands one end of a socket pair to `server`, writes `request` into the other and reads
// everything the server writes until it closes (20 s at most); empty when the send failed.
inline std::string ServeOverSocketPair(Server& server, const std::string& request) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  server.ServeConnected(fds[0]);
  std::string got;
  if (::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<long>(request.size())) {
    timeval tv{20, 0};
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (long n; (n = ::recv(fds[1], buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[1]);
  return got;
}

inline ServerLimits TestLimits() {
  ServerLimits limits;
  limits.ioThreads = 2;
  return limits;
}

class RunningServer {
 public:
  explicit RunningServer(const Router& router) : server_(router) {
    server_.SetLimits(TestLimits());
  }
  ~RunningServer() {
    if (thread_.joinable()) {
      (void)server_.Shutdown();
      thread_.join();
    }
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  Server& server() { return server_; }

  Result<void> Start(Endpoint endpoint) {
    server_.Apply(std::move(endpoint));
    auto listened = server_.Listen();
    if (!listened) return listened;
    StartServing();
    return Ok();
  }
  void StartServing() {
    std::promise<Result<void>> done;
    served_ = done.get_future();
    thread_ = std::thread([this, p = std::move(done)]() mutable { p.set_value(server_.Serve()); });
  }
  // The result of Serve once it has returned (waits at most 20 s).
  std::optional<Result<void>> WaitServed() {
    if (served_.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return std::nullopt;
    thread_.join();
    return served_.get();
  }
  bool Served() const {
    return served_.valid() &&
           served_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  unsigned short Port() const { return server_.BoundPort(); }

 private:
  Server server_;
  std::thread thread_;
  std::future<Result<void>> served_;
};

}  // namespace skyvane::http::testing_util
