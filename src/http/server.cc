// The metrics server on Boost.Beast/Asio: a small pool of I/O threads, a strand per
// connection, one coroutine per connection. All of Beast stays in this file.
#include "http/server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "common/duration.h"
#include "common/text.h"
#include "http/address.h"
#include "http/request_parser.h"
#include "http/tls_settings.h"
#include "log/logger.h"

namespace skyvane::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using net::awaitable;
using net::use_awaitable;
constexpr auto kTuple = net::as_tuple(use_awaitable);

constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// A request body is never used; up to this much is read and dropped to keep the connection.
constexpr std::uint64_t kMaxDiscardBody = 256 << 10;
constexpr auto kFirstAcceptDelay = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptDelay = std::chrono::seconds(1);
constexpr auto kFirstPoll = std::chrono::milliseconds(1);
constexpr auto kMaxPoll = std::chrono::milliseconds(500);
// After an answer that ends the connection: how long to wait for the peer to read it and close.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Once the number of connections has fallen to half its peak (of at least this many), the heap's
// free memory goes back to the system, at most once per delay: a burst of thousands of
// connections (TLS ones cost tens of KiB each) must not leave the process at its peak size.
constexpr std::size_t kTrimPeak = 256;
constexpr auto kTrimDelay = std::chrono::seconds(1);

// An answer body that is either owned or a handler's pieces (shared texts sent by reference),
// handed to the stream as one buffer sequence so that header and pieces go out in one gathered
// write.
struct PiecedBody {
  // A buffer sequence over an array that the body value owns.
  struct Buffers {
    using value_type = net::const_buffer;
    using const_iterator = const net::const_buffer*;
    const net::const_buffer* first = nullptr;
    const net::const_buffer* last = nullptr;
    const_iterator begin() const { return first; }
    const_iterator end() const { return last; }
  };
  struct value_type {
    std::string owned;
    std::vector<BodyPiece> pieces;  // used instead of `owned` when not empty
    std::vector<net::const_buffer> buffers;
    bool omit = false;  // HEAD: headers only
    std::size_t size = 0;

    // Takes the handler's body and lays out the buffers once, before the write begins.
    void Take(Response& response) {
      pieces = std::move(response.pieces);
      buffers.clear();
      size = 0;
      if (pieces.empty()) {
        owned = std::move(response.body);
        if (!owned.empty()) buffers.emplace_back(owned.data(), owned.size());
        size = owned.size();
        return;
      }
      buffers.reserve(pieces.size());
      for (const BodyPiece& p : pieces) {
        if (p.bytes.empty()) continue;
        buffers.emplace_back(p.bytes.data(), p.bytes.size());
        size += p.bytes.size();
      }
    }
  };
  static std::uint64_t size(const value_type& v) { return v.omit ? 0 : v.size; }
  class writer {
   public:
    using const_buffers_type = Buffers;
    template <bool isRequest, class Fields>
    writer(const bhttp::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (body_.omit || body_.buffers.empty()) return boost::none;
      const auto* first = body_.buffers.data();
      return {{Buffers{first, first + body_.buffers.size()}, false}};
    }

   private:
    const value_type& body_;
  };
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Failure texts in the usual lower-case system style ("address already in use").
std::string ErrText(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) return "EOF";
  if (ec == beast::error::timeout) return "i/o timeout";
  std::string m = ec.message();
  if (!m.empty() && ec.category() == boost::system::system_category()) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return JoinHostPort(addr.to_string(), ep.port());
}

// The Date header: IMF-fixdate, remade at most once a second per thread.
const std::string& DateText() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

// The start of a TLS record that is really a plain HTTP request line.
bool LooksLikeHttp(std::string_view first5) {
  for (const std::string_view m : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (first5 == m) return true;
  }
  return false;
}

// Answers written when a request cannot be read; the connection ends after them.
constexpr std::string_view kAnswer400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "15\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kAnswer431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nContent-Length: 35\r\nConnection: close\r\n\r\n431 Request Header "
    "Fields Too Large";

