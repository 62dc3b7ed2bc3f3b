#include "http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/gate.h"
#include "unit/http/http_test_util.h"

namespace skyvane::http {
namespace {

using testing::HasSubstr;
using testing_util::Client;
using testing_util::RunningServer;
using testing_util::ServeOverSocketPair;
using testing_util::TestLimits;

const std::string kMetricsBody = "# HELP x A test.\nx 1\n";

// How long a test waits for something it expects to happen before it fails; far beyond what a
// busy machine or a sanitizer build needs, as nothing waits this long unless the server is broken.
constexpr std::chrono::seconds kEventLimit{20};

using skyvane::testing_support::Gate;

class ServerTest : public testing::Test {
 protected:
  ServerTest() {
    router_.Handle("GET /metrics", [this](const Request& req, Response& res) {
      ++scrapes_;
      res.headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}};
      res.body = kMetricsBody;
      lastMethod_ = req.method;
    });
    router_.Handle("GET /big", [this](const Request&, Response& res) {
      // More pieces than one system call takes (64): the write must go on where it stopped.
      const std::string_view all(*big_);
      const std::size_t step = all.size() / 100 + 1;
      for (std::size_t at = 0; at < all.size(); at += step)
        res.pieces.push_back({big_, all.substr(at, step)});
    });
    router_.Handle("GET /render", [this](const Request&, Response& res) {
      std::shared_ptr<const std::string> r;
      {
        std::lock_guard lock(renderMu_);
        r = render_;
      }
      // A shared render around a piece of the answer's own, as the metrics handler answers.
      const std::string_view all(*r);
      auto own = std::make_shared<const std::string>("# own\n");
      res.pieces = {
          {r, all.substr(0, all.size() / 2)}, {own, *own}, {r, all.substr(all.size() / 2)}};
      std::lock_guard lock(eventsMu_);
      ++renders_;
      events_.notify_all();
    });
    router_.Handle("GET /slow", [this](const Request&, Response& res) {
      gate_.Enter();
      res.body = "slow answer";
    });
    router_.Handle("GET /thread",
                   [](const Request&, Response& res) { res.body = std::to_string(::gettid()); });
  }

