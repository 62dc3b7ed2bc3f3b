#pragma once

#include <memory>
#include <vector>

#include "common/result.h"

struct ssl_ctx_st;   // OpenSSL's SSL_CTX
struct x509_st;      // X509
struct evp_pkey_st;  // EVP_PKEY

namespace skyvane {

// Built TLS server settings: one certificate chain with its key, the CA pool as trusted roots,
// TLS 1.2 to 1.3, no client certificates, no ALPN. Immutable after it is built, so safe to read
// from any thread; shared by the configuration record and the server (each holds a shared_ptr).
struct TlsSettings {
  TlsSettings() = default;
  ~TlsSettings();
  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;

  ssl_ctx_st* ctx = nullptr;  // owned: freed with SSL_CTX_free; users take their own reference
};

// Builds the server settings from a certificate chain (leaf first, not empty) and the leaf's
// private key; `caPool`, when not null, becomes the trusted roots (an empty list, an empty pool).
// The settings take their own references: the caller keeps ownership of what it passes.
Result<std::shared_ptr<const TlsSettings>> BuildTlsSettings(const std::vector<x509_st*>& chain,
                                                            evp_pkey_st* key,
                                                            const std::vector<x509_st*>* caPool);

}  // namespace skyvane
