#pragma once

#include <memory>
#include <string>

#include "common/result.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace skyvane {

// Built TLS server settings: one certificate chain with its key, the CA pool as trusted roots,
// TLS 1.2 to 1.3, no client certificates, no ALPN. Immutable after it is built; shared by the
// configuration record and the metrics server (each holds a shared_ptr).
struct TlsSettings {
  TlsSettings() = default;
  ~TlsSettings();
  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;

  ssl_ctx_st* ctx = nullptr;  // owned: freed with SSL_CTX_free; users take their own reference
};

}  // namespace skyvane
