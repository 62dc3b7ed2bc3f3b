// The listener: binding the endpoint (one dual-stack socket for a wildcard address), taking over
// the socket a reload kept open, and the accept loop, which pauses while descriptors run out.
#include <fmt/format.h>

#include "common/duration.h"
#include "http/detail/server_core.h"
#include "log/logger.h"

namespace skyvane::http::detail {
namespace {

constexpr auto kFirstAcceptDelay = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptDelay = std::chrono::seconds(1);

bool TemporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

bool IgnorableAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int v = ec.value();
  return v == ECONNABORTED || v == EPROTO || v == EINTR || v == EAGAIN || v == EPERM;
}

// The host as an address: a literal, or the first answer of a lookup.
Result<net::ip::address> Resolve(net::io_context& ioc, const ListenAddr& a) {
  beast::error_code ec;
  auto addr = net::ip::make_address(a.host, ec);
  if (!ec) return addr;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(a.host, a.portText, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Error{fmt::format("listen tcp: lookup {}: no such host", a.host)};
  }
  return results.begin()->endpoint().address();
}

}  // namespace

Result<void> Core::Listen() {
  const Endpoint ep = applied.GetEndpoint();
  EnsureThreads();
  std::shared_ptr<Listener> old = serving.TakeParked();
  if (old) {
    beast::error_code ec;
    if (old->requested == ep.address && old->acceptor.is_open()) {
      // Same address: take the open socket over on a fresh listener, with the new TLS settings.
      auto l = std::make_shared<Listener>(contexts.Accept());
      const auto protocol = old->acceptor.local_endpoint(ec).protocol();
      const auto fd = old->acceptor.release(ec);
      if (!ec) l->acceptor.assign(protocol, fd, ec);
      if (!ec) {
        l->addrText = old->addrText;
        l->requested = old->requested;
        l->tls = MakeTlsContext(ep.tls.get());
        serving.TakeOver(std::move(l));
        return Ok();
      }
    }
    // Another address (or the socket could not be taken over): free the old one first, so
    // the new address may reuse its port.
    old->acceptor.close(ec);
  }

  auto parsed = ParseListenAddress(ep.address);
  if (!parsed) return std::move(parsed).error();
  const ListenAddr& a = *parsed;
  net::ip::address addr;
  if (!a.host.empty()) {
    auto resolved = Resolve(contexts.Io(), a);
    if (!resolved) return std::move(resolved).error();
    addr = *resolved;
  }
  const BindPlan plan =
      PlanBind({.empty = a.host.empty(), .v6 = addr.is_v6(), .unspecified = addr.is_unspecified()});
  const std::string la =
      a.host.empty() ? JoinHostPort("", a.portText) : JoinHostPort(addr.to_string(), a.port);
  beast::error_code ec;
  auto fail = [&](std::string_view op) {
    return Error{fmt::format("listen tcp {}: {}: {}", la, op, ErrText(ec))};
  };

  auto l = std::make_shared<Listener>(contexts.Accept());
  auto& acc = l->acceptor;
  tcp::endpoint bindTo;
  bool opened = false;
  if (plan.dualStack) {
    acc.open(tcp::v6(), ec);
    if (!ec) {
      acc.set_option(net::ip::v6_only(false), ec);
      if (!ec) {
        opened = true;
        bindTo = tcp::endpoint(tcp::v6(), a.port);
      } else {
        acc.close(ec);
      }
    }
  }
  if (!opened) {
    bindTo = !plan.anyAddress ? tcp::endpoint(addr, a.port)
             : plan.v6        ? tcp::endpoint(tcp::v6(), a.port)
                              : tcp::endpoint(tcp::v4(), a.port);
    acc.open(bindTo.protocol(), ec);
    if (ec) return fail("socket");
  }
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acc.bind(bindTo, ec);
  if (ec) return fail("bind");
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  const auto local = acc.local_endpoint(ec);
  l->addrText = ec ? la : EndpointText(local);
  l->requested = ep.address;
  l->tls = MakeTlsContext(ep.tls.get());

  serving.Open(std::move(l), local.port());
  return Ok();
}

awaitable<void> Core::AcceptLoop(std::shared_ptr<Listener> l) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    if (l->closing) break;
    auto [ec, socket] = co_await l->acceptor.async_accept(net::make_strand(contexts.Io()), kTuple);
    if (l->closing) {
      // A connection accepted just as the shutdown came is still answered (and then closed),
      // rather than dropped with its request unread, which the peer would see as a reset.
      if (!ec) HandOver(std::move(socket), l->gen, l->tls);
      break;
    }
    if (ec) {
      if (TemporaryAcceptError(ec)) {
        delay = delay.count() == 0
                    ? kFirstAcceptDelay
                    : std::min(delay * 2, std::chrono::milliseconds(kMaxAcceptDelay));
        log::Plain(fmt::format("http: Accept error: accept tcp {}: accept4: {}; retrying in {}",
                               l->addrText, ErrText(ec), FormatDuration(delay)));
        l->retry.expires_after(delay);
        co_await l->retry.async_wait(kTuple);
        continue;
      }
      if (IgnorableAcceptError(ec)) continue;
      serving.EndAccept(l,
                        Error{fmt::format("accept tcp {}: accept4: {}", l->addrText, ErrText(ec))});
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    HandOver(std::move(socket), l->gen, l->tls);
  }
  serving.EndAccept(l, Ok());
}

}  // namespace skyvane::http::detail
