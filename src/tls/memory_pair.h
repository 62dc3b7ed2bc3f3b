#pragma once
// Two TLS endpoints joined in memory: a throwaway server for what must run a real handshake
// without a network (the client's warm-up, tests of the client's TLS handling).

#include <openssl/ssl.h>

#include "tls/openssl_ptr.h"

namespace skyvane::tls {

// A server context with a fresh P-256 key and a self-signed certificate for "localhost", valid
// for an hour; `trusting`, when given, is a client context made to trust that certificate.
// Null when OpenSSL cannot make either.
OpenSslPtr<SSL_CTX> MemoryServerContext(SSL_CTX* trusting);

// Runs the handshake between `client` and `server` (each set to its side here) over a pair of
// memory BIOs that the two SSL objects then own, and one record each way, so that the client
// also takes in the server's session tickets. Returns whether all of it completed.
bool HandshakeInMemory(SSL* client, SSL* server);

}  // namespace skyvane::tls
