#include "tls/tls_settings.h"

#include <string>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace skyvane {

TlsSettings::~TlsSettings() { SSL_CTX_free(ctx); }

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// The reason of OpenSSL's most recent error, for messages; the queue is cleared.
std::string sslReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : fmt::format("error {:#x}", e);
}

}  // namespace

Result<std::shared_ptr<const TlsSettings>> BuildTlsSettings(const std::vector<x509_st*>& chain,
                                                            evp_pkey_st* key,
                                                            const std::vector<x509_st*>* caPool) {
  std::unique_ptr<X509_STORE, StoreFree> pool;
  if (caPool != nullptr) {
    pool.reset(X509_STORE_new());
    if (!pool) return Error{fmt::format("tls: {}", sslReason())};
    // A certificate the store refuses (a duplicate) is left out; that is no failure.
    for (X509* cert : *caPool) X509_STORE_add_cert(pool.get(), cert);
    ERR_clear_error();
  }
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error{fmt::format("tls: {}", sslReason())};
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return Error{fmt::format("tls: {}", sslReason())};
  }
  if (SSL_CTX_use_certificate(ctx.get(), chain.front()) != 1) {
    return Error{fmt::format("tls: certificate refused: {}", sslReason())};
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), chain[i]) != 1) {
      return Error{fmt::format("tls: chain certificate refused: {}", sslReason())};
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Error{fmt::format("tls: private key refused: {}", sslReason())};
  }
  if (pool) SSL_CTX_set_cert_store(ctx.get(), pool.release());  // takes ownership
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  auto settings = std::make_shared<TlsSettings>();
  settings->ctx = ctx.release();
  return std::shared_ptr<const TlsSettings>(std::move(settings));
}

}  // namespace skyvane