// A read that ended because the peer went away or was too slow: nothing to answer.
bool PeerGone(const beast::error_code& ec) {
  return ec == net::error::eof || ec == beast::error::timeout ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset ||
         ec == net::ssl::error::stream_truncated || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message;
}

bool TemporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

bool IgnorableAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int v = ec.value();
  return v == ECONNABORTED || v == EPROTO || v == EINTR || v == EAGAIN || v == EPERM;
}

// Lets the process hold as many connections as the hard limit allows (the soft limit is often
// 1024). Done once per process.
void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

}  // namespace

struct Listener {
  explicit Listener(net::io_context& ioc)
      : acceptor(net::make_strand(ioc)), retry(acceptor.get_executor()) {}
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::shared_ptr<net::ssl::context> tls;
  std::string addrText;   // the bound address, for accept failures
  std::string requested;  // the endpoint address it was opened for
  std::uint64_t gen = 0;
  bool closing = false;  // set on the acceptor's strand by a shutdown
};

enum class ConnState { New, Idle, Reading, Handling, Writing };

struct Conn;

struct Core {
  explicit Core(const Router& r) : router(r) {}

  const Router& router;
  // Guards everything down to `listener`.
  std::mutex mu;
  std::condition_variable cv;
  Endpoint endpoint;
  ServerLimits limits;
  bool shutdownRequested = false;
  bool serving = false;
  std::uint64_t generation = 0;      // one per Serve; connections carry theirs
  std::uint64_t acceptEndedGen = 0;  // the last generation whose accept loop has ended
  Result<void> acceptResult;
  std::shared_ptr<Listener> listener;
  // A listener whose serving a shutdown ended. Its socket stays open (connections wait in the
  // kernel's backlog) so that a reload which keeps the address opens no gap in which
  // connections are refused; the next Listen takes it over or closes it.
  std::shared_ptr<Listener> parked;
  bool keepSocket = false;  // set by the shutdown in progress

  // Connections of this generation or older are draining: their next answer closes them.
  std::atomic<std::uint64_t> drainingGen{0};
  std::atomic<unsigned short> boundPort{0};

  std::mutex connMu;
  std::unordered_set<Conn*> conns;
  std::size_t connPeak = 0;  // since the last trim
  bool trimPending = false;
  std::atomic<bool> ending{false};  // the server is being destroyed

  // Declared after the connection set: destroying the context destroys the connections, which
  // unregister themselves.
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  void EnsureThreads();
  awaitable<void> AcceptLoop(std::shared_ptr<Listener> l);
  void EndAccept(const std::shared_ptr<Listener>& l, Result<void> result);
  void StartConn(tcp::socket socket, std::uint64_t gen, std::shared_ptr<net::ssl::context> tls);
  // Closes what may be closed now; false when no connection of gen or older is left.
  bool CloseIdle(std::uint64_t gen, bool forced);
  // Called with connMu held as a connection ends.
  void NoteConnEnded();
};

