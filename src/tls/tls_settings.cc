/*
 * Turns a certificate chain, a key, an optional CA pool and a set of options into an immutable
 * server-side SSL_CTX. BuildTlsSettings loads the key material and trust store, then applyOptions
 * adds ciphers, groups and the client certificate policy. That policy is stored in the context
 * itself as a ClientCheck, which verifyClient looks up during each handshake that presents a
 * client certificate. A step that fails returns an Error carrying OpenSSL's reason, and the partly
 * built context is freed on the way out.
 */
#include "tls/tls_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tls/openssl_ptr.h"

namespace skyvane {

// This drops one reference only: connections made from the context hold their own. A null ctx is
// accepted.
TlsSettings::~TlsSettings() { SSL_CTX_free(ctx); }

namespace {

// The reason of OpenSSL's most recent error, for messages; the queue is cleared.
std::string sslReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  // Codes without a registered reason text give null here, so the number is printed in hex
  // instead.
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : fmt::format("error {:#x}", e);
}

// What the verify callback needs of a context that asks for client certificates. It lives in
// the context's ex_data and dies with the context, which connections may hold after the
// settings that built it are gone.
struct ClientCheck {
  ClientAuth mode = ClientAuth::NoClientCert;
  std::vector<std::string> allowedSans;
};

// OpenSSL calls this when a context is freed, also for contexts that never stored a check; ptr is
// then null and the delete does nothing.
void freeClientCheck(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/,
                     long /*argl*/, void* /*argp*/) {
  delete static_cast<ClientCheck*>(ptr);
}

int clientCheckIndex() {
  // The index is reserved once per process, on first use, and shared by all contexts. A negative
  // result from that first call stays, so applyOptions tests for it.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeClientCheck);
  return index;
}

// Copying by length keeps embedded zero bytes, so a name such as "a.test", a zero byte and "x"
// does not compare equal to "a.test".
std::string asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// The leaf's DNS, e-mail, IP and URI names, IP addresses written as text.
std::vector<std::string> subjectAltNames(X509* cert) {
  std::vector<std::string> out;
  // Null means no usable extension, and the caller sees an empty list, which matches no allowed
  // name.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS || n->type == GEN_EMAIL || n->type == GEN_URI) {
      out.push_back(asn1Text(n->d.ia5));
    } else if (n->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(n->d.ip);
      const unsigned char* bytes = ASN1_STRING_get0_data(n->d.ip);
      char buf[INET6_ADDRSTRLEN] = {};
      const int family = len == 4 ? AF_INET : (len == 16 ? AF_INET6 : 0);
      if (family != 0 && inet_ntop(family, bytes, buf, sizeof buf) != nullptr) {
        out.emplace_back(buf);
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// OpenSSL calls this as it checks the client's chain, with its own verdict in preverify. Returning
// 1 continues and 0 ends the handshake.
int verifyClient(int preverify, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* check = ssl == nullptr ? nullptr
                                     : static_cast<const ClientCheck*>(SSL_CTX_get_ex_data(
                                           SSL_get_SSL_CTX(ssl), clientCheckIndex()));
  // Without a stored check, OpenSSL's verdict stands.
  if (check == nullptr) return preverify;
  // The modes that do not verify take any certificate the client shows.
  const bool verifies = check->mode == ClientAuth::VerifyClientCertIfGiven ||
                        check->mode == ClientAuth::RequireAndVerifyClientCert;
  // Only the chain verdict is overridden; the name check below still applies in these modes.
  if (!verifies) preverify = 1;
  if (preverify == 0) return 0;
  // Depth 0 is the client's own certificate, so issuers are not held to the name list. One
  // matching name is enough, and an empty list admits any name.
  if (X509_STORE_CTX_get_error_depth(store) == 0 && !check->allowedSans.empty()) {
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    const auto names = leaf == nullptr ? std::vector<std::string>{} : subjectAltNames(leaf);
    const bool allowed = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return std::find(check->allowedSans.begin(), check->allowedSans.end(), n) !=
             check->allowedSans.end();
    });
    if (!allowed) {
      // Chain building may have found no error, so one is set to give the refusal a reason.
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return 1;
}

Result<void> applyOptions(SSL_CTX* ctx, const TlsOptions& o, const std::vector<X509*>* caPool) {
  // This list governs TLS 1.2 and below; TLS 1.3 suites are configured separately in OpenSSL and
  // keep their defaults. An empty string leaves the library's choice in place.
  if (!o.cipherList.empty() && SSL_CTX_set_cipher_list(ctx, o.cipherList.c_str()) != 1) {
    return Error{fmt::format("tls: cipher suites refused: {}", sslReason())};
  }
  if (!o.groups.empty() && SSL_CTX_set1_groups_list(ctx, o.groups.c_str()) != 1) {
    return Error{fmt::format("tls: curves refused: {}", sslReason())};
  }
  if (o.preferServerCiphers) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Returning here keeps the SSL_VERIFY_NONE set by BuildTlsSettings, so no client certificate is
  // requested.
  if (o.clientAuth == ClientAuth::NoClientCert) return Ok();

  // SSL_VERIFY_PEER alone requests a certificate but admits a client that sends none; the extra
  // flag turns that into a failure.
  int mode = SSL_VERIFY_PEER;
  if (o.clientAuth == ClientAuth::RequireAnyClientCert ||
      o.clientAuth == ClientAuth::RequireAndVerifyClientCert) {
    mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  // With a pool, the context already holds its store; without one, the system's default CA
  // locations are used.
  if (caPool != nullptr) {
    // The CA names go into the certificate request, so clients pick a matching certificate.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    if (names == nullptr) return Error{fmt::format("tls: {}", sslReason())};
    for (X509* cert : *caPool) {
      X509_NAME* n = X509_NAME_dup(X509_get_subject_name(cert));
      // A failed push leaves the copy with this function, so it is freed here.
      if (n != nullptr && sk_X509_NAME_push(names, n) == 0) X509_NAME_free(n);
    }
    SSL_CTX_set_client_CA_list(ctx, names);  // takes ownership
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Error{fmt::format("tls: {}", sslReason())};
  }
  auto check = std::make_unique<ClientCheck>();
  check->mode = o.clientAuth;
  check->allowedSans = o.allowedSans;
  // The unique_ptr keeps ownership until the context has accepted the pointer, so a failure here
  // frees the check exactly once.
  if (clientCheckIndex() < 0 || SSL_CTX_set_ex_data(ctx, clientCheckIndex(), check.get()) != 1) {
    return Error{fmt::format("tls: {}", sslReason())};
  }
  static_cast<void>(check.release());  // freed with the context
  SSL_CTX_set_verify(ctx, mode, &verifyClient);
  // Without a session id context a resumed session with a verified client would be refused.
  static const unsigned char kSessionContext[] = "skyvane";
  // The size drops the terminating zero: 8 - 1 = 7 bytes.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  return Ok();
}

}  // namespace

// The chain must not be empty, and its first entry must be the server's own certificate, matching
// key. The caller keeps its references to the chain, key and pool. A null caPool differs from an
// empty one, which trusts nobody.
Result<std::shared_ptr<const TlsSettings>> BuildTlsSettings(const std::vector<x509_st*>& chain,
                                                            evp_pkey_st* key,
                                                            const std::vector<x509_st*>* caPool,
                                                            const TlsOptions& options) {
  OpenSslPtr<X509_STORE> pool;
  if (caPool != nullptr) {
    pool.reset(X509_STORE_new());
    if (!pool) return Error{fmt::format("tls: {}", sslReason())};
    // A certificate the store refuses (a duplicate) is left out; that is no failure.
    for (X509* cert : *caPool) X509_STORE_add_cert(pool.get(), cert);
    // Otherwise a refused duplicate could appear as the reason for a later, unrelated failure.
    ERR_clear_error();
  }
  OpenSslPtr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error{fmt::format("tls: {}", sslReason())};
  if (SSL_CTX_set_min_proto_version(ctx.get(), options.minVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), options.maxVersion) != 1) {
    return Error{fmt::format("tls: {}", sslReason())};
  }
  if (SSL_CTX_use_certificate(ctx.get(), chain.front()) != 1) {
    return Error{fmt::format("tls: certificate refused: {}", sslReason())};
  }
  // Entry 0 is already loaded, so a chain of three adds entries 1 and 2 as intermediates.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), chain[i]) != 1) {
      return Error{fmt::format("tls: chain certificate refused: {}", sslReason())};
    }
  }
  // The key is checked against the loaded certificate, so the certificate has to go in first.
  if (SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Error{fmt::format("tls: private key refused: {}", sslReason())};
  }
  if (pool) SSL_CTX_set_cert_store(ctx.get(), pool.release());  // takes ownership
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (auto r = applyOptions(ctx.get(), options, caPool); !r) return r.error();
  // The settings object is allocated before the context is released, so the context has an owner
  // throughout.
  auto settings = std::make_shared<TlsSettings>();
  settings->ctx = ctx.release();
  return std::shared_ptr<const TlsSettings>(std::move(settings));
}

}  // namespace skyvane
