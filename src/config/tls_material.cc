// The TLS stage of a load: checksums of the TLS files, the key pair, the CA pool and the server
// settings built from them. The key pair is loaded from the very bytes whose checksum is kept, so
// the checksum always describes what is served.
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "config/draft.h"
#include "tls/openssl_ptr.h"
#include "tls/tls_settings.h"

namespace skyvane {
namespace {

using X509Ptr = OpenSslPtr<X509>;
using PkeyPtr = OpenSslPtr<EVP_PKEY>;

// The checksum only tells whether a file's content changed between two loads; confEqual compares
// it in place of the built settings.
std::uint32_t crc32Of(std::string_view data) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  return static_cast<std::uint32_t>(crc);
}

// Owns copies of the decoded bytes, so a block outlives both the PEM text and the OpenSSL buffers
// it came from.
struct PemBlock {
  std::string label;
  bool hasHeaders = false;
  std::string der;
};

// Every PEM block of the text in order; a damaged block is skipped and the scan goes on.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  // The BIO reads the caller's bytes in place without copying them, so the text has to stay alive
  // for the whole scan.
  OpenSslPtr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  while (BIO_ctrl_pending(bio.get()) > 0) {
    // Remembered so that a failed read can be checked for progress below.
    const std::size_t before = BIO_ctrl_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
      PemBlock b;
      b.label = name;
      // A block without headers yields an empty string rather than null, so the first character
      // has to be looked at too.
      b.hasHeaders = header != nullptr && header[0] != '\0';
      b.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
      blocks.push_back(std::move(b));
      // PEM_read_bio hands over three allocations on success; their contents are copied by now,
      // and skipping a free here would leak on every block.
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      continue;
    }
    // The reason must be taken before the queue is cleared, since it decides whether the scan goes
    // on.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    // No start line means that the rest of the text holds no further block. The second test ends
    // the loop when a failed read consumed nothing, which would otherwise repeat forever.
    if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE || BIO_ctrl_pending(bio.get()) >= before) break;
  }
  // OpenSSL's error queue belongs to the thread, so an entry left here could be taken for the
  // failure of a later, unrelated call.
  ERR_clear_error();
  return blocks;
}

X509Ptr parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed. If p stops short of the end, bytes follow the
  // certificate and the block is refused as a whole.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

// Joins the labels with single spaces inside brackets, such as "[CERTIFICATE X509 CRL]" for two
// blocks.
std::string labels(const std::vector<std::string>& skipped) {
  std::string out = "[";
  for (std::size_t i = 0; i < skipped.size(); ++i) out += (i ? " " : "") + skipped[i];
  return out + "]";
}

// Owns the certificates and the key; the raw pointers passed on to BuildTlsSettings are borrowed
// from here.
struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  PkeyPtr key;
};

// PEM certificate chain and private key; the first certificate is the leaf and must carry the
// public half of the key. RSA (PKCS #1 or #8), ECDSA (SEC 1 or PKCS #8) and Ed25519 keys.
Result<KeyPair> loadKeyPair(std::string_view certPem, std::string_view keyPem) {
  // Either text may hold other kinds of block, which are passed over. That lets one file serve as
  // both arguments: the first pass skips its key and the second its certificates.
  KeyPair pair;
  std::vector<std::string> skipped;
  const auto certBlocks = pemBlocks(certPem);
  for (const auto& b : certBlocks) {
    if (b.label != "CERTIFICATE") {
      skipped.push_back(b.label);
      continue;
    }
    X509Ptr cert = parseCertificate(b.der);
    if (!cert) {
      // The number counts certificates only. With a key block first and a damaged second
      // certificate, one certificate is in the chain and the message says #2.
      return Error{
          fmt::format("tls: failed to parse certificate #{} of the chain", pair.chain.size() + 1)};
    }
    pair.chain.push_back(std::move(cert));
  }
  if (pair.chain.empty()) {
    if (certBlocks.empty()) return Error{"tls: failed to find any PEM data in certificate input"};
    return Error{fmt::format(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: {}",
        labels(skipped))};
  }

  // Reused for the key input, so the labels from the certificate pass must not show up in its
  // message.
  skipped.clear();
  const auto keyBlocks = pemBlocks(keyPem);
  const PemBlock* keyBlock = nullptr;
  for (const auto& b : keyBlocks) {
    const std::string_view l = b.label;
    // The suffix is 12 characters long, its leading space included. "EC PRIVATE KEY" has 14, so
    // the last 12 are compared and match; the bare label needs the test of its own.
    if (l == "PRIVATE KEY" || (l.size() > 12 && l.substr(l.size() - 12) == " PRIVATE KEY")) {
      // Points into keyBlocks, which is not changed afterwards and lives until the function
      // returns. The first match wins and later keys are not looked at.
      keyBlock = &b;
      break;
    }
    skipped.push_back(b.label);
  }
  if (keyBlock == nullptr) {
    if (keyBlocks.empty()) return Error{"tls: failed to find any PEM data in key input"};
    return Error{fmt::format(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: {}",
        labels(skipped))};
  }
  const auto* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  // The label plays no part here: the kind of key is worked out from the structure of the DER
  // bytes.
  pair.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size())));
  ERR_clear_error();
  if (!pair.key) return Error{"tls: failed to parse private key"};
  const int type = EVP_PKEY_get_base_id(pair.key.get());
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC && type != EVP_PKEY_ED25519) {
    return Error{"tls: found unknown private key type"};
  }
  // Borrowed from the leaf certificate, so it must not be freed here.
  EVP_PKEY* pub = X509_get0_pubkey(pair.chain.front().get());
  ERR_clear_error();
  if (pub == nullptr) return Error{"tls: unknown public key algorithm"};
  // 1 means equal and 0 means the same type with different values; negative results cover
  // differing types and comparisons that are not supported.
  const int same = EVP_PKEY_eq(pub, pair.key.get());
  if (same == 0) return Error{"tls: private key does not match public key"};
  if (same < 0) return Error{"tls: private key type does not match public key type"};
  return pair;
}