// One accepted connection. Owned by its coroutine; every member is touched on its strand only,
// except `state` (read by the shutdown's poll).
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Core& s, tcp::socket socket, std::uint64_t g, std::shared_ptr<net::ssl::context> ctx,
       ServerLimits lim)
      : srv(s), gen(g), tlsCtx(std::move(ctx)), limits(lim), accepted(Clock::now()) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    peer = ec ? "unknown" : EndpointText(remote);
    plain.emplace(std::move(socket));
    lowest = &*plain;
    std::lock_guard lock(srv.connMu);
    srv.conns.insert(this);
    srv.connPeak = std::max(srv.connPeak, srv.conns.size());
  }
  ~Conn() {
    std::lock_guard lock(srv.connMu);
    srv.conns.erase(this);
    srv.NoteConnEnded();
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Core& srv;
  const std::uint64_t gen;
  std::shared_ptr<net::ssl::context> tlsCtx;
  const ServerLimits limits;
  const Clock::time_point accepted;
  std::atomic<ConnState> state{ConnState::New};
  std::string peer;
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
  beast::tcp_stream* lowest = nullptr;
  beast::flat_buffer buffer;
  bool closing = false;       // closed by a shutdown
  bool boundedWrite = false;  // a shutdown's grace has passed: the answer gets a time limit

  bool Draining() const { return gen <= srv.drainingGen.load(); }

  void Close() {
    closing = true;
    beast::error_code ec;
    lowest->socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest->close();
  }

  void CloseIfIdle(bool forced, Clock::time_point now) {
    if (closing) return;
    const auto st = state.load();
    const bool idle =
        st == ConnState::Idle || (st == ConnState::New && now - accepted >= limits.newConnIdle);
    if (idle || (forced && st != ConnState::Handling)) {
      Close();
    } else if (forced) {
      boundedWrite = true;
    }
  }

  awaitable<void> Run();
  template <class Stream>
  awaitable<void> Session(Stream& stream);
  template <class Stream>
  awaitable<void> WriteRawAndClose(Stream& stream, std::string_view text);
  template <class Stream>
  awaitable<void> CloseAfterAnswer(Stream& stream);
};

awaitable<void> Conn::Run() {
  if (!tlsCtx) {
    co_await Session(*plain);
    co_return;
  }
  // The whole handshake, from the first byte on, has one time limit.
  plain->expires_after(limits.tlsHandshake);
  auto [ec, isTls] = co_await beast::async_detect_ssl(*plain, buffer, kTuple);
  if (closing) co_return;
  if (ec) {
    log::Plain(fmt::format("http: TLS handshake error from {}: {}", peer, ErrText(ec)));
    co_return;
  }
  if (!isTls) {
    // Five bytes tell a plain request line from a TLS record header.
    while (buffer.size() < 5) {
      auto [rec, n] = co_await plain->async_read_some(buffer.prepare(5 - buffer.size()), kTuple);
      buffer.commit(n);
      if (rec) break;
    }
    if (closing) co_return;
    const auto* data = static_cast<const char*>(buffer.data().data());
    const std::string_view head(data, std::min<std::size_t>(buffer.size(), 5));
    if (LooksLikeHttp(head)) {
      log::Plain(
          fmt::format("http: TLS handshake error from {}: client sent an HTTP request to an "
                      "HTTPS server",
                      peer));
      co_await WriteRawAndClose(
          *plain,
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
    } else {
      log::Plain(
          fmt::format("http: TLS handshake error from {}: tls: first record does not look "
                      "like a TLS handshake",
                      peer));
    }
    co_return;
  }
  tls.emplace(std::move(*plain), *tlsCtx);
  plain.reset();
  lowest = &tls->next_layer();
  auto [hec, used] =
      co_await tls->async_handshake(net::ssl::stream_base::server, buffer.data(), kTuple);
  if (closing) co_return;
  if (hec) {
    log::Plain(fmt::format("http: TLS handshake error from {}: {}", peer, ErrText(hec)));
    co_return;
  }
  buffer.consume(used);
  lowest->expires_never();
  co_await Session(*tls);
}

template <class Stream>
awaitable<void> Conn::WriteRawAndClose(Stream& stream, std::string_view text) {
  lowest->expires_after(limits.shutdownGrace);
  co_await net::async_write(stream, net::buffer(text.data(), text.size()), kTuple);
  co_await CloseAfterAnswer(stream);
}

template <class Stream>
awaitable<void> Conn::CloseAfterAnswer(Stream& stream) {
  if (closing) co_return;
  beast::error_code ec;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // Send close_notify; the peer's answer to it is waited for briefly only.
    lowest->expires_after(kLinger);
    co_await stream.async_shutdown(kTuple);
  } else {
    // Half-close, then let the peer read the answer and close first, so that unread request
    // bytes do not make the kernel reset the connection under the answer.
    lowest->socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest->expires_after(kLinger);
    char sink[512];
    for (int i = 0; i < 64; ++i) {
      auto [rec, n] = co_await stream.async_read_some(net::buffer(sink), kTuple);
      if (rec) break;
    }
  }
  lowest->close();
}

