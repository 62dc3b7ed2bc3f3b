#include "client/tls_handshake.h"

#include <utility>

#include <openssl/ssl.h>

namespace skyvane::client {

namespace {

// What one TLS context's info callback reaches. Owned by the context's ex_data and deleted
// with the context, so the callback never reaches freed memory.
struct ContextLink {
  std::shared_ptr<HandshakeWatch> watch;
  const MonotonicClock* clock = nullptr;
  bool done = false;  // this context's handshake ended: later messages (tickets) are not timed
};

void FreeLink(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
              void* /*argp*/) {
  delete static_cast<ContextLink*>(ptr);
}

int LinkIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeLink);
  return index;
}

void OnInfo(const SSL* ssl, int where, int /*ret*/) {
  auto* link = static_cast<ContextLink*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), LinkIndex()));
  if (link == nullptr || link->done) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !link->watch->started) {
    link->watch->started = link->clock->Now();
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
    // A proxy's handshake and then the service's may share one watch: each is timed alone.
    link->watch->started.reset();
    link->done = true;
  }
}

}  // namespace

void PrepareTlsContext(void* sslCtx, std::shared_ptr<HandshakeWatch> watch,
                       const MonotonicClock& clock) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  // Kept connections then hold no TLS record buffers between refreshes (libcurl 7.88 sets this
  // too; said here so that it holds whatever libcurl's version).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  auto* link = new ContextLink{std::move(watch), &clock};
  if (SSL_CTX_set_ex_data(ctx, LinkIndex(), link) != 1) {
    delete link;
    return;
  }
  SSL_CTX_set_info_callback(ctx, &OnInfo);
}

}  // namespace skyvane::client
