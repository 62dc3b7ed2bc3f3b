// Drives whole sessions of the real server (request reading, router, exposition handler, keep-alive
// and closing) over a socket pair, and checks what comes back: every answer is HTTP/1.1 framed by
// its Content-Length (headers only after HEAD, refusals included), one answer per complete request
// and in order, and nothing at all after a request that cannot be read, which gets 400 (or 431).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "exposer/handler.h"
#include "http/request_parser.h"
#include "http/server.h"
#include "metrics/collector.h"
#include "metrics/registry.h"

namespace {

using skyvane::http::Server;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "server_fuzz: %s\n", what);
    std::abort();
  }
}

// Fails every fifth gathering, so 500 answers are among those checked.
class FlakyCollector : public skyvane::metrics::Collector {
 public:
  skyvane::Result<void> Collect(std::vector<skyvane::metrics::FamilySnapshot>& out) override {
    if (++calls_ % 5 == 0) return skyvane::Error{"collector failed"};
    skyvane::metrics::FamilySnapshot f;
    f.name = "fuzz_up";
    f.help = "Whether the fuzzer runs.";
    f.samples.push_back({"", 1});
    out.push_back(std::move(f));
    return skyvane::Ok();
  }

 private:
  std::atomic<unsigned> calls_{0};
};

Server& TheServer() {
  static Server* server = [] {
    auto* registry = new skyvane::metrics::Registry();
    registry->AddGauge("fuzz_temp", "A labelled gauge.", "station")
        .WithLabelValue("a\"b\\c")
        .Set(1.5);
    registry->AddCollector(std::make_unique<FlakyCollector>());
    auto* router = new skyvane::http::Router();
    router->Handle("GET /metrics", skyvane::exposer::MakeExpositionHandler(*registry));
    return new Server(*router);
  }();
  return *server;
}

// What the server should make of the input, from the same parser run over it in one piece.
struct Expected {
  struct Req {
    bool head = false;
    bool http10 = false;
    bool lastOne = false;  // the answer to it ends the connection
  };
  std::vector<Req> requests;    // complete requests, up to the first that ends the connection
  bool unreadable = false;      // then one 400/431 answer follows the requests above
  bool unreadableHead = false;  // the unreadable request was read as HEAD: no content then
  // The input ends before the unreadable request's header does: the server may have waited for
  // the header's end before judging it, and seen the end of the stream instead.
  bool unreadableMayGoUnanswered = false;
};

Expected Expect(std::string_view rest) {
  Expected e;
  while (!rest.empty()) {
    const std::string_view start = rest;
    skyvane::http::detail::RequestParser parser;
    parser.header_limit(1 << 20);
    parser.body_limit(256 << 10);
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      if (rest.empty()) return e;  // ends mid-request: no answer
      // The header alone first: the server reads no body after "Expect: 100-continue".
      parser.eager(parser.is_header_done());
      const auto used = parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      // A parser asking for more while a whole header lies unread is stuck on a request line
      // the header's end cut short: the server refuses that request.
      if (ec == boost::beast::http::error::need_more &&
          (parser.is_header_done() || rest.find("\r\n\r\n") == std::string_view::npos)) {
        return e;  // ends mid-request: no answer
      }
      if (ec == boost::beast::http::error::body_limit) break;
      if (ec) {
        e.unreadable = true;
        e.unreadableMayGoUnanswered = start.find("\r\n\r\n") == std::string_view::npos;
        e.unreadableHead = parser.request.method.empty() ? start.substr(0, 5) == "HEAD "
                                                         : parser.request.method == "HEAD";
        return e;
      }
      if (parser.is_header_done() && parser.expectContinue && !parser.is_done()) break;
      if (used == 0 && !parser.is_header_done()) return e;
    }
    Expected::Req r;
    r.head = parser.request.method == "HEAD";
    r.http10 = parser.request.version == 10;
    // A body left unread (never asked for, or over the limit) ends the connection; an expectation
    // on a request without a body changes nothing.
    r.lastOne = !parser.keep_alive() || !parser.is_done();
    e.requests.push_back(r);
    if (r.lastOne) return e;
  }
  return e;
}

struct Answer {
  int status = 0;
  bool close = false;
  bool hasLength = false;
};

// Splits the output into answers; aborts on anything that is not a well-framed answer.
std::vector<Answer> Answers(std::string_view out, const Expected& e) {
  std::vector<Answer> answers;
  while (!out.empty()) {
    Check(out.substr(0, 9) == "HTTP/1.1 ", "answer does not begin with HTTP/1.1");
    const auto end = out.find("\r\n\r\n");
    Check(end != std::string_view::npos, "answer header does not end");
    const std::string_view head = out.substr(0, end + 2);
    Answer a;
    Check(head.size() > 13 && head[12] == ' ', "malformed status line");
    a.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::size_t length = 0;
    for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
      const auto eol = head.find("\r\n", pos);
      const std::string_view line = head.substr(pos, eol - pos);
      const auto colon = line.find(": ");
      Check(colon != std::string_view::npos && colon > 0, "malformed header line");
      const auto name = line.substr(0, colon);
      const auto value = line.substr(colon + 2);
      if (name == "Content-Length") {
        Check(!a.hasLength, "two Content-Length fields");
        Check(!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos,
              "bad Content-Length");
        a.hasLength = true;
        length = std::stoul(std::string(value));
      }
      Check(name != "Transfer-Encoding", "chunked answer");
      if (name == "Connection" && value == "close") a.close = true;
      pos = eol + 2;
    }
    out.remove_prefix(end + 4);
    const std::size_t i = answers.size();
    const bool toHead = i < e.requests.size() ? e.requests[i].head : e.unreadableHead;
    if (!toHead) {
      Check(a.hasLength, "answer without Content-Length");
      Check(out.size() >= length, "answer shorter than its Content-Length");
      out.remove_prefix(length);
    }
    answers.push_back(a);
  }
  return answers;
}

// Sends the input (then end of stream) and collects everything until the server closes.
std::string Exchange(std::string_view input) {
  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0,
        "socketpair");
  TheServer().ServeConnected(fds[0]);
  const int fd = fds[1];
  std::string out;
  bool writing = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    Check(std::chrono::steady_clock::now() < deadline, "session did not end within 20 s");
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const auto n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN) input = {};  // the server closed: the rest stays unsent
      if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      char buf[65536];
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Expected e = Expect(input);
  const std::string out = Exchange(input);
  const auto answers = Answers(out, e);

  const std::size_t most = e.requests.size() + (e.unreadable ? 1 : 0);
  Check(answers.size() <= most, "more answers than requests");
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const int s = answers[i].status;
    Check(s == 200 || s == 301 || s == 400 || s == 404 || s == 405 || s == 414 || s == 431 ||
              s == 500,
          "unexpected status");
    if (i + 1 < answers.size()) Check(!answers[i].close, "answer after Connection: close");
  }
  if (e.unreadable && e.unreadableMayGoUnanswered && answers.size() == e.requests.size()) {
    // The server saw the stream end inside the header: nothing is owed for it.
  } else if (answers.size() < most) {
    // The router ended the connection early (a bad target); it says so.
    Check(!answers.empty(), "no answer at all");
    const std::size_t last = answers.size() - 1;
    Check(answers[last].close || (last < e.requests.size() && e.requests[last].http10),
          "answers stopped without Connection: close");
  } else if (e.unreadable) {
    const int s = answers.back().status;
    Check(s == 400 || s == 431, "unreadable request not answered 400 or 431");
    Check(answers.back().close, "400 without Connection: close");
  }
  return 0;
}