template <class Stream>
awaitable<void> Conn::Session(Stream& stream) {
  constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;
  bool first = true;
  for (;;) {
    if (buffer.size() == 0) {
      // Wait for the next request without holding a buffer: idle connections stay cheap.
      state = first ? ConnState::New : ConnState::Idle;
      buffer.shrink_to_fit();
      bool ready = false;
      if constexpr (kIsTls) {
        // Bytes OpenSSL already holds (a pipelined request) are read at once. Otherwise the
        // socket is waited on rather than OpenSSL: a pending SSL_read would hold its 16 KiB
        // record buffer for as long as the connection stays idle.
        SSL* ssl = stream.native_handle();
        ready = SSL_has_pending(ssl) == 1 || BIO_pending(SSL_get_rbio(ssl)) > 0;
      }
      if (!ready) {
        auto [ec] = co_await lowest->socket().async_wait(tcp::socket::wait_read, kTuple);
        if (ec) co_return;
      }
      if (closing) co_return;
    }
    first = false;
    state = ConnState::Reading;
    detail::RequestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxDiscardBody);
    lowest->expires_after(limits.requestRead);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (closing) co_return;
    if (hec == bhttp::error::header_limit) {
      co_await WriteRawAndClose(stream, kAnswer431);
      co_return;
    }
    if (hec) {
      // A peer that went away or timed out gets nothing; a malformed request gets a 400.
      if (!PeerGone(hec)) co_await WriteRawAndClose(stream, kAnswer400);
      co_return;
    }
    bool closeAfter = false;
    if (!parser.is_done()) {
      if (parser.expectContinue) {
        // The body is never asked for; the connection ends after the answer instead.
        closeAfter = true;
      } else {
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
        if (closing) co_return;
        if (bec == bhttp::error::body_limit) {
          closeAfter = true;
        } else if (bec) {
          // A body whose framing breaks (a bad chunk) leaves the stream unreadable: 400, close.
          if (!PeerGone(bec) && !closing) co_await WriteRawAndClose(stream, kAnswer400);
          co_return;
        }
      }
    }
    lowest->expires_never();

    state = ConnState::Handling;
    const Request& request = parser.request;
    const bool isHead = request.method == "HEAD";
    const bool wantsKeepAlive = parser.keep_alive();
    Response response;
    try {
      srv.router.Serve(request, response);
    } catch (const std::exception& e) {
      log::Plain(fmt::format("http: panic serving {}: {}", peer, e.what()));
      co_return;
    }
    if (closing) co_return;

    bhttp::response<PiecedBody> res;
    res.version(11);
    res.result(static_cast<unsigned>(response.status));
    std::string_view handlerLength;
    for (const auto& [name, value] : response.headers) {
      if (EqualsIgnoreCase(name, "Content-Length")) {
        handlerLength = value;
        continue;
      }
      if (EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Transfer-Encoding")) {
        continue;
      }
      res.insert(name, value);
    }
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, DateText());
    res.body().Take(response);
    const std::size_t length = res.body().size;
    if (isHead) {
      res.body().omit = true;
      if (!handlerLength.empty()) {
        res.set(bhttp::field::content_length, handlerLength);
      } else if (length > 0) {
        res.set(bhttp::field::content_length, std::to_string(length));
      }
    } else {
      res.set(bhttp::field::content_length, std::to_string(length));
    }
    const bool keepAlive =
        wantsKeepAlive && !response.closeConnection && !closeAfter && !Draining();
    if (!keepAlive) {
      if (request.version >= 11) res.set(bhttp::field::connection, "close");
    } else if (request.version == 10) {
      res.set(bhttp::field::connection, "keep-alive");
    }

    state = ConnState::Writing;
    if (boundedWrite) lowest->expires_after(limits.shutdownGrace);
    auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
    if (wec || closing) co_return;
    lowest->expires_never();
    // A shutdown that began while the answer was written still ends the connection here.
    if (!keepAlive || Draining()) {
      co_await CloseAfterAnswer(stream);
      co_return;
    }
  }
}

