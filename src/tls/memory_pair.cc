/*
 * Builds a short-lived TLS server context in memory and drives a client and a server SSL object
 * through a handshake on one thread. MemoryServerContext generates the key, has SelfSigned issue a
 * certificate for it and can add that certificate to a client's trust store. The caller then
 * creates the two SSL objects, and HandshakeInMemory joins them and alternates between them until
 * both report completion.
 */
#include "tls/memory_pair.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace skyvane::tls {

namespace {

OpenSslPtr<X509> SelfSigned(EVP_PKEY* key) {
  OpenSslPtr<X509> cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3. Validity starts 60 seconds back, so a small
  // clock step does not make it not yet valid.
  if (!cert || X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  static constexpr unsigned char kHost[] = "localhost";
  // The issuer repeats the subject, and signing comes last because the signature covers every
  // field set before it.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, kHost, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_sign(cert.get(), key, EVP_sha256()) == 0) {
    return nullptr;
  }
  return cert;
}

}  // namespace

OpenSslPtr<SSL_CTX> MemoryServerContext(SSL_CTX* trusting) {
  const OpenSslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return nullptr;
  const OpenSslPtr<X509> cert = SelfSigned(key.get());
  OpenSslPtr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  if (!cert || !ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return nullptr;
  }
  // The store takes its own reference, so the certificate outlives this function's pointer.
  if (trusting != nullptr &&
      X509_STORE_add_cert(SSL_CTX_get_cert_store(trusting), cert.get()) != 1) {
    return nullptr;
  }
  return ctx;
}

bool HandshakeInMemory(SSL* client, SSL* server) {
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  if (BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0) != 1) return false;
  SSL_set_bio(client, clientEnd, clientEnd);  // each SSL owns its end from here
  SSL_set_bio(server, serverEnd, serverEnd);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  // A TLS 1.3 handshake takes two flights each way; a few more rounds cover TLS 1.2.
  bool done = false;
  // An unfinished side returns something other than 1 while it waits for the peer's bytes, so both
  // are called in turn; the bound ends a handshake that cannot finish.
  for (int round = 0; round < 8 && !done; ++round) {
    const int c = SSL_do_handshake(client);
    const int s = SSL_do_handshake(server);
    done = c == 1 && s == 1;
  }
  if (!done) return false;
  char byte = 'x';
  // The && chain keeps each read behind the write that feeds it.
  return SSL_write(server, &byte, 1) == 1 && SSL_read(client, &byte, 1) == 1 &&
         SSL_write(client, &byte, 1) == 1 && SSL_read(server, &byte, 1) == 1;
}

}  // namespace skyvane::tls
