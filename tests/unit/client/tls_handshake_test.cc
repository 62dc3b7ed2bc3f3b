#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/http_client.h"
#include "fakes/manual_clock.h"
#include "unit/client/client_runs.h"

namespace skyvane::client {
namespace {

using namespace std::chrono_literals;
using skyvane::testing_support::ManualClock;
using testing_support::RunAll;

// Accepts connections and reads what the client sends, but never answers: a TLS handshake to it
// starts (the client's first message arrives) and never ends.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conn_ = c;
      char buf[4096];
      while (::recv(c, buf, sizeof buf, 0) > 0) received_ = true;
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // Waits up to `limit` for the client's first handshake message.
  bool WaitHello(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!received_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::atomic<int> conn_{-1};
  int port_ = 0;
  std::atomic<bool> received_{false};
  std::thread thread_;
};

ClientSettings Settings() {
  ClientSettings s;
  s.userAgent = "test";
  return s;
}

TEST(TlsHandshakeTest, CutAtItsLimitOnTheClientsClock) {
  SilentServer server;
  ManualClock clock;
  HttpClient client(Settings(), clock);
  std::vector<ClientOutcome> out;
  std::thread run([&] { out = RunAll(client, {server.Url()}); });
  ASSERT_TRUE(server.WaitHello(10s)) << "the client never started its handshake";
  clock.Advance(9s);
  client.Wake();
  clock.Advance(1s + 1ms);
  client.Wake();
  run.join();
  ASSERT_TRUE(out[0].failure);
  EXPECT_EQ(out[0].failure->message, "Get \"" + server.Url() + "\": TLS handshake timeout");
}

// Handshakes that pass their limit together all end in the same look at them, each once.
TEST(TlsHandshakeTest, SeveralCutInOneCheck) {
  std::array<SilentServer, 4> servers;
  std::vector<std::string> urls;
  for (const auto& s : servers) urls.push_back(s.Url());
  ManualClock clock;
  HttpClient client(Settings(), clock);
  std::atomic<bool> cancelled{false};
  std::vector<ClientOutcome> out;
  std::jthread run([&] { out = RunAll(client, urls, &cancelled); });
  // Ends the run early should a wait below fail, rather than leave it to its own time limits.
  struct CancelOnExit {
    std::atomic<bool>& cancelled;
    HttpClient& client;
    ~CancelOnExit() {
      cancelled = true;
      client.Wake();
    }
  } cancelOnExit{cancelled, client};
  // While the service's protocol is unknown the first request goes alone; the others start
  // together once it has ended.
  ASSERT_TRUE(servers[0].WaitHello(10s)) << "the client never started its first handshake";
  clock.Advance(10s + 1ms);
  client.Wake();
  for (std::size_t i = 1; i < servers.size(); ++i) {
    ASSERT_TRUE(servers[i].WaitHello(10s)) << "the client never started handshake " << i;
  }
  clock.Advance(10s + 1ms);
  client.Wake();
  run.join();
  ASSERT_EQ(out.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    ASSERT_TRUE(out[i].failure) << urls[i];
    EXPECT_EQ(out[i].failure->message, "Get \"" + urls[i] + "\": TLS handshake timeout");
  }
}

// A transfer cancelled in its handshake is freed at once while its connection's TLS state may
// live on; nothing the TLS callbacks reach is freed under them (the sanitizer builds check).
TEST(TlsHandshakeTest, CancelledDuringTheHandshake) {
  SilentServer server;
  ManualClock clock;
  HttpClient client(Settings(), clock);
  std::atomic<bool> cancelled{false};
  std::vector<ClientOutcome> out;
  std::thread run([&] { out = RunAll(client, {server.Url()}, &cancelled); });
  ASSERT_TRUE(server.WaitHello(10s)) << "the client never started its handshake";
  cancelled = true;
  client.Wake();
  run.join();
  ASSERT_TRUE(out[0].failure);
  EXPECT_EQ(out[0].failure->message, "Get \"" + server.Url() + "\": fetch cancelled");
  clock.Advance(11s);
  client.Wake();
}

}  // namespace
}  // namespace skyvane::client