void Core::EnsureThreads() {
  if (!threads.empty()) return;
  work.emplace(ioc.get_executor());
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
  for (unsigned i = 0; i < n; ++i) {
    threads.emplace_back([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          log::Plain(fmt::format("http: {}", e.what()));
        }
      }
    });
  }
}

void Core::EndAccept(const std::shared_ptr<Listener>& l, Result<void> result) {
  beast::error_code ec;
  l->retry.cancel();
  std::lock_guard lock(mu);
  if (result && l->closing && keepSocket) {
    if (parked && parked != l) parked->acceptor.close(ec);
    parked = l;
  } else {
    l->acceptor.close(ec);
  }
  acceptResult = std::move(result);
  acceptEndedGen = std::max(acceptEndedGen, l->gen);
  cv.notify_all();
}

awaitable<void> Core::AcceptLoop(std::shared_ptr<Listener> l) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    if (l->closing) break;
    auto [ec, socket] = co_await l->acceptor.async_accept(net::make_strand(ioc), kTuple);
    if (l->closing) {
      // A connection accepted just as the shutdown came is still answered (and then closed),
      // rather than dropped with its request unread, which the peer would see as a reset.
      if (!ec) StartConn(std::move(socket), l->gen, l->tls);
      break;
    }
    if (ec) {
      if (TemporaryAcceptError(ec)) {
        delay = delay.count() == 0
                    ? kFirstAcceptDelay
                    : std::min(delay * 2, std::chrono::milliseconds(kMaxAcceptDelay));
        log::Plain(fmt::format("http: Accept error: accept tcp {}: accept4: {}; retrying in {}",
                               l->addrText, ErrText(ec), FormatDuration(delay)));
        l->retry.expires_after(delay);
        co_await l->retry.async_wait(kTuple);
        continue;
      }
      if (IgnorableAcceptError(ec)) continue;
      EndAccept(l, Error{fmt::format("accept tcp {}: accept4: {}", l->addrText, ErrText(ec))});
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    StartConn(std::move(socket), l->gen, l->tls);
  }
  EndAccept(l, Ok());
}

void Core::StartConn(tcp::socket socket, std::uint64_t gen,
                     std::shared_ptr<net::ssl::context> tls) {
  ServerLimits lim;
  {
    std::lock_guard lock(mu);
    lim = limits;
  }
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto exec = socket.get_executor();
  auto conn = std::make_shared<Conn>(*this, std::move(socket), gen, std::move(tls), lim);
  net::co_spawn(
      exec, [conn]() -> awaitable<void> { co_await conn->Run(); },
      [](const std::exception_ptr& e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::Plain(fmt::format("http: connection failed: {}", ex.what()));
        }
      });
}

void Core::NoteConnEnded() {
  if (trimPending || connPeak < kTrimPeak || conns.size() > connPeak / 2 || ending.load()) return;
  trimPending = true;
  // Later and on the pool rather than here: the burst may still be closing, and the trim walks
  // the whole heap.
  auto timer = std::make_shared<net::steady_timer>(ioc, kTrimDelay);
  timer->async_wait([this, timer](const beast::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(connMu);
      connPeak = conns.size();
      trimPending = false;
    }
    ::malloc_trim(0);
  });
}

bool Core::CloseIdle(std::uint64_t gen, bool forced) {
  std::vector<std::shared_ptr<Conn>> live;
  std::size_t left = 0;
  {
    std::lock_guard lock(connMu);
    for (Conn* c : conns) {
      if (c->gen > gen) continue;
      ++left;
      if (auto sp = c->weak_from_this().lock()) live.push_back(std::move(sp));
    }
  }
  const auto now = Clock::now();
  for (auto& c : live) {
    auto exec = c->lowest->get_executor();
    net::post(exec, [c = std::move(c), forced, now] { c->CloseIfIdle(forced, now); });
  }
  return left > 0;
}

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(const Router& router) : impl_(std::make_unique<Impl>(router)) {
  RaiseOpenFileLimit();
}