  Router router_;
  std::atomic<int> scrapes_{0};
  std::string lastMethod_;
  std::shared_ptr<const std::string> big_ = [] {
    auto s = std::make_shared<std::string>(4 << 20, 'x');
    for (std::size_t i = 0; i < s->size(); i += 4096) (*s)[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  Gate gate_{kEventLimit};
  // Answers rendered and renders freed, as events a test waits for. Declared before the renders,
  // whose last owner tells of their end here.
  std::mutex eventsMu_;
  std::condition_variable events_;
  int renders_ = 0;  // guarded by eventsMu_
  std::mutex renderMu_;
  std::shared_ptr<const std::string> render_;

  // A render that tells the fixture when its last owner lets it go.
  struct TrackedRender {
    TrackedRender(ServerTest& fixture, std::string bytes)
        : owner(fixture), text(std::move(bytes)) {}
    ~TrackedRender() {
      std::lock_guard lock(owner.eventsMu_);
      owner.events_.notify_all();
    }
    TrackedRender(const TrackedRender&) = delete;
    TrackedRender& operator=(const TrackedRender&) = delete;
    ServerTest& owner;
    std::string text;
  };
  // A render far larger than what the kernel buffers for a peer that does not read.
  std::shared_ptr<const std::string> MakeRender(char fill) {
    std::string s(24 << 20, fill);
    for (std::size_t i = 0; i < s.size(); i += 1000) s[i] = '\n';
    auto tracked = std::make_shared<TrackedRender>(*this, std::move(s));
    return {tracked, &tracked->text};  // expires when the TrackedRender is freed
  }
  // Replaces the render, as a refresh does; returns a weak reference to the old one.
  std::weak_ptr<const std::string> Refresh(char fill) {
    std::lock_guard lock(renderMu_);
    std::weak_ptr<const std::string> old = render_;
    render_ = MakeRender(fill);
    return old;
  }
  // Waits for the n-th answer of /render to have been rendered.
  bool WaitRendered(int n) {
    std::unique_lock lock(eventsMu_);
    return events_.wait_for(lock, kEventLimit, [&] { return renders_ >= n; });
  }
  // Waits up to `limit` for the render's last owner to let it go.
  bool WaitExpired(const std::weak_ptr<const std::string>& w,
                   std::chrono::milliseconds limit = kEventLimit) {
    std::unique_lock lock(eventsMu_);
    return events_.wait_for(lock, limit, [&] { return w.expired(); });
  }
};

struct RouteCase {
  std::string testName;
  std::string request;  // request line and extra header lines, without the final blank line
  int status;
  std::vector<std::pair<std::string, std::string>> headers;  // "" value: header must be absent
  std::string body;
  bool head = false;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.testName; }

const std::vector<std::pair<std::string, std::string>> kPlainError = {
    {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
std::vector<std::pair<std::string, std::string>> With(
    std::vector<std::pair<std::string, std::string>> more) {
  auto all = kPlainError;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

class RouteTest : public ServerTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, Answers) {
  const auto& c = GetParam();
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  Client client(rs.Port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(c.request + "\r\nHost: test\r\n\r\n"));
  auto answer = client.ReadAnswer(c.head);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, c.status) << answer->statusLine;
  for (const auto& [name, value] : c.headers) {
    if (value.empty()) {
      EXPECT_FALSE(answer->Has(name)) << name;
    } else {
      EXPECT_EQ(answer->Header(name), value) << name;
    }
  }
  if (!c.head) {
    EXPECT_EQ(answer->body, c.body);
  }
}

const std::string kLen = std::to_string(kMetricsBody.size());
const std::vector<RouteCase> kRouteCases = {
    {"Get", "GET /metrics HTTP/1.1", 200, {{"Content-Length", kLen}}, kMetricsBody},
    {"GetWithQuery", "GET /metrics?x=1 HTTP/1.1", 200, {}, kMetricsBody},
    {"GetEscapedName", "GET /metric%73 HTTP/1.1", 200, {}, kMetricsBody},
    {"GetAbsoluteForm", "GET http://elsewhere.test/metrics HTTP/1.1", 200, {}, kMetricsBody},
    {"Head",
     "HEAD /metrics HTTP/1.1",
     200,
     {{"Content-Length", kLen}, {"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}},
     "",
     true},
    {"Post", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405,
     With({{"Allow", "GET, HEAD"}}), "Method Not Allowed\n"},
    {"Put", "PUT /metrics HTTP/1.1", 405, With({{"Allow", "GET, HEAD"}}), "Method Not Allowed\n"},
    {"Delete", "DELETE /metrics?x HTTP/1.1", 405, With({{"Allow", "GET, HEAD"}}),
     "Method Not Allowed\n"},
    {"Root", "GET / HTTP/1.1", 404, kPlainError, "404 page not found\n"},
    {"TrailingSlash", "GET /metrics/ HTTP/1.1", 404, kPlainError, "404 page not found\n"},
    {"Capitals", "GET /Metrics HTTP/1.1", 404, kPlainError, "404 page not found\n"},
    {"EscapedSlash", "GET /metrics%2F HTTP/1.1", 404, kPlainError, "404 page not found\n"},
    {"PostUnknown", "POST /nothing HTTP/1.1\r\nContent-Length: 0", 404, kPlainError,
     "404 page not found\n"},
    {"DoubleSlash",
     "GET //metrics HTTP/1.1",
     301,
     {{"Location", "/metrics"}},
     "<a href=\"/metrics\">Moved Permanently</a>.\n\n"},
    {"DotDotWithQuery",
     "GET /a/../metrics?x=1&y HTTP/1.1",
     301,
     {{"Location", "/metrics?x=1&y"}},
     "<a href=\"/metrics?x=1&amp;y\">Moved Permanently</a>.\n\n"},
    {"DotSegment",
     "GET /./metrics HTTP/1.1",
     301,
     {{"Location", "/metrics"}},
     "<a href=\"/metrics\">Moved Permanently</a>.\n\n"},
    {"RedirectBeforeMethod",
     "POST //metrics HTTP/1.1\r\nContent-Length: 0",
     301,
     {{"Location", "/metrics"}},
     ""},
    // A redirect whose Location no header could carry is answered, not dropped.
    {"RedirectTooLong", "GET //metrics?" + std::string(66000, 'q') + " HTTP/1.1", 414, kPlainError,
     "414 URI Too Long\n"},
    {"RedirectTooLongHead",
     "HEAD //metrics?" + std::string(66000, 'q') + " HTTP/1.1",
     414,
     {{"Content-Length", "17"}},
     "",
     true},
    // "/metrics?" and the query fill the largest header value exactly.
    {"RedirectLongest",
     "GET //metrics?" + std::string(65533 - 9, 'q') + " HTTP/1.1",
     301,
     {{"Location", "/metrics?" + std::string(65533 - 9, 'q')}},
     "<a href=\"/metrics?" + std::string(65533 - 9, 'q') + "\">Moved Permanently</a>.\n\n"},
    {"OptionsStar", "OPTIONS * HTTP/1.1", 200, {{"Content-Length", "0"}, {"Connection", ""}}, ""},
    {"GetStar11", "GET * HTTP/1.1", 400, {{"Connection", "close"}, {"Content-Length", "0"}}, ""},
    {"GetStar10", "GET * HTTP/1.0", 400, {{"Connection", ""}}, ""},
    {"BadEscape", "GET /metric%7 HTTP/1.1", 400, {{"Connection", "close"}}, "400 Bad Request"},
    {"Http10", "GET /metrics HTTP/1.0", 200, {{"Connection", ""}}, kMetricsBody},
    {"Http10KeepAlive",
     "GET /metrics HTTP/1.0\r\nConnection: keep-alive",
     200,
     {{"Connection", "keep-alive"}},
     kMetricsBody},
    {"ClientAsksClose",
     "GET /metrics HTTP/1.1\r\nConnection: close",
     200,
     {{"Connection", "close"}},
     kMetricsBody},
    {"Http2RequestLine",
     "GET /metrics HTTP/2.0",
     400,
     {{"Connection", "close"}},
     "400 Bad Request"},
};
INSTANTIATE_TEST_SUITE_P(Table, RouteTest, testing::ValuesIn(kRouteCases),
                         [](const auto& p) { return p.param.testName; });

TEST_F(ServerTest, MalformedRequestGets400AndClose) {
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  Client client(rs.Port());
  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nBad Header\r\n\r\n"));
  auto answer = client.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_TRUE(client.PeerClosed());
}

TEST_F(ServerTest, HeaderOverOneMebibyteGets431AndClose) {
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  Client client(rs.Port());
  // Sent from a thread: the server stops reading at the limit, so the send may not finish.
  std::thread sender([&] {
    (void)client.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') +
                      "\r\n\r\n");
  });
  auto answer = client.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431);
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(client.PeerClosed());
  sender.join();
  // A header just under the limit is still served.
  Client ok(rs.Port());
  ASSERT_TRUE(
      ok.Send("GET /metrics HTTP/1.1\r\nX-Big: " + std::string((1 << 20) - 100, 'a') + "\r\n\r\n"));
  auto served = ok.ReadAnswer();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

TEST_F(ServerTest, KeepAliveAnswersPipelinedRequestsInOrder) {
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  Client client(rs.Port());
  ASSERT_TRUE(
      client.Send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"
                  "HEAD /metrics HTTP/1.1\r\nHost: t\r\n\r\n"
                  "POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
                  "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"
                  "GET /metrics?x HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::vector<std::pair<int, bool>> want = {
      {200, false}, {200, true}, {405, false}, {404, false}, {200, false}};
  for (const auto& [status, head] : want) {
    auto answer = client.ReadAnswer(head);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
    EXPECT_FALSE(answer->Has("Connection"));
    EXPECT_TRUE(answer->Has("Date"));
  }
  // The connection is still usable afterwards.
  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto again = client.ReadAnswer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, kMetricsBody);
  EXPECT_EQ(scrapes_.load(), 4);
}

// One I/O thread (a process pinned to one CPU) still serves connections side by side: a
// connection waiting on its peer holds up nobody, and a shutdown ends them all.
TEST_F(ServerTest, OneIoThreadServesConnectionsSideBySide) {
  Server server(router_);
  ServerLimits limits;
  limits.ioThreads = 1;
  server.SetLimits(limits);
  server.Apply({"127.0.0.1:0", nullptr});
  ASSERT_TRUE(server.Listen());
  std::promise<Result<void>> done;
  auto served = done.get_future();
  std::thread serving([&] { done.set_value(server.Serve()); });
  Client slow(server.BoundPort());
  ASSERT_TRUE(slow.Send("GET /metrics HTTP/1.1\r\nHost: t\r\n"));  // header not ended
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<Client>(server.BoundPort()));
    ASSERT_TRUE(others.back()->Send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  for (auto& c : others) {
    auto answer = c->ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, kMetricsBody);
  }
  ASSERT_TRUE(slow.Send("\r\n"));
  auto answer = slow.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(server.Shutdown());
  ASSERT_EQ(served.wait_for(kEventLimit), std::future_status::ready);
  serving.join();
  EXPECT_TRUE(served.get());
  EXPECT_TRUE(slow.PeerClosed());
}

TEST_F(ServerTest, HeadRunsTheHandlerWithHead) {
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  Client client(rs.Port());
  ASSERT_TRUE(client.Send("HEAD /metrics HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n"));
  auto head = client.ReadAnswer(true);
  ASSERT_TRUE(head);
  // Had the HEAD answer carried a body, this would read it as the next answer.
  auto get = client.ReadAnswer();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, kMetricsBody);
  EXPECT_EQ(lastMethod_, "GET");
}

TEST_F(ServerTest, PiecedBodyArrivesWholeOnPlainAndTls) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    RunningServer rs(router_);
    ASSERT_TRUE(rs.Start({"127.0.0.1:0", tls ? testing_util::MakeTlsSettings() : nullptr}));
    Client client(rs.Port());
    if (tls) {
      ASSERT_TRUE(client.StartTls(TLS1_2_VERSION, TLS1_3_VERSION));
    }
    ASSERT_TRUE(client.Send(
        "GET /big HTTP/1.1\r\n\r\nHEAD /big HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\n"));
    for (const bool head : {false, true, false}) {
      auto answer = client.ReadAnswer(head);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->Header("Content-Length"), std::to_string(big_->size()));
      if (!head) {
        EXPECT_TRUE(answer->body == *big_);
      }
    }
  }
}

