#pragma once
// The TLS side of a connection the client opens: the handshake's time limit and the buffers an
// idle connection holds.

#include <chrono>
#include <memory>
#include <optional>

#include "common/clock.h"

namespace skyvane::client {

// When the TLS handshake of a transfer's connection started, while it runs. Shared between the
// transfer and the TLS context of its connection, which may outlive each other (a cancelled
// transfer, a kept connection); used on the client's thread only.
struct HandshakeWatch {
  std::optional<MonotonicClock::time_point> started;
  bool Expired(MonotonicClock::time_point now, std::chrono::nanoseconds limit) const {
    return started && now - *started > limit;
  }
};

// Readies an OpenSSL SSL_CTX that libcurl made for one connection (`sslCtx`): its connections
// release their read and write buffers while idle, and its handshake is timed into `watch` on
// `clock`, from the first handshake message to the end of the handshake. A connection that is
// to resume a session resumes from its own copy, so that the one libcurl keeps for the host
// stays resumable for the next connections. The context holds its own reference to `watch`,
// dropped when OpenSSL frees the context. `clock` outlives the client.
void PrepareTlsContext(void* sslCtx, std::shared_ptr<HandshakeWatch> watch,
                       const MonotonicClock& clock);

}  // namespace skyvane::client