Server::~Server() {
  impl_->ending = true;
  impl_->work.reset();
  {
    std::lock_guard lock(impl_->mu);
    beast::error_code ec;
    if (impl_->listener) impl_->listener->acceptor.close(ec);
    if (impl_->parked) impl_->parked->acceptor.close(ec);
  }
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->listener.reset();
  impl_->parked.reset();
}

void Server::Apply(Endpoint endpoint) {
  std::lock_guard lock(impl_->mu);
  impl_->endpoint = std::move(endpoint);
}

void Server::SetLimits(const ServerLimits& limits) {
  std::lock_guard lock(impl_->mu);
  impl_->limits = limits;
}

unsigned short Server::BoundPort() const { return impl_->boundPort.load(); }

void Server::ServeConnected(int fd) {
  auto& im = *impl_;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(im.mu);
    im.EnsureThreads();
    // Outside serving it belongs to the next serve, so it is not taken for one that drained.
    gen = im.serving ? im.generation : im.generation + 1;
  }
  tcp::socket socket(net::make_strand(im.ioc));
  beast::error_code ec;
  socket.assign(tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  im.StartConn(std::move(socket), gen, nullptr);
}

Result<void> Server::Listen() {
  Endpoint ep;
  std::shared_ptr<Listener> parked;
  {
    std::lock_guard lock(impl_->mu);
    ep = impl_->endpoint;
    impl_->EnsureThreads();
    parked = std::move(impl_->parked);
  }
  if (parked) {
    beast::error_code ec;
    if (parked->requested == ep.address && parked->acceptor.is_open()) {
      // Same address: take the open socket over on a fresh listener, with the new TLS settings.
      auto l = std::make_shared<Listener>(impl_->ioc);
      const auto protocol = parked->acceptor.local_endpoint(ec).protocol();
      const auto fd = parked->acceptor.release(ec);
      if (!ec) l->acceptor.assign(protocol, fd, ec);
      if (!ec) {
        l->addrText = parked->addrText;
        l->requested = parked->requested;
        if (ep.tls && ep.tls->ctx != nullptr) {
          SSL_CTX_up_ref(ep.tls->ctx);
          l->tls = std::make_shared<net::ssl::context>(ep.tls->ctx);
        }
        std::lock_guard lock(impl_->mu);
        impl_->listener = std::move(l);
        return Ok();
      }
    }
    // Another address (or the socket could not be taken over): free the old one first, so
    // the new address may reuse its port.
    parked->acceptor.close(ec);
  }
  auto parsed = ParseListenAddress(ep.address);
  if (!parsed) return std::move(parsed).error();
  const ListenAddr& a = *parsed;

  beast::error_code ec;
  net::ip::address addr;
  if (!a.host.empty()) {
    addr = net::ip::make_address(a.host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(a.host, a.portText, tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        return Error{fmt::format("listen tcp: lookup {}: no such host", a.host)};
      }
      addr = results.begin()->endpoint().address();
    }
  }
  const BindPlan plan =
      PlanBind({.empty = a.host.empty(), .v6 = addr.is_v6(), .unspecified = addr.is_unspecified()});
  const std::string la =
      a.host.empty() ? JoinHostPort("", a.portText) : JoinHostPort(addr.to_string(), a.port);
  auto fail = [&](std::string_view op) {
    return Error{fmt::format("listen tcp {}: {}: {}", la, op, ErrText(ec))};
  };

  auto l = std::make_shared<Listener>(impl_->ioc);
  auto& acc = l->acceptor;
  tcp::endpoint bindTo;
  bool opened = false;
  if (plan.dualStack) {
    acc.open(tcp::v6(), ec);
    if (!ec) {
      acc.set_option(net::ip::v6_only(false), ec);
      if (!ec) {
        opened = true;
        bindTo = tcp::endpoint(tcp::v6(), a.port);
      } else {
        acc.close(ec);
      }
    }
  }
  if (!opened) {
    bindTo = !plan.anyAddress ? tcp::endpoint(addr, a.port)
             : plan.v6        ? tcp::endpoint(tcp::v6(), a.port)
                              : tcp::endpoint(tcp::v4(), a.port);
    acc.open(bindTo.protocol(), ec);
    if (ec) return fail("socket");
  }
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acc.bind(bindTo, ec);
  if (ec) return fail("bind");
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  const auto local = acc.local_endpoint(ec);
  l->addrText = ec ? la : EndpointText(local);
  l->requested = ep.address;

  if (ep.tls && ep.tls->ctx != nullptr) {
    SSL_CTX_up_ref(ep.tls->ctx);
    l->tls = std::make_shared<net::ssl::context>(ep.tls->ctx);
  }

  std::lock_guard lock(impl_->mu);
  if (impl_->listener) {
    beast::error_code ignored;
    impl_->listener->acceptor.close(ignored);
  }
  impl_->listener = std::move(l);
  impl_->boundPort.store(local.port());
  return Ok();
}

