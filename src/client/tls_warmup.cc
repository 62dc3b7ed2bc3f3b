#include "client/tls_warmup.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls/openssl_ptr.h"

namespace skyvane::client {

namespace {

OpenSslPtr<X509> SelfSigned(EVP_PKEY* key) {
  OpenSslPtr<X509> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  static constexpr unsigned char kHost[] = "localhost";
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, kHost, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_sign(cert.get(), key, EVP_sha256()) == 0) {
    return nullptr;
  }
  return cert;
}

bool Handshake() {
  const OpenSslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return false;
  const OpenSslPtr<X509> cert = SelfSigned(key.get());
  const OpenSslPtr<SSL_CTX> serverCtx(SSL_CTX_new(TLS_server_method()));
  const OpenSslPtr<SSL_CTX> clientCtx(SSL_CTX_new(TLS_client_method()));
  if (!cert || !serverCtx || !clientCtx ||
      SSL_CTX_use_certificate(serverCtx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(serverCtx.get(), key.get()) != 1 ||
      X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx.get()), cert.get()) != 1 ||
      SSL_CTX_set_min_proto_version(clientCtx.get(), TLS1_2_VERSION) != 1) {
    return false;
  }
  SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);
  const OpenSslPtr<SSL> client(SSL_new(clientCtx.get()));
  const OpenSslPtr<SSL> server(SSL_new(serverCtx.get()));
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  if (!client || !server || BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0) != 1) return false;
  SSL_set_bio(client.get(), clientEnd, clientEnd);  // each SSL owns its end from here
  SSL_set_bio(server.get(), serverEnd, serverEnd);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  // A TLS 1.3 handshake takes two flights each way; a few more rounds cover TLS 1.2.
  bool done = false;
  for (int round = 0; round < 8 && !done; ++round) {
    const int c = SSL_do_handshake(client.get());
    const int s = SSL_do_handshake(server.get());
    done = c == 1 && s == 1;
  }
  if (!done) return false;
  // A record each way: the client also takes in the server's session tickets.
  char byte = 'x';
  if (SSL_write(server.get(), &byte, 1) != 1 || SSL_read(client.get(), &byte, 1) != 1 ||
      SSL_write(client.get(), &byte, 1) != 1 || SSL_read(server.get(), &byte, 1) != 1) {
    return false;
  }
  return true;
}

}  // namespace

bool WarmTls() {
  const bool ok = Handshake();
  ERR_clear_error();
  return ok;
}

}  // namespace skyvane::client
