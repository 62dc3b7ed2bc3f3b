// TLS on the metrics port: the server's context over the configured settings, and the handshake
// of one connection, bounded in time from its first byte.
#include <boost/beast/core/detect_ssl.hpp>
#include <openssl/ssl.h>

#include "http/detail/conn.h"
#include "tls/tls_settings.h"

namespace skyvane::http::detail {
namespace {

// The start of a TLS record that is really a plain HTTP request line.
bool LooksLikeHttp(std::string_view first5) {
  for (const std::string_view m : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (first5 == m) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<net::ssl::context> MakeTlsContext(const TlsSettings* settings) {
  if (settings == nullptr || settings->ctx == nullptr) return nullptr;
  SSL_CTX_up_ref(settings->ctx);
  return std::make_shared<net::ssl::context>(settings->ctx);
}

awaitable<HandshakeEnd> Conn::Handshake() {
  // The whole handshake, from the first byte on, has one time limit.
  plain->expires_after(limits.tlsHandshake);
  auto [ec, isTls] = co_await beast::async_detect_ssl(*plain, buffer, kTuple);
  if (ec || closing) co_return HandshakeEnd{ErrText(ec)};
  if (!isTls) {
    // Five bytes tell a plain request line from a TLS record header.
    while (buffer.size() < 5) {
      auto [rec, n] = co_await plain->async_read_some(buffer.prepare(5 - buffer.size()), kTuple);
      buffer.commit(n);
      if (rec) break;
    }
    const auto* data = static_cast<const char*>(buffer.data().data());
    const std::string_view head(data, std::min<std::size_t>(buffer.size(), 5));
    if (LooksLikeHttp(head)) {
      co_return HandshakeEnd{"client sent an HTTP request to an HTTPS server", true};
    }
    co_return HandshakeEnd{"tls: first record does not look like a TLS handshake"};
  }
  tls.emplace(std::move(*plain), *tlsCtx);
  plain.reset();
  lowest = &tls->next_layer();
  auto [hec, used] = co_await tls->async_handshake(buffer.data(), kTuple);
  if (hec || closing) co_return HandshakeEnd{ErrText(hec)};
  buffer.consume(used);
  lowest->expires_never();
  co_return HandshakeEnd{};
}

}  // namespace skyvane::http::detail
