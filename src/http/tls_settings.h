#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

struct ssl_ctx_st;   // OpenSSL's SSL_CTX
struct x509_st;      // X509
struct evp_pkey_st;  // EVP_PKEY

namespace skyvane::http {

// Built TLS server settings: one certificate chain with its key, the CA pool as trusted roots,
// TLS 1.2 to 1.3, no client certificates, no ALPN, unless TlsOptions says otherwise. Immutable
// after it is built, so safe to read from any thread; shared by the configuration record and the
// server (each holds a shared_ptr).
struct TlsSettings {
  TlsSettings() = default;
  ~TlsSettings();
  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;

  ssl_ctx_st* ctx = nullptr;  // owned: freed with SSL_CTX_free; users take their own reference
};

// Whether the server asks for a client certificate, requires one and verifies it against the
// CA pool; the names are the exporter web configuration's.
enum class ClientAuth {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

// Choices beyond the defaults (TLS 1.2 to 1.3, library ciphers and groups, no client
// certificates), as an exporter web configuration sets them.
struct TlsOptions {
  std::uint16_t minVersion = 0x0303;
  std::uint16_t maxVersion = 0x0304;
  std::string cipherList;  // OpenSSL names joined by ':' (TLS 1.2 and below); empty: default
  std::string groups;      // OpenSSL group names joined by ':'; empty: default
  bool preferServerCiphers = false;
  ClientAuth clientAuth = ClientAuth::NoClientCert;
  // When not empty, the client's leaf must carry one of these as a DNS, e-mail, IP or URI name.
  std::vector<std::string> allowedSans;
};

// Builds the server settings from a certificate chain (leaf first, not empty) and the leaf's
// private key; `caPool`, when not null, becomes the trusted roots (an empty list, an empty pool),
// and with client certificates the pool they are verified against. The settings take their own
// references: the caller keeps ownership of what it passes.
Result<std::shared_ptr<const TlsSettings>> BuildTlsSettings(const std::vector<x509_st*>& chain,
                                                            evp_pkey_st* key,
                                                            const std::vector<x509_st*>* caPool,
                                                            const TlsOptions& options = {});

}  // namespace skyvane::http
