#include "client/tls_warmup.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls/memory_pair.h"
#include "tls/openssl_ptr.h"

namespace skyvane::client {

namespace {

bool Handshake() {
  const OpenSslPtr<SSL_CTX> clientCtx(SSL_CTX_new(TLS_client_method()));
  if (!clientCtx || SSL_CTX_set_min_proto_version(clientCtx.get(), TLS1_2_VERSION) != 1) {
    return false;
  }
  const OpenSslPtr<SSL_CTX> serverCtx = tls::MemoryServerContext(clientCtx.get());
  if (!serverCtx) return false;
  SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);
  const OpenSslPtr<SSL> client(SSL_new(clientCtx.get()));
  const OpenSslPtr<SSL> server(SSL_new(serverCtx.get()));
  if (!client || !server) return false;
  return tls::HandshakeInMemory(client.get(), server.get());
}

}  // namespace

bool WarmTls() {
  const bool ok = Handshake();
  ERR_clear_error();
  return ok;
}

}  // namespace skyvane::client