Result<void> Server::Serve() {
  auto& im = *impl_;
  std::unique_lock lock(im.mu);
  auto l = im.listener;
  if (!l) return Error{"http: Server closed"};
  if (im.shutdownRequested) {
    // A shutdown came while nothing was served: this serve ends closed at once.
    im.shutdownRequested = false;
    im.listener.reset();
    beast::error_code ec;
    if (im.keepSocket) {
      if (im.parked && im.parked != l) im.parked->acceptor.close(ec);
      im.parked = l;
    } else {
      l->acceptor.close(ec);
    }
    return Ok();
  }
  const std::uint64_t gen = ++im.generation;
  l->gen = gen;
  im.serving = true;
  net::co_spawn(l->acceptor.get_executor(), im.AcceptLoop(l),
                [&im, l](const std::exception_ptr& e) {
                  if (!e) return;
                  // Serving must end even if the loop broke; its waiter is told why.
                  std::string what = "accept loop failed";
                  try {
                    std::rethrow_exception(e);
                  } catch (const std::exception& ex) {
                    what = ex.what();
                  }
                  im.EndAccept(l, Error{fmt::format("accept tcp {}: {}", l->addrText, what)});
                });
  im.cv.wait(lock, [&] { return im.acceptEndedGen >= gen; });
  im.serving = false;
  if (im.listener == l) im.listener.reset();
  if (l->closing) im.shutdownRequested = false;  // this serve used the mark up
  im.cv.notify_all();
  return std::move(im.acceptResult);
}

Result<void> Server::Shutdown(bool keepListeningSocket) {
  auto& im = *impl_;
  std::uint64_t drainGen = 0;
  ServerLimits lim;
  {
    std::unique_lock lock(im.mu);
    im.shutdownRequested = true;
    im.keepSocket = keepListeningSocket;
    if (!keepListeningSocket && im.parked) {
      beast::error_code ec;
      im.parked->acceptor.close(ec);
      im.parked.reset();
    }
    lim = im.limits;
    drainGen = im.generation;
    if (im.drainingGen.load() < drainGen) im.drainingGen.store(drainGen);
    if (im.serving && im.listener && im.listener->gen == drainGen) {
      auto l = im.listener;
      net::post(l->acceptor.get_executor(), [l] {
        l->closing = true;
        beast::error_code ec;
        l->acceptor.cancel(ec);
        l->retry.cancel();
      });
      im.cv.wait(lock, [&] { return im.acceptEndedGen >= drainGen; });
    }
  }
  const auto start = Clock::now();
  auto poll = std::chrono::duration_cast<Clock::duration>(kFirstPoll);
  while (im.CloseIdle(drainGen, Clock::now() - start >= lim.shutdownGrace)) {
    std::this_thread::sleep_for(poll);
    poll = std::min<Clock::duration>(poll * 2, kMaxPoll);
  }
  return Ok();
}

}  // namespace skyvane::http
