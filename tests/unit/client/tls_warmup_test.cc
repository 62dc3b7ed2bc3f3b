#include "client/tls_warmup.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace skyvane::client {
namespace {

TEST(TlsWarmup, CompletesAHandshakeAndLeavesNoError) {
  // Twice: a second call (another client in the process) finds the tables made and still works.
  for (int i = 0; i < 2; ++i) {
    ERR_clear_error();
    EXPECT_TRUE(WarmTls()) << "call " << i + 1;
    EXPECT_EQ(ERR_peek_error(), 0UL) << "call " << i + 1;
  }
}

TEST(TlsWarmup, ClearsAnErrorAlreadyQueued) {
  // libcurl reads the thread's queue after its own OpenSSL calls: nothing may be left on it.
  ERR_put_error(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR, __FILE__, __LINE__);
  ASSERT_NE(ERR_peek_error(), 0UL);
  (void)WarmTls();
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

}  // namespace
}  // namespace skyvane::client
