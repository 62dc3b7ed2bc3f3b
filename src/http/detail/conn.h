#pragma once

// Internal to the server: one accepted connection, plain or TLS. Includes Beast.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>

#include "http/detail/server_core.h"
#include "http/detail/tls_stream.h"

namespace skyvane::http::detail {

enum class ConnState { New, Idle, Reading, Handling, Writing };

// How a TLS handshake ended.
struct HandshakeEnd {
  std::optional<std::string> failure;  // the logged cause; none when the handshake succeeded
  bool plainHttp = false;              // the peer sent a plain HTTP request: it is answered 400
};

// One accepted connection. Owned by its coroutine; every member is touched on its strand only,
// except `state` (read by a shutdown) and the constants.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Core& s, tcp::socket socket, std::uint64_t g, std::shared_ptr<net::ssl::context> ctx,
       ServerLimits lim);
  ~Conn();  // NOLINT(bugprone-exception-escape): see the definition
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Core& srv;
  const std::uint64_t gen;
  std::shared_ptr<net::ssl::context> tlsCtx;
  const ServerLimits limits;
  const Clock::time_point accepted;
  const net::any_io_executor strand;  // the connection's own
  std::atomic<ConnState> state{ConnState::New};
  std::string peer;
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
  beast::tcp_stream* lowest = nullptr;
  beast::flat_buffer buffer;
  bool closing = false;       // closed by a shutdown
  bool boundedWrite = false;  // a shutdown's grace has passed: the answer gets a time limit

  bool Draining() const { return gen <= srv.serving.DrainingGen(); }
  // A shutdown in progress looks at the state again whenever a draining connection moves.
  void SetState(ConnState s) {
    state = s;
    if (Draining()) srv.conns.NoteChanged();
  }
  void Close();
  void CloseIfIdle(bool forced, Clock::time_point now);
  // The one place a connection reports a failure: "http: <what> <peer>: <cause>".
  void Fail(std::string_view what, std::string_view cause) const;

  awaitable<void> Run();
  // TLS (tls.cc): detects the protocol, then handshakes within the handshake limit. On success
  // `tls` holds the stream.
  awaitable<HandshakeEnd> Handshake();
  template <class Stream>
  awaitable<void> Session(Stream& stream);
  template <class Stream>
  awaitable<void> WriteRawAndClose(Stream& stream, std::string_view text);
  template <class Stream>
  awaitable<void> CloseAfterAnswer(Stream& stream);
};

}  // namespace skyvane::http::detail
