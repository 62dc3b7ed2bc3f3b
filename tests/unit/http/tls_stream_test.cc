#include "http/detail/tls_stream.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/http/http_test_util.h"

namespace skyvane::http::detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Far beyond what a busy machine or a sanitizer build needs; nothing waits this long unless the
// stream is broken.
constexpr std::chrono::seconds kEventLimit{20};
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The client end: a blocking socket with OpenSSL on it, and a receive time-out.
class Peer {
 public:
  explicit Peer(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  }
  ~Peer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Connected() const { return connected_; }
  void Versions(int min, int max) {
    SSL_CTX_set_min_proto_version(ctx_, min);
    SSL_CTX_set_max_proto_version(ctx_, max);
  }
  bool Handshake() {
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }
  bool Write(const std::string& s) {
    std::size_t n = 0;
    return SSL_write_ex(ssl_, s.data(), s.size(), &n) == 1 && n == s.size();
  }
  bool Raw(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<long>(s.size());
  }
  // Reads until `want` bytes came or the stream ended.
  std::string Read(std::size_t want) {
    std::string out;
    char buf[16384];
    for (int i = 0; out.size() < want && i < 100000; ++i) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) break;
      out.append(buf, n);
    }
    return out;
  }
  // The result of SSL_get_error for the next read: SSL_ERROR_ZERO_RETURN after close_notify.
  int ReadEnd() {
    char c;
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, &c, 1, &n);
    return r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
  }
  void SendCloseNotify() { SSL_shutdown(ssl_); }
  // Reads what already arrived (session tickets), so that closing sends no reset.
  void Close() {
    char buf[4096];
    for (int i = 0; i < 64 && ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The server end: an io_context on its own thread, one accepted TCP stream, and the server's
// TLS context over the test key pair.
class TlsStreamTest : public testing::Test {
 protected:
  TlsStreamTest() : acceptor_(ioc_, {net::ip::address_v4::loopback(), 0}) {
    settings_ = testing_util::MakeTlsSettings();
    SSL_CTX_up_ref(settings_->ctx);
    ctx_.emplace(settings_->ctx);
    work_.emplace(ioc_.get_executor());
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsStreamTest() override {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  beast::tcp_stream Accept() { return beast::tcp_stream(acceptor_.accept()); }

  // Runs a coroutine on the server's thread; nothing when it does not end in time.
  template <class T>
  std::optional<T> OnServer(std::function<net::awaitable<T>()> f) {
    auto fut = net::co_spawn(ioc_, std::move(f), net::use_future);
    if (fut.wait_for(kEventLimit) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }

  // A connected, handshaken pair; the server stream lives in `server`.
  bool Connect(Peer& peer, std::optional<TlsStream>& server) {
    if (!peer.Connected()) return false;
    server.emplace(Accept(), *ctx_);
    auto client = std::async(std::launch::async, [&] { return peer.Handshake(); });
    auto ec = OnServer<error_code>([&]() -> net::awaitable<error_code> {
      auto [e, used] = co_await server->async_handshake(net::const_buffer(), kTuple);
      co_return e;
    });
    return client.get() && ec && !*ec;
  }

  // Bytes waiting unread in the server's socket.
  static int Unread(TlsStream& s) {
    int n = 0;
    ::ioctl(s.next_layer().socket().native_handle(), FIONREAD, &n);
    return n;
  }
  // Waits (bounded) until the server's socket holds at least n unread bytes.
  static bool WaitUnread(TlsStream& s, int n) {
    const auto end = std::chrono::steady_clock::now() + kEventLimit;
    while (Unread(s) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const TlsSettings> settings_;
  std::optional<net::ssl::context> ctx_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread thread_;
};

using Request = bhttp::request<bhttp::string_body>;
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// What the server saw of one request it read and answered.
struct Served {
  error_code ec;
  std::string target;
  std::size_t used = 0;      // pre-read bytes the handshake took
  std::size_t held = 0;      // the stream's buffer storage once the answer was sent
  std::size_t heldIdle = 0;  // ... and right after the handshake
};
Served Failed(error_code ec) {
  Served s;
  s.ec = ec;
  return s;
}

struct VersionCase {
  std::string testName;
  int version;
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.testName; }
class TlsStreamVersionTest : public TlsStreamTest,
                             public testing::WithParamInterface<VersionCase> {};

// The handshake takes the bytes read before it (as protocol detection leaves them), a request is
// read and answered, and the stream then holds no buffer.
TEST_P(TlsStreamVersionTest, HandshakesOverPreReadBytesAndAnswers) {
  Peer peer(Port());
  peer.Versions(GetParam().version, GetParam().version);
  ASSERT_TRUE(peer.Connected());
  std::optional<TlsStream> server;
  beast::tcp_stream accepted = Accept();
  auto client = std::async(std::launch::async, [&] {
    if (!peer.Handshake()) return std::string("handshake failed");
    if (!peer.Write("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n")) return std::string("write failed");
    return peer.Read(kAnswer.size());
  });
  auto served = OnServer<Served>([&]() -> net::awaitable<Served> {
    Served out;
    beast::flat_buffer buffer;
    auto [dec, isTls] = co_await beast::async_detect_ssl(accepted, buffer, kTuple);
    if (dec || !isTls) co_return Failed(dec ? dec : net::error::invalid_argument);
    const std::size_t pre = buffer.size();
    server.emplace(std::move(accepted), *ctx_);
    auto [hec, used] = co_await server->async_handshake(buffer.data(), kTuple);
    out.used = used == pre ? used : 0;
    out.heldIdle = server->BufferCapacity();
    if (hec) co_return Failed(hec);
    buffer.consume(used);
    Request req;
    auto [rec, rn] = co_await bhttp::async_read(*server, buffer, req, kTuple);
    if (rec) co_return Failed(rec);
    out.target = std::string(req.target());
    auto [wec, wn] = co_await net::async_write(*server, net::buffer(kAnswer), kTuple);
    out.ec = wec;
    out.held = server->BufferCapacity();
    co_return out;
  });
  ASSERT_TRUE(served);
  EXPECT_FALSE(served->ec) << served->ec.message();
  EXPECT_GT(served->used, 0U);
  EXPECT_EQ(served->target, "/metrics");
  EXPECT_EQ(served->heldIdle, 0U);
  EXPECT_EQ(served->held, 0U);
  EXPECT_EQ(client.get(), kAnswer);
  EXPECT_EQ(SSL_version(server->native_handle()), GetParam().version);
}
INSTANTIATE_TEST_SUITE_P(Table, TlsStreamVersionTest,
                         testing::Values(VersionCase{"Tls12", TLS1_2_VERSION},
                                         VersionCase{"Tls13", TLS1_3_VERSION}),
                         [](const auto& p) { return p.param.testName; });

// An answer of many small pieces and one large one arrives whole and in order.
TEST_F(TlsStreamTest, GatheredAnswerArrivesWhole) {
  Peer peer(Port());
  std::optional<TlsStream> server;
  ASSERT_TRUE(Connect(peer, server));
  std::vector<std::string> pieces;
  for (int i = 0; i < 3000; ++i) pieces.push_back("piece " + std::to_string(i) + "\n");
  pieces.emplace_back(300000, 'x');
  for (int i = 0; i < 50; ++i) pieces.push_back(std::to_string(i));
  std::string whole;
  std::vector<net::const_buffer> buffers;
  for (const auto& p : pieces) {
    whole += p;
    buffers.emplace_back(p.data(), p.size());
  }
  auto client = std::async(std::launch::async, [&] { return peer.Read(whole.size()); });
  auto wrote = OnServer<std::size_t>([&]() -> net::awaitable<std::size_t> {
    auto [ec, n] = co_await net::async_write(*server, buffers, kTuple);
    co_return ec ? 0 : n;
  });
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, whole.size());
  EXPECT_TRUE(client.get() == whole);
  EXPECT_EQ(server->BufferCapacity(), 0U);
}

// Two requests sent as two records before the server reads: the first read gives the first; the
// second is then held by the stream (so an idle wait on the socket would be wrong) and is read
// with nothing left on the socket.
TEST_F(TlsStreamTest, PipelinedRecordIsHeldForTheNextRead) {
  Peer peer(Port());
  std::optional<TlsStream> server;
  ASSERT_TRUE(Connect(peer, server));
  const std::string first = "GET /a HTTP/1.1\r\n\r\n";
  const std::string second = "GET /b HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(peer.Write(first));
  ASSERT_TRUE(peer.Write(second));
  // A TLS 1.3 record adds 22 bytes to its plaintext (header, type, tag).
  ASSERT_TRUE(WaitUnread(*server, static_cast<int>(first.size() + second.size() + 2 * 22)));
  struct Reads {
    std::string a;
    std::string b;
    bool pendingBetween = false;
    int unreadBeforeSecond = -1;
  };
  auto reads = OnServer<Reads>([&]() -> net::awaitable<Reads> {
    Reads r;
    char buf[256];
    auto [ec1, n1] = co_await server->async_read_some(net::buffer(buf), kTuple);
    if (ec1) co_return r;
    r.a.assign(buf, n1);
    SSL* ssl = server->native_handle();
    r.pendingBetween = SSL_has_pending(ssl) == 1 || BIO_pending(SSL_get_rbio(ssl)) > 0;
    r.unreadBeforeSecond = Unread(*server);
    auto [ec2, n2] = co_await server->async_read_some(net::buffer(buf), kTuple);
    if (!ec2) r.b.assign(buf, n2);
    co_return r;
  });
  ASSERT_TRUE(reads);
  EXPECT_EQ(reads->a, first);
  EXPECT_TRUE(reads->pendingBetween);
  EXPECT_EQ(reads->unreadBeforeSecond, 0);
  EXPECT_EQ(reads->b, second);
}

// A read into a buffer smaller than the record leaves the rest in OpenSSL, which says so.
TEST_F(TlsStreamTest, PartlyReadRecordIsPendingInOpenSsl) {
  Peer peer(Port());
  std::optional<TlsStream> server;
  ASSERT_TRUE(Connect(peer, server));
  ASSERT_TRUE(peer.Write("0123456789"));
  auto got = OnServer<std::string>([&]() -> net::awaitable<std::string> {
    char buf[4];
    auto [ec, n] = co_await server->async_read_some(net::buffer(buf), kTuple);
    if (ec || SSL_has_pending(server->native_handle()) != 1) co_return "";
    std::string out(buf, n);
    auto [ec2, n2] = co_await server->async_read_some(net::buffer(buf), kTuple);
    if (!ec2) out.append(buf, n2);
    co_return out;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "01234567");
}

// How the peer ends: the read reports what Asio's TLS stream reports, so the session can tell
// a peer that left from a broken request.
struct EndCase {
  std::string testName;
  std::function<void(Peer&)> end;
  error_code want;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.testName; }
class TlsStreamEndTest : public TlsStreamTest, public testing::WithParamInterface<EndCase> {};

TEST_P(TlsStreamEndTest, ReadReportsHowThePeerEnded) {
  Peer peer(Port());
  std::optional<TlsStream> server;
  ASSERT_TRUE(Connect(peer, server));
  GetParam().end(peer);
  auto ec = OnServer<error_code>([&]() -> net::awaitable<error_code> {
    char buf[256];
    auto [e, n] = co_await server->async_read_some(net::buffer(buf), kTuple);
    co_return e;
  });
  ASSERT_TRUE(ec);
  EXPECT_EQ(*ec, GetParam().want) << ec->message();
  EXPECT_EQ(server->BufferCapacity(), 0U);
}
INSTANTIATE_TEST_SUITE_P(Table, TlsStreamEndTest,
                         testing::Values(EndCase{"CloseNotify",
                                                 [](Peer& p) {
                                                   p.SendCloseNotify();
                                                   p.Close();
                                                 },
                                                 net::error::eof},
                                         EndCase{"CloseWithoutNotify", [](Peer& p) { p.Close(); },
                                                 net::ssl::error::stream_truncated},
                                         EndCase{"CloseMidRecord",
                                                 [](Peer& p) {
                                                   // An application-data record header promising
                                                   // 100 bytes, and 10 of them.
                                                   p.Raw(std::string("\x17\x03\x03\x00\x64", 5) +
                                                         std::string(10, 'z'));
                                                   p.Close();
                                                 },
                                                 net::ssl::error::stream_truncated}),
                         [](const auto& p) { return p.param.testName; });

// A shutdown sends close_notify and ends when the peer's comes back.
TEST_F(TlsStreamTest, ShutdownExchangesCloseNotify) {
  Peer peer(Port());
  std::optional<TlsStream> server;
  ASSERT_TRUE(Connect(peer, server));
  auto client = std::async(std::launch::async, [&] {
    const int end = peer.ReadEnd();
    peer.SendCloseNotify();
    return end;
  });
  auto ec = OnServer<error_code>([&]() -> net::awaitable<error_code> {
    server->next_layer().expires_after(kEventLimit);
    auto [e] = co_await server->async_shutdown(kTuple);
    co_return e;
  });
  ASSERT_TRUE(ec);
  EXPECT_FALSE(*ec) << ec->message();
  EXPECT_EQ(client.get(), SSL_ERROR_ZERO_RETURN);
  EXPECT_NE(SSL_get_shutdown(server->native_handle()) & SSL_RECEIVED_SHUTDOWN, 0);
  EXPECT_EQ(server->BufferCapacity(), 0U);
}

// The TCP stream's time limit bounds every wait on the peer: the handshake, a read, and a
// shutdown waiting for a close_notify that never comes.
struct LimitCase {
  std::string testName;
  bool handshake;  // else a read after a handshake, or a shutdown
  bool shutdown;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.testName; }
class TlsStreamLimitTest : public TlsStreamTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(TlsStreamLimitTest, TimeLimitEndsTheWait) {
  const auto& c = GetParam();
  Peer peer(Port());
  std::optional<TlsStream> server;
  if (c.handshake) {
    ASSERT_TRUE(peer.Connected());
    server.emplace(Accept(), *ctx_);
  } else {
    ASSERT_TRUE(Connect(peer, server));
  }
  const auto start = std::chrono::steady_clock::now();
  auto ec = OnServer<error_code>([&]() -> net::awaitable<error_code> {
    server->next_layer().expires_after(std::chrono::milliseconds(200));
    if (c.handshake) {
      auto [e, n] = co_await server->async_handshake(net::const_buffer(), kTuple);
      co_return e;
    }
    if (c.shutdown) {
      auto [e] = co_await server->async_shutdown(kTuple);
      co_return e;
    }
    char buf[64];
    auto [e, n] = co_await server->async_read_some(net::buffer(buf), kTuple);
    co_return e;
  });
  ASSERT_TRUE(ec);
  EXPECT_EQ(*ec, beast::error::timeout) << ec->message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}
INSTANTIATE_TEST_SUITE_P(Table, TlsStreamLimitTest,
                         testing::Values(LimitCase{"Handshake", true, false},
                                         LimitCase{"Read", false, false},
                                         LimitCase{"Shutdown", false, true}),
                         [](const auto& p) { return p.param.testName; });

// Handshake failures carry the error Asio's own TLS stream gives for the same peer, so the
// logged causes stay what they were.
struct FailCase {
  std::string testName;
  std::function<void(Peer&)> client;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.testName; }
class TlsStreamFailTest : public TlsStreamTest, public testing::WithParamInterface<FailCase> {};

TEST_P(TlsStreamFailTest, HandshakeFailsAsAsioStreamDoes) {
  // Asio's stream, then ours, against the same client behaviour.
  std::vector<error_code> got;
  for (int round = 0; round < 2; ++round) {
    Peer peer(Port());
    ASSERT_TRUE(peer.Connected());
    auto client = std::async(std::launch::async, [&] { GetParam().client(peer); });
    beast::tcp_stream accepted = Accept();
    accepted.expires_after(std::chrono::seconds(10));
    std::optional<beast::ssl_stream<beast::tcp_stream>> asio;
    std::optional<TlsStream> ours;
    auto ec = OnServer<error_code>([&]() -> net::awaitable<error_code> {
      if (round == 0) {
        asio.emplace(std::move(accepted), *ctx_);
        auto [e] = co_await asio->async_handshake(net::ssl::stream_base::server, kTuple);
        co_return e;
      }
      ours.emplace(std::move(accepted), *ctx_);
      auto [e, n] = co_await ours->async_handshake(net::const_buffer(), kTuple);
      co_return e;
    });
    client.wait();
    ASSERT_TRUE(ec);
    got.push_back(*ec);
  }
  EXPECT_TRUE(got[0]) << "Asio's stream took the handshake";
  EXPECT_EQ(got[1], got[0]) << got[1].message() << " / Asio: " << got[0].message();
  EXPECT_EQ(got[1].message(), got[0].message());
}
INSTANTIATE_TEST_SUITE_P(
    Table, TlsStreamFailTest,
    testing::Values(FailCase{"OldProtocol",
                             [](Peer& p) {
                               p.Versions(TLS1_VERSION, TLS1_1_VERSION);
                               p.Handshake();
                             }},
                    FailCase{
                        "GarbageRecord",
                        [](Peer& p) { p.Raw(std::string("\x16\x03\x01\x00\x05", 5) + "hello"); }},
                    FailCase{"ClosesMidHello",
                             [](Peer& p) {
                               p.Raw(std::string("\x16\x03\x01\x02\x00\x01", 6));
                               p.Close();
                             }}),
    [](const auto& p) { return p.param.testName; });

}  // namespace
}  // namespace skyvane::http::detail