// The CA pool of a CA file: certificates with headers or that do not parse are skipped.
std::vector<X509Ptr> caPoolOf(std::string_view pem) {
  // Unlike the server's own chain, where one bad certificate fails the load, a CA file has no
  // failure here: without a usable certificate the pool is just empty.
  std::vector<X509Ptr> pool;
  for (const auto& b : pemBlocks(pem)) {
    if (b.label != "CERTIFICATE" || b.hasHeaders) continue;
    if (X509Ptr cert = parseCertificate(b.der)) pool.push_back(std::move(cert));
    ERR_clear_error();
  }
  return pool;
}

// The pointers are borrowed, so the source vector must outlive their use.
std::vector<X509*> rawCerts(const std::vector<X509Ptr>& certs) {
  std::vector<X509*> out;
  out.reserve(certs.size());
  for (const X509Ptr& c : certs) out.push_back(c.get());
  return out;
}

// The key pair from PEM texts, the optional CA pool and the settings built from them.
Result<std::shared_ptr<const TlsSettings>> buildSettings(std::string_view certPem,
                                                         std::string_view keyPem,
                                                         const std::vector<X509Ptr>* pool,
                                                         const TlsOptions& options) {
  auto pair = loadKeyPair(certPem, keyPem);
  if (!pair) return pair.error();
  if (pair->chain.empty() || !pair->key) return ErrNoTls;
  // A null pool and an empty one stay distinct: null passes no roots at all, while an empty pool
  // passes a pointer to an empty list.
  const std::vector<X509*> roots = pool ? rawCerts(*pool) : std::vector<X509*>{};
  return BuildTlsSettings(rawCerts(pair->chain), pair->key.get(), pool ? &roots : nullptr, options);
}

}  // namespace

// Can be chained over pieces: Crc32(b, Crc32(a, 0)) equals the checksum of a followed by b.
std::uint32_t Crc32(std::string_view data, std::uint32_t start) {
  uLong crc = start;
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  return static_cast<std::uint32_t>(crc);
}

// Applies the same filter as the pool itself, so blocks that a load would skip are not counted.
std::size_t CountCaCertificates(std::string_view pem) { return caPoolOf(pem).size(); }

Result<std::shared_ptr<const TlsSettings>> BuildServerTls(std::string_view certPem,
                                                          std::string_view keyPem,
                                                          const std::string* caPem,
                                                          const TlsOptions& options) {
  std::optional<std::vector<X509Ptr>> pool;
  if (caPem != nullptr) pool = caPoolOf(*caPem);
  return buildSettings(certPem, keyPem, pool ? &*pool : nullptr, options);
}

// Rewrites the draft in place: paths become canonical and checksums are filled in as the files are
// read. A failure part way leaves the earlier changes in the draft, and load copies them to its
// target even then.
Result<void> LoadTlsMaterial(ConfigDraft& draft) {
  if (!draft.TlsConfig) return Ok();
  if (!draft.TlsConfig->Enabled) {
    draft.TlsConfig.reset();  // a disabled block plays no part at all
    return Ok();
  }
  TlsConfig& t = *draft.TlsConfig;

  // Unset means no CA file was named, which differs from a named file without any usable
  // certificate.
  std::optional<std::vector<X509Ptr>> pool;
  if (t.CaPath) {
    if (auto r = canonizePath(*t.CaPath); !r) return r;
    auto ca = ReadWholeFile(*t.CaPath);
    if (!ca) return ca.error();
    // An empty pool is no failure.
    pool = caPoolOf(*ca);
    t.cksumCA = crc32Of(*ca);
  }

  std::string keyPem;
  if (t.KeyPath) {
    if (auto r = canonizePath(*t.KeyPath); !r) return r;
    auto key = ReadWholeFile(*t.KeyPath);
    if (!key) return key.error();
    keyPem = std::move(*key);
    t.cksumKey = crc32Of(keyPem);
  }

  // Checked only after the CA and key files were read, so an unreadable one of those is reported
  // ahead of the absent certificate path.
  if (!t.CertPath) return ErrNoTls;
  if (auto r = canonizePath(*t.CertPath); !r) return r;
  auto cert = ReadWholeFile(*t.CertPath);
  if (!cert) return cert.error();
  // Without a key file the certificate file holds the key as well.
  auto pair = loadKeyPair(*cert, t.cksumKey ? std::string_view(keyPem) : std::string_view(*cert));
  if (!pair) return pair.error();
  // Set only once the pair has loaded, whereas the CA and key checksums are set as soon as their
  // files are read.
  t.cksumCert = crc32Of(*cert);
  if (pair->chain.empty() || !pair->key) return ErrNoTls;

  const std::vector<X509*> roots = pool ? rawCerts(*pool) : std::vector<X509*>{};
  auto settings = BuildTlsSettings(rawCerts(pair->chain), pair->key.get(), pool ? &roots : nullptr);
  if (!settings) return settings.error();
  t.tlsCfg = std::move(*settings);
  return Ok();
}

}  // namespace skyvane
