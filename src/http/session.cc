// One connection: reading requests, answering through the router, keep-alive and closing, with a
// time limit on every wait for the peer. Every failure is reported through Conn::Fail.
#include <ctime>
#include <exception>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "common/text.h"
#include "http/access_gate.h"
#include "http/detail/conn.h"
#include "http/request_parser.h"
#include "log/logger.h"

namespace skyvane::http::detail {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// A request body is never used; up to this much is read and dropped to keep the connection.
constexpr std::uint64_t kMaxDiscardBody = 256 << 10;
// After an answer that ends the connection: how long to wait for the peer to read it and close.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Once the number of connections has fallen to half its peak (of at least this many), the I/O
// threads are replaced and the burst's end is told (Server::OnBurstEnd), at most once per delay:
// a burst of thousands of connections (TLS ones cost tens of KiB each) must not leave the process
// at its peak size.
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

// Answers written when a request cannot be read; the connection ends after them.
constexpr std::string_view kAnswer400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "15\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kAnswer431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nContent-Length: 35\r\nConnection: close\r\n\r\n431 Request Header "
    "Fields Too Large";
// A refusal of a request read as HEAD: the same header, without the content (RFC 9110, 9.3.2).
constexpr std::string_view HeaderOnly(std::string_view answer) {
  return answer.substr(0, answer.find("\r\n\r\n") + 4);
}
// Whether the refused request is a HEAD: its request line was parsed, or, when the header grew
// too large to be parsed at all, its received bytes begin with that method.
bool RefusedHead(const RequestParser& parser, const beast::flat_buffer& buffer) {
  if (!parser.request.method.empty()) return parser.request.method == "HEAD";
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  return bytes.substr(0, 5) == "HEAD ";
}
// The answer to a plain HTTP request on the HTTPS port.
constexpr std::string_view kAnswerPlainOnTls =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// A read that ended because the peer went away or was too slow: nothing to answer.
bool PeerGone(const beast::error_code& ec) {
  return ec == net::error::eof || ec == beast::error::timeout ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset ||
         ec == net::ssl::error::stream_truncated || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message;
}

// Reads a request's header. Beast's own read has one fault: a request line whose version the
// header's end cuts short ("GET / \r\n\r\n") leaves its parser asking for more, and the parser
// then looks for the header's end only past the bytes it already had, so the peer would wait for
// the read's time limit instead of getting its 400. Here a parser that asks for more while a
// whole header lies unread fails as a bad version. Each read's bytes are searched once (with the
// three before them), so a header sent in small pieces costs no more than one sent whole.
template <class Stream>
awaitable<beast::error_code> ReadHeader(Stream& stream, beast::flat_buffer& buffer,
                                        RequestParser& parser) {
  std::size_t searched = 0;  // leading unread bytes already known to hold no header end
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && parser.is_header_done()) co_return ec;
      if (ec && ec != bhttp::error::need_more) co_return ec;
      const auto data = buffer.data();
      const std::string_view unread(static_cast<const char*>(data.data()), data.size());
      searched = searched > used ? searched - used : 0;
      if (unread.find("\r\n\r\n", searched >= 3 ? searched - 3 : 0) != std::string_view::npos) {
        co_return bhttp::error::bad_version;
      }
      searched = unread.size();
    }
    const std::size_t size = beast::read_size(buffer, 65536);
    if (size == 0) co_return bhttp::error::buffer_overflow;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(size), kTuple);
    buffer.commit(n);
    if (ec == net::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      beast::error_code eofEc;
      parser.put_eof(eofEc);
      co_return eofEc;
    }
    if (ec) co_return ec;
  }
}

// Runs the gate's slow check on its pool and resumes the session on its own strand: the pool
// posts the verdict there and ends a timer's wait. Only references come into these coroutines.
awaitable<Verdict> CheckOffThread(const AccessGate& gate, Credentials& creds) {
  const auto ex = co_await net::this_coro::executor;
  struct Wait {
    explicit Wait(const net::any_io_executor& e) : timer(e, net::steady_timer::time_point::max()) {}
    net::steady_timer timer;
    Verdict verdict = Verdict::Busy;
  };
  auto wait = std::make_shared<Wait>(ex);
  gate.Check(std::move(creds), [wait, ex](Verdict v) {
    net::post(ex, [wait, v] {
      wait->verdict = v;
      // Ends a wait in progress, and one not begun yet at once.
      wait->timer.expires_at(net::steady_timer::time_point::min());
    });
  });
  auto [ec] = co_await wait->timer.async_wait(kTuple);
  (void)ec;  // cancelled or expired: both mean the verdict is in
  const Verdict verdict = wait->verdict;
  co_return verdict;
}

// The gate's decision: at once when the request alone decides, else after the check.
awaitable<Verdict> Admit(const AccessGate& gate, const Request& request) {
  Credentials creds;
  const std::optional<Verdict> quick = gate.Quick(request, creds);
  if (quick) co_return *quick;
  const Verdict checked = co_await CheckOffThread(gate, creds);
  co_return checked;
}

}  // namespace

Conn::Conn(Core& s, tcp::socket socket, std::uint64_t g, std::shared_ptr<net::ssl::context> ctx,
           ServerLimits lim)
    : srv(s),
      gen(g),
      tlsCtx(std::move(ctx)),
      limits(lim),
      accepted(Clock::now()),
      strand(socket.get_executor()) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  peer = ec ? "unknown" : EndpointText(remote);
  plain.emplace(std::move(socket));
  lowest = &*plain;
}

// NOLINTNEXTLINE(bugprone-exception-escape): a mutex throws only when broken; ending then is right
Conn::~Conn() { srv.NoteConnEnded(this); }

