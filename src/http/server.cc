// The metrics server on Boost.Beast/Asio: a small pool of I/O threads, a strand per connection,
// one coroutine per connection. Serving and shutting down live here; the listener, the sessions
// and TLS have their own files, and all of Asio and Beast stays behind detail/.
#include "http/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/cpus.h"
#include "http/detail/server_core.h"

namespace skyvane::http {
namespace detail {

std::string ErrText(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) return "EOF";
  if (ec == beast::error::timeout) return "i/o timeout";
  std::string m = ec.message();
  if (!m.empty() && ec.category() == boost::system::system_category()) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return JoinHostPort(addr.to_string(), ep.port());
}

namespace {

// One I/O thread per CPU the process may run on, at most 4. The affinity mask, not the machine's
// CPU count: threads sharing one allowed CPU only wake each other up, which costs scrape rate
// and latency (figures in docs/performance.md).
unsigned IoThreadCount() { return std::min(UsableCpus(), 4U); }

}  // namespace

void Core::EnsureThreads() {
  const unsigned n = applied.Limits().ioThreads;
  contexts.Start(n > 0 ? n : IoThreadCount());
}

}  // namespace detail

namespace {

namespace net = detail::net;
namespace beast = detail::beast;
using detail::Clock;
using detail::tcp;

// Lets the process hold as many connections as the hard limit allows (the soft limit is often
// 1024). Done once per process.
void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

}  // namespace

struct Server::Impl : detail::Core {
  using Core::Core;
};

Server::Server(const Router& router) : impl_(std::make_unique<Impl>(router)) {
  RaiseOpenFileLimit();
}

Server::~Server() {
  impl_->ending = true;
  impl_->serving.CloseSockets();
  impl_->contexts.Stop();
  impl_->serving.Release();
  impl_->contexts.Destroy();
}

void Server::Apply(Endpoint endpoint) { impl_->applied.SetEndpoint(std::move(endpoint)); }

void Server::SetLimits(const ServerLimits& limits) { impl_->applied.SetLimits(limits); }

void Server::OnBurstEnd(std::function<void()> done) { impl_->conns.SetBurstHook(std::move(done)); }

void Server::OnIoThreadCaught(std::function<void()> caught) {
  impl_->contexts.OnIoThreadCaught(std::move(caught));
}

unsigned short Server::BoundPort() const { return impl_->serving.BoundPort(); }

void Server::ServeConnected(int fd) {
  auto& im = *impl_;
  im.EnsureThreads();
  // Outside serving it belongs to the next serve, so it is not taken for one that drained.
  const std::uint64_t gen = im.serving.ConnGeneration();
  tcp::socket socket(net::make_strand(im.contexts.Io()));
  beast::error_code ec;
  socket.assign(tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  im.StartConn(std::move(socket), gen, nullptr);
}

Result<void> Server::Listen() { return impl_->Listen(); }

Result<void> Server::Serve() {
  auto& im = *impl_;
  return im.serving.Serve([&im](const std::shared_ptr<detail::Listener>& l) {
    net::co_spawn(
        l->acceptor.get_executor(), im.AcceptLoop(l), [&im, l](const std::exception_ptr& e) {
          if (!e) return;
          // Serving must end even if the loop broke; its waiter is told why.
          std::string what = "accept loop failed";
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            what = ex.what();
          }
          im.serving.EndAccept(l, Error{fmt::format("accept tcp {}: {}", l->addrText, what)});
        });
  });
}

Result<void> Server::Shutdown(bool keepListeningSocket) {
  auto& im = *impl_;
  const ServerLimits lim = im.applied.Limits();
  const std::uint64_t drainGen = im.serving.Shutdown(keepListeningSocket);
  // Close what may be closed, then wait until a connection ends or a draining one moves on,
  // a new connection becomes old enough to count as idle, or the grace runs out.
  const auto graceEnd = Clock::now() + lim.shutdownGrace;
  for (;;) {
    const auto now = Clock::now();
    const bool forced = now >= graceEnd;
    const detail::DrainScan scan = im.CloseIdle(drainGen, forced, now);
    if (!scan.left) break;
    std::optional<Clock::time_point> wake = scan.nextIdle;
    if (!forced) wake = wake ? std::min(*wake, graceEnd) : graceEnd;
    im.conns.WaitMoved(scan.events, wake);
  }
  return Ok();
}

}  // namespace skyvane::http
