#include <memory>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "client/tls_handshake.h"
#include "fakes/manual_clock.h"
#include "tls/memory_pair.h"
#include "tls/openssl_ptr.h"

namespace skyvane::client {
namespace {

using skyvane::testing_support::ManualClock;

// libcurl's own keeping of a host's session: the newest one replaces the one kept.
SSL_SESSION* keptByLibcurl = nullptr;
int KeepNewest(SSL* /*ssl*/, SSL_SESSION* session) {
  SSL_SESSION_free(keptByLibcurl);
  keptByLibcurl = session;
  return 1;  // the reference is kept
}

// Connections set up the way libcurl sets up its own: a context with OpenSSL's client session
// cache on and libcurl's callback for new sessions, then readied by the client; one TLS session
// for the host, set on every new connection.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clientCtx_.reset(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(clientCtx_);
    SSL_CTX_set_session_cache_mode(clientCtx_.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_verify(clientCtx_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_sess_set_new_cb(clientCtx_.get(), &KeepNewest);
    PrepareTlsContext(clientCtx_.get(), std::make_shared<HandshakeWatch>(), clock_);
    serverCtx_ = tls::MemoryServerContext(clientCtx_.get());
    ASSERT_TRUE(serverCtx_);
  }
  void TearDown() override {
    SSL_SESSION_free(keptByLibcurl);
    keptByLibcurl = nullptr;
  }

  // One connection offering `session` (none: a full handshake), its server sending `tickets`
  // new tickets. Returns the client's end once the handshake and a record each way are done.
  OpenSslPtr<SSL> Connect(SSL_SESSION* session, int tickets) {
    OpenSslPtr<SSL> client(SSL_new(clientCtx_.get()));
    OpenSslPtr<SSL> server(SSL_new(serverCtx_.get()));
    if (!client || !server) return nullptr;
    if (session != nullptr && SSL_set_session(client.get(), session) != 1) return nullptr;
    SSL_set_num_tickets(server.get(), static_cast<std::size_t>(tickets));
    if (!tls::HandshakeInMemory(client.get(), server.get())) return nullptr;
    return client;
  }

  ManualClock clock_;
  OpenSslPtr<SSL_CTX> clientCtx_;
  OpenSslPtr<SSL_CTX> serverCtx_;
};

TEST_F(SessionTest, TheHostsSessionStaysResumableAfterAConnectionResumedIt) {
  const OpenSslPtr<SSL> first = Connect(nullptr, 2);
  ASSERT_TRUE(first);
  SSL_SESSION* kept = SSL_get1_session(first.get());  // what libcurl keeps for the host
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(SSL_SESSION_is_resumable(kept), 1);
  // The second connection resumes and, as a busy refresh's connections do, brings no new
  // ticket before the third starts: the third must still resume from the same session.
  const OpenSslPtr<SSL> second = Connect(kept, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(SSL_session_reused(second.get()), 1);
  EXPECT_EQ(SSL_SESSION_is_resumable(kept), 1);
  const OpenSslPtr<SSL> third = Connect(kept, 0);
  ASSERT_TRUE(third);
  EXPECT_EQ(SSL_session_reused(third.get()), 1) << "a full handshake where a resumption would do";
  SSL_SESSION_free(kept);
}

TEST_F(SessionTest, TheSessionKeptFromATicketStaysResumableWhenItsConnectionIsDropped) {
  OpenSslPtr<SSL> first = Connect(nullptr, 1);
  ASSERT_TRUE(first);
  ASSERT_NE(keptByLibcurl, nullptr) << "no ticket reached libcurl's callback";
  first.reset();  // freed without a goodbye, as a connection found dead is
  EXPECT_EQ(SSL_SESSION_is_resumable(keptByLibcurl), 1);
  const OpenSslPtr<SSL> second = Connect(keptByLibcurl, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(SSL_session_reused(second.get()), 1) << "a full handshake where a resumption would do";
}

}  // namespace
}  // namespace skyvane::client