TEST_F(ServerTest, AnswerHeldAcrossARefreshKeepsItsRender) {
  render_ = MakeRender('a');
  const auto first = MakeRender('a');  // the same bytes, to compare with
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  Client slow(rs.Port());
  ASSERT_TRUE(slow.Send("GET /render HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(WaitRendered(1));
  const auto old = Refresh('b');
  // Only the answer still being sent holds the old render now.
  EXPECT_FALSE(old.expired());
  Client fast(rs.Port());
  ASSERT_TRUE(fast.Send("GET /render HTTP/1.1\r\n\r\n"));
  auto fresh = fast.ReadAnswer();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body.substr(0, 2), "\nb");
  auto held = slow.ReadAnswer();
  ASSERT_TRUE(held);
  const std::string_view all(*first);
  const std::size_t half = all.size() / 2;
  EXPECT_TRUE(held->body.size() == all.size() + 6 &&
              held->body.compare(0, half, all.substr(0, half)) == 0 &&
              held->body.compare(half, 6, "# own\n") == 0 &&
              held->body.compare(half + 6, std::string::npos, all.substr(half)) == 0);
  EXPECT_TRUE(WaitExpired(old));
}

TEST_F(ServerTest, PeerThatLeavesOrStopsReadingReleasesTheRender) {
  render_ = MakeRender('a');
  RunningServer rs(router_);
  ServerLimits limits = TestLimits();
  limits.shutdownGrace = std::chrono::milliseconds(100);
  rs.server().SetLimits(limits);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  // A peer that disconnects mid-answer: the write fails and the answer is dropped.
  {
    Client gone(rs.Port());
    ASSERT_TRUE(gone.Send("GET /render HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(WaitRendered(1));
    EXPECT_FALSE(gone.ReadSome().empty());
  }
  EXPECT_TRUE(WaitExpired(Refresh('b')));
  // A peer that stops reading holds its answer until a shutdown's grace has passed.
  Client stuck(rs.Port());
  ASSERT_TRUE(stuck.Send("GET /render HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(WaitRendered(2));
  const auto held = Refresh('c');
  // Nothing is to happen here, so no event can end the watch: it lasts a fixed spell, long
  // enough for the server to fill the peer's buffers and block on the write.
  constexpr std::chrono::milliseconds kStuckPeerWatch{200};
  EXPECT_FALSE(WaitExpired(held, kStuckPeerWatch));
  auto shutdown = std::async(std::launch::async, [&] { return rs.server().Shutdown(); });
  ASSERT_EQ(shutdown.wait_for(kEventLimit), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
  EXPECT_TRUE(held.expired());
}

TEST_F(ServerTest, ListensDualStackOnUnspecifiedAddress) {
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({":0", nullptr}));
  Client v4(rs.Port());
  ASSERT_TRUE(v4.Connected());
  ASSERT_TRUE(v4.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(v4.ReadAnswer());
  Client v6(rs.Port(), true);
  if (!v6.Connected()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v6.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(v6.ReadAnswer());
}

TEST_F(ServerTest, V4AddressListensOnV4Only) {
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  Client v6(rs.Port(), true);
  EXPECT_FALSE(v6.Connected());
}

TEST_F(ServerTest, ListenFailureNamesListenTcpAddressAndCause) {
  RunningServer first(router_);
  ASSERT_TRUE(first.Start({"127.0.0.1:0", nullptr}));
  const auto port = std::to_string(first.Port());
  Server second(router_);
  second.Apply({"127.0.0.1:" + port, nullptr});
  auto got = second.Listen();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  second.Apply({":" + port, nullptr});
  got = second.Listen();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "listen tcp :" + port + ": bind: address already in use");
}

TEST_F(ServerTest, ListenRejectsAddressWithoutPort) {
  Server server(router_);
  server.Apply({"127.0.0.1", nullptr});
  auto got = server.Listen();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr("missing port"));
}

TEST_F(ServerTest, ShutdownFinishesAnAnswerInProgress) {
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  Client client(rs.Port());
  ASSERT_TRUE(client.Send("GET /slow HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(gate_.WaitEntered());
  auto shutdown = std::async(std::launch::async, [&] { return rs.server().Shutdown(); });
  auto served = rs.WaitServed();  // accepting ends at once
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served);
  // The answer is still being made, so the shutdown must still wait.
  EXPECT_NE(shutdown.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  Client late(rs.Port());
  EXPECT_FALSE(late.Connected());
  gate_.Open();
  auto answer = client.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "slow answer");
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(client.PeerClosed());
  ASSERT_EQ(shutdown.wait_for(kEventLimit), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
}

TEST_F(ServerTest, ShutdownClosesIdleKeepAliveConnections) {
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  Client client(rs.Port());
  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.ReadAnswer());
  EXPECT_TRUE(rs.server().Shutdown());
  EXPECT_TRUE(client.PeerClosed());
  auto served = rs.WaitServed();
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served);
}

TEST_F(ServerTest, ShutdownIsBoundedWithASlowlorisPeer) {
  RunningServer rs(router_);
  ServerLimits limits = TestLimits();
  limits.requestRead = std::chrono::minutes(10);
  limits.newConnIdle = std::chrono::minutes(10);
  limits.shutdownGrace = std::chrono::milliseconds(100);
  rs.server().SetLimits(limits);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  Client silent(rs.Port());
  Client trickle(rs.Port());
  ASSERT_TRUE(trickle.Send("GET /metrics HTTP/1.1\r\nHost: t\r\n"));
  auto shutdown = std::async(std::launch::async, [&] { return rs.server().Shutdown(); });
  ASSERT_EQ(shutdown.wait_for(kEventLimit), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
  EXPECT_TRUE(trickle.PeerClosed());
  EXPECT_TRUE(silent.PeerClosed());
}

TEST_F(ServerTest, RequestReadLimitCutsOffASlowlorisPeer) {
  RunningServer rs(router_);
  ServerLimits limits = TestLimits();
  limits.requestRead = std::chrono::milliseconds(100);
  rs.server().SetLimits(limits);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  Client trickle(rs.Port());
  ASSERT_TRUE(trickle.Send("GET /metrics HTTP/1.1\r\n"));
  EXPECT_TRUE(trickle.PeerClosed());
  // An idle connection that has not begun a request is left alone meanwhile: other peers are
  // served.
  Client other(rs.Port());
  ASSERT_TRUE(other.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(other.ReadAnswer());
}

TEST_F(ServerTest, ServesAgainAfterShutdownOnTheReappliedEndpoint) {
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  const auto firstPort = rs.Port();
  EXPECT_TRUE(rs.server().Shutdown());
  auto served = rs.WaitServed();
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served);
  ASSERT_TRUE(rs.Start({"[::1]:0", nullptr}) || rs.Start({"127.0.0.1:0", nullptr}));
  Client old(firstPort);
  if (rs.Port() != firstPort) {
    EXPECT_FALSE(old.Connected());
  }
  Client v6(rs.Port(), true);
  Client v4(rs.Port());
  Client& client = v6.Connected() ? v6 : v4;
  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  auto answer = client.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(ServerTest, ShutdownKeepingTheSocketQueuesConnectionsForTheNextServe) {
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  const auto port = rs.Port();
  EXPECT_TRUE(rs.server().Shutdown(/*keepListeningSocket=*/true));
  auto served = rs.WaitServed();
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served);
  // Between two serves a connection waits in the backlog instead of being refused.
  Client waiting(port);
  ASSERT_TRUE(waiting.Connected());
  ASSERT_TRUE(waiting.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  EXPECT_EQ(rs.Port(), port);
  auto answer = waiting.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // A final shutdown closes the socket.
  EXPECT_TRUE(rs.server().Shutdown());
  served = rs.WaitServed();
  ASSERT_TRUE(served);
  Client late(port);
  EXPECT_FALSE(late.Connected());
}

TEST_F(ServerTest, ShutdownBeforeServeEndsTheNextServeAtOnce) {
  RunningServer rs(router_);
  rs.server().Apply({"127.0.0.1:0", nullptr});
  ASSERT_TRUE(rs.server().Listen());
  EXPECT_TRUE(rs.server().Shutdown());
  rs.StartServing();
  auto served = rs.WaitServed();
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served);
  // The mark was used up: the next serve serves.
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
  Client client(rs.Port());
  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(client.ReadAnswer());
  EXPECT_FALSE(rs.Served());
}

// Runs in a child process: it uses up the process's descriptors, then connects, so the server
// cannot accept the connection; once the server has said so, descriptors are freed again and the
// queued connection must be served. The server's log goes through a pipe until the line shows.
void AcceptWhileOutOfDescriptors(const Router& router) {
  RunningServer rs(router);
  if (!rs.Start({"127.0.0.1:0", nullptr})) ::_exit(2);
  Client client(rs.Port(), false, Client::kDeferConnect);
  int logPipe[2];
  if (::pipe2(logPipe, O_CLOEXEC) != 0) ::_exit(3);
  const int realStderr = ::dup(STDERR_FILENO);
  if (realStderr < 0 || ::dup2(logPipe[1], STDERR_FILENO) < 0) ::_exit(3);
  std::vector<int> spare;
  const int probe = ::open("/dev/null", O_RDONLY);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t>(probe) + 4;
  ::close(probe);
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(4);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) spare.push_back(fd);
  if (!client.Connect() || !client.Send("GET /metrics HTTP/1.1\r\n\r\n")) ::_exit(5);
  // Bounded: the failing accept is logged as soon as the server's thread runs.
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  while (log.find("too many open files") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{logPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(logPipe[0], buf, sizeof buf);
    if (n > 0) log.append(buf, static_cast<std::size_t>(n));
  }
  for (int fd : spare) ::close(fd);
  ::dup2(realStderr, STDERR_FILENO);
  (void)!::write(STDERR_FILENO, log.data(), log.size());
  auto answer = client.ReadAnswer();
  ::_exit(answer && answer->status == 200 ? 0 : 6);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKYVANE_HTTP_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SKYVANE_HTTP_TEST_ASAN 1
#endif

TEST_F(ServerTest, AcceptRetriesWhenOutOfDescriptors) {
#ifdef SKYVANE_HTTP_TEST_ASAN
  // UBSan's vptr check probes memory through a pipe, which fails without free descriptors and
  // then reports every virtual call; the sanitizer builds pair it with ASan.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AcceptWhileOutOfDescriptors(router_), testing::ExitedWithCode(0),
              "http: Accept error: accept tcp 127\\.0\\.0\\.1:[0-9]+: accept4: too many open "
              "files; retrying in 5ms");
}

TEST_F(ServerTest, ShutdownWithoutListenerReturns) {
  Server server(router_);
  EXPECT_TRUE(server.Shutdown());
}

// As the server goes it closes its listening socket: one a Listen opened for a serve that never
// came, and one a shutdown kept open for the next serve.
struct DestroyCase {
  std::string testName;
  bool servedAndKept;
};
void PrintTo(const DestroyCase& c, std::ostream* os) { *os << c.testName; }
class DestroyTest : public ServerTest, public testing::WithParamInterface<DestroyCase> {};

TEST_P(DestroyTest, ClosesTheListeningSocket) {
  unsigned short port = 0;
  {
    RunningServer rs(router_);
    if (GetParam().servedAndKept) {
      ASSERT_TRUE(rs.Start({"127.0.0.1:0", nullptr}));
      EXPECT_TRUE(rs.server().Shutdown(/*keepListeningSocket=*/true));
      auto served = rs.WaitServed();
      ASSERT_TRUE(served);
      EXPECT_TRUE(*served);
    } else {
      rs.server().Apply({"127.0.0.1:0", nullptr});
      ASSERT_TRUE(rs.server().Listen());
    }
    port = rs.Port();
    Client waiting(port);
    EXPECT_TRUE(waiting.Connected());  // in the backlog until the server goes
  }
  Client late(port);
  EXPECT_FALSE(late.Connected());
}
const std::vector<DestroyCase> kDestroyCases = {
    {"ListenedNeverServed", false},
    {"KeptByAShutdown", true},
};
INSTANTIATE_TEST_SUITE_P(Table, DestroyTest, testing::ValuesIn(kDestroyCases),
                         [](const auto& p) { return p.param.testName; });

// TLS: the protocol range of the settings is honoured and HTTP/1.1 is served.
struct TlsCase {
  std::string testName;
  int min, max;
  bool served;
};
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.testName; }
class TlsTest : public ServerTest, public testing::WithParamInterface<TlsCase> {};

TEST_P(TlsTest, HandshakesWithinTheRange) {
  const auto& c = GetParam();
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", testing_util::MakeTlsSettings()}));
  Client client(rs.Port());
  testing::internal::CaptureStderr();
  const bool handshook = client.StartTls(c.min, c.max);
  if (handshook) {
    ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\n\r\n"));
    auto answer = client.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, kMetricsBody);
    ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n"));
    answer = client.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Header("Connection"), "close");
    EXPECT_TRUE(client.PeerClosed());
  }
  EXPECT_TRUE(rs.server().Shutdown());  // waits for the connection, so its log line is out
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(handshook, c.served);
  if (c.served) {
    EXPECT_EQ(client.TlsVersion(), c.max);
    EXPECT_EQ(err, "");
  } else {
    EXPECT_THAT(err, testing::MatchesRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} http: TLS "
                                           "handshake error from 127\\.0\\.0\\.1:[0-9]+: .+\n$"));
  }
}
const std::vector<TlsCase> kTlsCases = {
    {"Tls12", TLS1_2_VERSION, TLS1_2_VERSION, true},
    {"Tls13", TLS1_3_VERSION, TLS1_3_VERSION, true},
    {"Tls11Refused", TLS1_VERSION, TLS1_1_VERSION, false},
};
INSTANTIATE_TEST_SUITE_P(Table, TlsTest, testing::ValuesIn(kTlsCases),
                         [](const auto& p) { return p.param.testName; });

TEST_F(ServerTest, TlsOffersNoApplicationProtocol) {
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", testing_util::MakeTlsSettings()}));
  Client client(rs.Port());
  ASSERT_TRUE(client.StartTlsWithAlpn(std::string("\x02h2\x08http/1.1", 12)));
  EXPECT_EQ(client.AlpnSelected(), "");
  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  auto answer = client.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, TlsHandshakeLimitCutsOffATricklingPeer) {
  RunningServer rs(router_);
  ServerLimits limits = TestLimits();
  limits.tlsHandshake = std::chrono::milliseconds(300);
  rs.server().SetLimits(limits);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", testing_util::MakeTlsSettings()}));
  testing::internal::CaptureStderr();
  Client trickle(rs.Port());
  Client silent(rs.Port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(trickle.Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));  // a ClientHello begins
  EXPECT_TRUE(trickle.PeerClosed());
  EXPECT_TRUE(silent.PeerClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A peer that completes its handshake in time is served, and idles past the limit unharmed.
  // The limit has passed for it once a silent peer that connected after its handshake is cut
  // off: the server's own timer says so, however slowly the machine runs.
  Client ok(rs.Port());
  ASSERT_TRUE(ok.StartTls(TLS1_2_VERSION, TLS1_3_VERSION));
  Client later(rs.Port());
  EXPECT_TRUE(later.PeerClosed());
  ASSERT_TRUE(ok.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  auto answer = ok.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, kMetricsBody);
  EXPECT_TRUE(rs.server().Shutdown());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::MatchesRegex("([0-9/]{10} [0-9:]{8} http: TLS handshake error from "
                                         "127\\.0\\.0\\.1:[0-9]+: i/o timeout\n){3}"));
}

TEST_F(ServerTest, ServesAConnectedSocketPair) {
  Server server(router_);
  const std::string got = ServeOverSocketPair(
      server, "GET /metrics HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(got, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr(kMetricsBody + "HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(got, testing::EndsWith("404 page not found\n"));
}

// The ids of the process's threads.
std::set<int> Tasks() {
  std::set<int> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(std::stoi(e.path().filename().string()));
  return ids;
}

// The thread that answered a request for /thread on the connection; 0 without an answer.
int ServedBy(Client& c) {
  if (!c.Send("GET /thread HTTP/1.1\r\nHost: t\r\n\r\n")) return 0;
  auto answer = c.ReadAnswer();
  return answer && answer->status == 200 ? std::stoi(answer->body) : 0;
}

// More connections at once than the server needs to see before it gives memory back once they
// have closed.
constexpr int kBurst = 300;

TEST_F(ServerTest, IoThreadsAreNewOnesAfterABurstOfConnectionsEnds) {
  // Told once the old threads have been replaced and have exited.
  std::promise<void> replaced;
  std::once_flag once;
  Server server(router_);
  server.SetLimits(TestLimits());
  server.OnBurstEnd([&] { std::call_once(once, [&] { replaced.set_value(); }); });
  server.Apply({"127.0.0.1:0", nullptr});
  ASSERT_TRUE(server.Listen());
  const std::set<int> before = Tasks();  // the I/O threads start with the first Listen
  std::promise<Result<void>> done;
  auto served = done.get_future();
  std::thread serving([&] { done.set_value(server.Serve()); });

  Client kept(server.BoundPort());
  std::set<int> oldIo = {ServedBy(kept)};
  {
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(std::make_unique<Client>(server.BoundPort()));
      oldIo.insert(ServedBy(*burst.back()));
    }
  }
  ASSERT_FALSE(oldIo.contains(0));
  for (int tid : oldIo) ASSERT_TRUE(before.contains(tid));

  // Once they are replaced the old threads are gone, and the connection kept across the burst
  // goes on, answered by a new thread; so are new connections.
  ASSERT_EQ(replaced.get_future().wait_for(kEventLimit), std::future_status::ready);
  // Joined, they may still be listed for a moment, until the kernel has let them go.
  const auto gone = [&] {
    const std::set<int> now = Tasks();
    return std::none_of(oldIo.begin(), oldIo.end(), [&](int t) { return now.contains(t); });
  };
  const auto limit = std::chrono::steady_clock::now() + kEventLimit;
  while (!gone() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_TRUE(gone());
  const int tid = ServedBy(kept);
  EXPECT_NE(tid, 0);
  EXPECT_FALSE(before.contains(tid));
  Client fresh(server.BoundPort());
  const int freshTid = ServedBy(fresh);
  EXPECT_NE(freshTid, 0);
  EXPECT_FALSE(before.contains(freshTid));

  EXPECT_TRUE(server.Shutdown());
  ASSERT_EQ(served.wait_for(kEventLimit), std::future_status::ready);
  serving.join();
  EXPECT_TRUE(served.get());
}

TEST_F(ServerTest, DestroyedWhileItsIoThreadsAreReplaced) {
  // The thread the replacement caught, once it waits for the one held in the handler.
  std::mutex caughtMu;
  std::condition_variable caughtCv;
  int caught = 0;
  auto server = std::make_unique<Server>(router_);
  server->SetLimits(TestLimits());
  server->OnIoThreadCaught([&] {
    std::lock_guard lock(caughtMu);
    if (caught == 0) caught = static_cast<int>(::gettid());
    caughtCv.notify_all();
  });
  const auto connect = [&] {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    server->ServeConnected(fds[0]);
    timeval tv{20, 0};
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fds[1];
  };
  const auto ask = [](int fd, std::string_view target) {
    const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<long>(request.size());
  };
  // One I/O thread held in a handler, so that the replacement that follows the burst waits for
  // it with the other thread caught.
  const int slow = connect();
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(ask(slow, "/slow"));
  ASSERT_TRUE(gate_.WaitEntered());
  std::vector<int> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(connect());
    ASSERT_GE(burst.back(), 0);
    ASSERT_TRUE(ask(burst.back(), "/metrics"));
    char buf[512];
    ASSERT_GT(::recv(burst.back(), buf, sizeof buf, 0), 0);
  }
  for (int fd : burst) ::close(fd);
  int tid = 0;
  {
    std::unique_lock lock(caughtMu);
    ASSERT_TRUE(caughtCv.wait_for(lock, kEventLimit, [&] { return caught != 0; }))
        << "no replacement began after the burst";
    tid = caught;
  }
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  // The handler returns only once the destruction is under way: the stop has let the caught
  // thread go, and it has ended.
  const auto caughtTask = std::filesystem::path("/proc/self/task") / std::to_string(tid);
  const auto limit = std::chrono::steady_clock::now() + kEventLimit;
  while (std::filesystem::exists(caughtTask) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(std::filesystem::exists(caughtTask));
  gate_.Open();
  ASSERT_EQ(destroyed.wait_for(kEventLimit), std::future_status::ready);
  ::close(slow);
}

TEST_F(ServerTest, PlainHttpOnTlsPortGets400Text) {
  RunningServer rs(router_);
  ASSERT_TRUE(rs.Start({"127.0.0.1:0", testing_util::MakeTlsSettings()}));
  Client client(rs.Port());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string got = client.ReadAll();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got,
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_THAT(err,
              testing::MatchesRegex(
                  "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} http: TLS handshake error from "
                  "127\\.0\\.0\\.1:[0-9]+: client sent an HTTP request to an HTTPS server\n$"));
}

}  // namespace
}  // namespace skyvane::http
