#include "client/tls_handshake.h"

#include <utility>

#include <openssl/ssl.h>

namespace skyvane::client {

namespace {

using NewSessionCallback = int (*)(SSL*, SSL_SESSION*);

// What one TLS context's callbacks reach. Owned by the context's ex_data and deleted with the
// context, so the callbacks never reach freed memory.
struct ContextLink {
  std::shared_ptr<HandshakeWatch> watch;
  const MonotonicClock* clock = nullptr;
  bool done = false;  // this context's handshake ended: later messages (tickets) are not timed
  NewSessionCallback libcurlNewSession = nullptr;  // how libcurl keeps a new session
};

void FreeLink(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
              void* /*argp*/) {
  delete static_cast<ContextLink*>(ptr);
}

int LinkIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeLink);
  return index;
}

ContextLink* LinkOf(const SSL* ssl) {
  return static_cast<ContextLink*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), LinkIndex()));
}

// libcurl keeps one TLS session for a host and sets it on every new connection until a new
// ticket replaces it. OpenSSL marks a session no longer resumable when the connection using it
// is done with it: at the end of the handshake that resumed it (a TLS 1.3 session is meant to be
// used once), and when the connection is freed without having said goodbye. Every connection
// that started after that, and before another ticket came, would offer nothing and pay a full
// handshake: most of a refresh's connections, once they start a few at a time. So the session
// libcurl keeps is never one a connection uses: each connection resumes from its own copy, and
// libcurl is handed a copy of each new session.
void ResumeFromACopy(SSL* ssl) {
  SSL_SESSION* offered = SSL_get_session(ssl);
  if (offered == nullptr || SSL_SESSION_is_resumable(offered) != 1) return;
  SSL_SESSION* copy = SSL_SESSION_dup(offered);
  if (copy == nullptr) return;       // the connection resumes from the one libcurl set
  (void)SSL_set_session(ssl, copy);  // takes its own reference
  SSL_SESSION_free(copy);
}

int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  ContextLink* link = LinkOf(ssl);
  if (link == nullptr || link->libcurlNewSession == nullptr) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return link->libcurlNewSession(ssl, session);  // libcurl keeps this one
  // 1: libcurl took over the copy's reference; either way `session` stays the connection's.
  if (link->libcurlNewSession(ssl, copy) != 1) SSL_SESSION_free(copy);
  return 0;
}

void OnInfo(const SSL* ssl, int where, int /*ret*/) {
  // Before the first handshake message is made: a renegotiation keeps its session.
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && SSL_in_before(ssl) == 1) {
    // OpenSSL hands the callback its connection as const; the connection is this one's to set.
    ResumeFromACopy(const_cast<SSL*>(ssl));
  }
  ContextLink* link = LinkOf(ssl);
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
  // libcurl has set its own by now; it is called from ours, with a copy.
  link->libcurlNewSession = SSL_CTX_sess_get_new_cb(ctx);
  if (link->libcurlNewSession != nullptr) SSL_CTX_sess_set_new_cb(ctx, &OnNewSession);
}

}  // namespace skyvane::client
