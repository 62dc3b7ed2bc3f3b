// Feeds bytes as a client's to the server side of the TLS stream over an in-memory next layer,
// with the server's own TLS settings: the handshake (and, should it end well, reads and the
// shutdown) must end with an error or success, never a crash, a hang or a leak.
//
// Input: one control byte, then the client's bytes. The control byte's low three bits pick how
// many bytes each transport read returns, so records arrive whole, cut and gathered; the first
// read's bytes are handed to the handshake as already read, as the server's protocol detection
// does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/detail/tls_stream.h"
#include "tls/tls_settings.h"

namespace {

namespace net = boost::asio;
using Stream = skyvane::http::detail::BasicTlsStream<boost::beast::test::stream>;
using error_code = boost::system::error_code;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tls_stream_fuzz: %s\n", what);
    std::abort();
  }
}

// A self-signed P-256 certificate made in memory, once.
std::shared_ptr<const skyvane::TlsSettings> MakeSettings() {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), &X509_free);
  Check(key && cert, "making the key pair failed");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing the certificate failed");
  auto settings = skyvane::BuildTlsSettings({cert.get()}, key.get(), nullptr);
  Check(static_cast<bool>(settings), "building the TLS settings failed");
  return *settings;
}

net::ssl::context& Context() {
  static net::ssl::context* const ctx = [] {
    static const auto settings = MakeSettings();
    SSL_CTX_up_ref(settings->ctx);
    return new net::ssl::context(settings->ctx);
  }();
  return *ctx;
}

constexpr std::size_t kReadSizes[] = {1, 5, 64, 517, 1024, 4096, 16389, 65536};
// Reads after the handshake: each returns at least one byte or ends the stream, and the input is
// bounded, so this only caps a loop that already ends.
constexpr int kMaxReads = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t readSize = kReadSizes[data[0] & 7U];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view first = bytes.substr(0, readSize);

  net::io_context ioc;
  boost::beast::test::stream server(ioc);
  boost::beast::test::stream client(ioc);  // takes what the server sends
  server.connect(client);
  server.read_size(readSize);
  server.append(bytes.substr(first.size()));
  // The peer sends nothing more: reads end with an end of stream once the input is used up.
  server.close_remote();

  Stream tls(std::move(server), Context());
  char plain[4096];
  int reads = 0;
  std::function<void()> readMore;
  readMore = [&] {
    tls.async_read_some(net::buffer(plain), [&](error_code ec, std::size_t n) {
      Check(ec || n > 0, "a read ended well with no bytes");
      if (!ec && ++reads < kMaxReads) {
        readMore();
        return;
      }
      tls.async_shutdown([](error_code) {});
    });
  };
  tls.async_handshake(net::buffer(first.data(), first.size()), [&](error_code ec, std::size_t n) {
    Check(n <= first.size(), "the handshake used more bytes than it was given");
    if (ec) return;
    readMore();
  });
  ioc.run();
  return 0;
}
