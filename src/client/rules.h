#pragma once
// The client's decisions about one ended transfer and about the service's protocol, as pure
// functions of what was seen, so that each rule is tested on its own.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "client/settings.h"
#include "common/result.h"

namespace skyvane::client {

// How the transport ended a transfer, in the terms the rules need.
enum class TransferCode {
  Ok,
  PartialFile,  // the answer ended before its announced length
  TooManyRedirects,
  TimedOut,
  SendError,
  RecvError,
  Http2,  // an HTTP/2 framing-layer error
  Other,
};

// What is known about a transfer when it ends.
struct TransferEnd {
  TransferCode code = TransferCode::Ok;
  std::string_view cause;  // the transport's words for a failure
  bool cancelled = false;  // its run was cancelled while it was in flight
  bool handshakeTimedOut = false;
  bool overBudget = false;   // gave its body up to keep all bodies within the shared budget
  bool tooLarge = false;     // its body passed the bound of one answer
  bool anyHeaders = false;   // a whole header block of some answer (a redirect's too) arrived
  bool finalAnswer = false;  // the final answer's headers arrived: status 200 or more, no redirect
};

// Times a request is sent again after the transport gave up resending it by itself.
inline constexpr int kMaxResends = 3;

// Whether the request is sent again: the transport gave up after resending it itself because
// nothing of the answer came back (a kept connection died, or an HTTP/2 server refused the
// stream), or a stream ended in a framing-layer error before any answer header, and the request
// still has time left of its own bound. `sinceFirstSent` runs from its first sending.
bool ShouldResend(const TransferEnd& end, int resends, std::chrono::nanoseconds sinceFirstSent,
                  std::chrono::milliseconds exchangeTimeout, bool runCancelled);

// The failure of a transfer that ended, or none when its final answer is to be read.
std::optional<Error> FailureOf(const TransferEnd& end, std::string_view url,
                               const ClientSettings& settings);

// The failure of a request that got no answer: Get "<url>": <why>.
Error NoAnswer(std::string_view url, std::string_view why);

// The failure of a transfer that gave up its body's memory to keep all bodies in the budget.
Error OverBudgetError(std::string_view url, std::size_t budgetBytes);

// The service's protocol as learnt from the requests sent.
enum class Protocol { Unknown, Multiplexed, Serial };

// The protocol after a transfer's request went out as HTTP/`requestVersion` (0: not sent yet),
// or the transfer `finished`: HTTP/2 (when multiplexing is allowed) makes it Multiplexed,
// HTTP/1.x Serial, and a transfer that ends while it is still unknown makes it Serial.
Protocol LearnProtocol(Protocol current, int requestVersion, bool finished, bool multiplex);

// Streams an HTTP/2 server is counted on to allow per connection: the least the protocol's
// specification recommends (100), libcurl's own default, and a common server setting.
inline constexpr std::size_t kStreamsPerConnection = 100;

// Connections at once to the service for the protocol learnt so far, with `inFlight` transfers
// started: over HTTP/2 enough for all of them to have a stream, at kStreamsPerConnection each,
// and never fewer than the multiplexed bound.
long HostConnections(Protocol protocol, std::size_t inFlight, const ClientSettings& settings);
// How many transfers may be in flight at once: one while the protocol is unknown (its connection
// tells whether the others can share one); then no limit but the settings' bounds on transfers
// and, for connections that carry one request at a time, on connections.
std::size_t ActiveTransfers(Protocol protocol, const ClientSettings& settings);
// Transfers started whose request has not gone out yet, at most, once the service is seen to
// multiplex. Beyond the streams of its connections they wait inside the transport, which looks
// through all of them whenever any transfer ends and lets them go on one at a time: tens of
// thousands waiting there cost more than the requests themselves, and the last of them run out
// of time before they are sent. A fetch of up to this many still starts every request at once:
// with fewer, the streams pile onto one connection, and a service that sends GOAWAY after a few
// requests refuses some of them more often than they are sent again.
inline constexpr std::size_t kUnsentTransfers = 1000;
// Whether a queued request may start now, with `inFlight` transfers started of which `unsent`
// have not sent their request yet.
bool MayStart(Protocol protocol, std::size_t inFlight, std::size_t unsent,
              const ClientSettings& settings);
// How many connections the pool keeps once their transfers end: all of them, up to the bound on
// idle connections, while requests wait to be started (they will reuse them); the idle
// connections to one host otherwise.
long KeptConnections(bool requestsWaiting, const ClientSettings& settings);

}  // namespace skyvane::client
