#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/http_client.h"
#include "fakes/scripted_server.h"
#include "unit/client/client_runs.h"

namespace skyvane::client {
namespace {

using skyvane::testing_support::Answer;
using skyvane::testing_support::ScriptedServer;
using skyvane::testing_support::SeenRequest;
using testing_support::RunAll;

// Takes every free descriptor of the process until released.
class AllDescriptors {
 public:
  AllDescriptors() {
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
      fds_.push_back(fd);
    }
  }
  ~AllDescriptors() { Release(); }
  AllDescriptors(const AllDescriptors&) = delete;
  AllDescriptors& operator=(const AllDescriptors&) = delete;
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// With every request of a fetch in flight at once, a process can run out of descriptors: the
// requests that get no socket fail, each saying why, and the client goes on.
TEST(DescriptorLimitTest, RequestWithoutASocketFailsAlone) {
  ScriptedServer server([](const SeenRequest&) { return Answer(200, "OK", "", "{}"); });
  ClientSettings s;
  s.userAgent = "test";
  HttpClient client(s);
  std::vector<std::string> urls;
  for (int i = 1; i <= 3; ++i) {
    urls.push_back("http://127.0.0.1:" + std::to_string(server.Port()) +
                   "/x?id=" + std::to_string(i));
  }
  {
    AllDescriptors taken;
    const auto out = RunAll(client, urls);
    ASSERT_EQ(out.size(), urls.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_TRUE(out[i].failure) << i;
      EXPECT_EQ(out[i].failure->message, "Get \"" + urls[i] + "\": socket: too many open files");
    }
  }
  for (const auto& o : RunAll(client, urls)) EXPECT_FALSE(o.failure) << o.failure->message;
}

}  // namespace
}  // namespace skyvane::client
