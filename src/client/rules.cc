#include "client/rules.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "client/content_decoding.h"

namespace skyvane::client {

bool ShouldResend(const TransferEnd& end, int resends, std::chrono::nanoseconds sinceFirstSent,
                  std::chrono::milliseconds exchangeTimeout, bool runCancelled) {
  // libcurl resends by itself, up to five times, when a kept connection died or an HTTP/2
  // server refused the stream (a GOAWAY after its request limit per connection). With hundreds
  // of streams in flight a server that ends every connection after a few requests can refuse
  // the same request on each new connection. A stream submitted as the GOAWAY arrives can also
  // end in a framing-layer error with nothing of its answer received.
  const bool died = (end.code == TransferCode::SendError || end.code == TransferCode::RecvError) &&
                    end.cause.starts_with("Connection died");
  return (died || end.code == TransferCode::Http2) && !end.cancelled && !end.handshakeTimedOut &&
         !end.overBudget && !end.anyHeaders && resends < kMaxResends &&
         sinceFirstSent < exchangeTimeout && !runCancelled;
}

std::optional<Error> FailureOf(const TransferEnd& end, std::string_view url,
                               const ClientSettings& settings) {
  if (end.cancelled) return NoAnswer(url, "fetch cancelled");
  if (end.handshakeTimedOut) return NoAnswer(url, "TLS handshake timeout");
  if (end.overBudget) return OverBudgetError(url, settings.bodyBudgetBytes);
  if (end.tooLarge) return ErrBodyTooLarge;
  if (end.code == TransferCode::TooManyRedirects) {
    return NoAnswer(url, fmt::format("stopped after {} redirects", settings.maxRedirects));
  }
  // An answer that ends early counts as read, with the bytes received.
  if (end.code == TransferCode::Ok || (end.code == TransferCode::PartialFile && end.finalAnswer)) {
    if (!end.finalAnswer) return NoAnswer(url, "no answer received");
    return std::nullopt;
  }
  // A time-out is a no-answer failure even when part of the body had arrived.
  if (end.code == TransferCode::TimedOut || !end.finalAnswer) return NoAnswer(url, end.cause);
  return Error{fmt::format("reading the answer: {}", end.cause)};
}

Error NoAnswer(std::string_view url, std::string_view why) {
  return Error{fmt::format("Get \"{}\": {}", url, why)};
}

Error OverBudgetError(std::string_view url, std::size_t budgetBytes) {
  return NoAnswer(url, fmt::format("answers in flight passed their shared memory budget of {} MiB",
                                   budgetBytes / (1024 * 1024)));
}

Protocol LearnProtocol(Protocol current, int requestVersion, bool finished, bool multiplex) {
  if (requestVersion == 2 && multiplex) return Protocol::Multiplexed;
  if (requestVersion == 1 || (finished && current == Protocol::Unknown)) return Protocol::Serial;
  return current;
}

long HostConnections(Protocol protocol, std::size_t inFlight, const ClientSettings& settings) {
  if (protocol != Protocol::Multiplexed) return settings.maxHostConnections;
  // libcurl opens a connection for nearly every transfer that finds the others full while one
  // is being set up, so the bound stays; it only grows so that every stream fits.
  const auto needed =
      static_cast<long>((inFlight + kStreamsPerConnection - 1) / kStreamsPerConnection);
  return std::max(settings.maxMultiplexedConnections, needed);
}

std::size_t ActiveTransfers(Protocol protocol, const ClientSettings& settings) {
  constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  if (protocol == Protocol::Unknown) return 1;
  std::size_t bound = settings.maxActiveTransfers > 0 ? settings.maxActiveTransfers : kNoLimit;
  // 0 is libcurl's "no limit" on connections.
  if (protocol == Protocol::Serial && settings.maxHostConnections > 0) {
    bound = std::min(bound, static_cast<std::size_t>(settings.maxHostConnections));
  }
  return bound;
}

bool MayStart(Protocol protocol, std::size_t inFlight, std::size_t unsent,
              const ClientSettings& settings) {
  if (inFlight >= ActiveTransfers(protocol, settings)) return false;
  return protocol != Protocol::Multiplexed || unsent < kUnsentTransfers;
}

long KeptConnections(bool requestsWaiting, const ClientSettings& settings) {
  if (requestsWaiting) return settings.maxIdleConnections;
  return std::min(std::max(settings.maxIdleHostConnections, 1L), settings.maxIdleConnections);
}

}  // namespace skyvane::client