void Conn::Close() {
  closing = true;
  beast::error_code ec;
  lowest->socket().shutdown(tcp::socket::shutdown_both, ec);
  lowest->close();
}

void Conn::CloseIfIdle(bool forced, Clock::time_point now) {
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

void Conn::Fail(std::string_view what, std::string_view cause) const {
  log::Plain(fmt::format("http: {} {}: {}", what, peer, cause));
}

awaitable<void> Conn::Run() {
  if (!tlsCtx) {
    co_await Session(*plain);
    co_return;
  }
  const HandshakeEnd end = co_await Handshake();
  if (closing) co_return;
  if (end.failure) {
    Fail("TLS handshake error from", *end.failure);
    if (end.plainHttp) {
      co_await WriteRawAndClose(*plain, kAnswerPlainOnTls);
    }
    co_return;
  }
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
      SetState(first ? ConnState::New : ConnState::Idle);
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
    SetState(ConnState::Reading);
    RequestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxDiscardBody);
    lowest->expires_after(limits.requestRead);
    const beast::error_code hec = co_await ReadHeader(stream, buffer, parser);
    if (closing) co_return;
    if (hec == bhttp::error::header_limit) {
      const bool head = RefusedHead(parser, buffer);
      co_await WriteRawAndClose(stream, head ? HeaderOnly(kAnswer431) : kAnswer431);
      co_return;
    }
    if (hec) {
      // A peer that went away or timed out gets nothing; a malformed request gets a 400.
      if (!PeerGone(hec)) {
        const bool head = RefusedHead(parser, buffer);
        co_await WriteRawAndClose(stream, head ? HeaderOnly(kAnswer400) : kAnswer400);
      }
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
          if (!PeerGone(bec) && !closing) {
            const bool head = parser.request.method == "HEAD";
            co_await WriteRawAndClose(stream, head ? HeaderOnly(kAnswer400) : kAnswer400);
          }
          co_return;
        }
      }
    }
    lowest->expires_never();

    SetState(ConnState::Handling);
    const Request& request = parser.request;
    const bool isHead = request.method == "HEAD";
    const bool wantsKeepAlive = parser.keep_alive();
    Response response;
    std::shared_ptr<const AccessGate> gate = srv.router.CurrentGate();
    Verdict verdict = Verdict::Allow;
    if (gate) verdict = co_await Admit(*gate, request);
    if (closing) co_return;
    if (verdict != Verdict::Allow) AccessGate::Refuse(verdict, response);
    if (verdict == Verdict::Allow) {
      try {
        srv.router.Serve(request, response);
      } catch (const std::exception& e) {
        Fail("panic serving", e.what());
        co_return;
      }
    }
    if (closing) co_return;
    if (gate) gate->Decorate(response);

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

    SetState(ConnState::Writing);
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

void Core::HandOver(tcp::socket socket, std::uint64_t gen, std::shared_ptr<net::ssl::context> tls) {
  // The connection's own allocations are made on the I/O threads, not the accept thread.
  conns.BeginHandOver();
  auto arrive = [this, s = std::move(socket), gen, tls = std::move(tls)]() mutable {
    // Counted off once the connection is in the set (or failed to start), whichever way this
    // ends; the shutdown waiting on it looks again.
    struct Arrived {
      explicit Arrived(Core& c) : core(c) {}
      Core& core;
      Arrived(const Arrived&) = delete;
      Arrived& operator=(const Arrived&) = delete;
      ~Arrived() { core.conns.EndHandOver(); }
    } arrived(*this);
    StartConn(std::move(s), gen, std::move(tls));
  };
  net::post(contexts.Io(), std::move(arrive));
}

void Core::StartConn(tcp::socket socket, std::uint64_t gen,
                     std::shared_ptr<net::ssl::context> tls) {
  const ServerLimits lim = applied.Limits();
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto exec = socket.get_executor();
  auto conn = std::make_shared<Conn>(*this, std::move(socket), gen, std::move(tls), lim);
  // Only once its shared_ptr is whole: CloseIdle takes connections from the set by their
  // weak_from_this, which make_shared sets after the constructor has run.
  conns.Add(conn.get());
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

void Core::NoteConnEnded(Conn* c) {
  if (!conns.Remove(c, kTrimPeak) || ending.load()) return;
  // Later and on the pool rather than here: the burst may still be closing, and the trim walks
  // the whole heap.
  auto timer = std::make_shared<net::steady_timer>(contexts.Io(), kTrimDelay);
  timer->async_wait([this, timer](const beast::error_code& ec) {
    if (ec) return;
    auto told = conns.EndBurst();
    // Told once the old threads have exited: until then their caches of freed blocks pin pages
    // that a trim could not give back.
    if (!contexts.Renew(told)) told();
  });
}

DrainScan Core::CloseIdle(std::uint64_t gen, bool forced, Clock::time_point now) const {
  std::vector<std::shared_ptr<Conn>> live;
  DrainScan scan;
  const auto [events, handingOver] = conns.Scan([&](Conn* c) {
    if (c->gen > gen) return;
    scan.left = true;
    if (c->state.load() == ConnState::New) {
      const auto idleAt = c->accepted + c->limits.newConnIdle;
      if (idleAt > now && (!scan.nextIdle || idleAt < *scan.nextIdle)) scan.nextIdle = idleAt;
    }
    if (auto sp = c->weak_from_this().lock()) live.push_back(std::move(sp));
  });
  scan.events = events;
  scan.left = scan.left || handingOver;
  for (auto& c : live) {
    auto exec = c->strand;
    net::post(exec, [c = std::move(c), forced, now] { c->CloseIfIdle(forced, now); });
  }
  return scan;
}

}  // namespace skyvane::http::detail
