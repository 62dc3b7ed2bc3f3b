/*
 * Pins the client's decision rules as functions of plain values, without a network or a clock:
 * whether to send a request again, what error a finished transfer gives, which protocol a host
 * speaks, and how many connections and transfers to allow. The rules build on each other, as the
 * protocol that LearnProtocol settles on is an input to the connection and transfer limits. Larger
 * rule sets are parameterized tables with named rows; the smaller ones loop over local Case
 * structs.
 */
#include "client/rules.h"

#include <chrono>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skyvane::client {
namespace {

using namespace std::chrono_literals;

// This cause separates a dead connection from other send and receive failures: RecvError with
// "Connection reset" is not sent again.
constexpr std::string_view kDied = "Connection died, tried 5 times before giving up";

// The defaults describe a first attempt in a run that goes on; resends counts the repeats already
// made.
struct ResendCase {
  std::string testName;
  TransferEnd end;
  int resends = 0;
  std::chrono::nanoseconds elapsed{0};
  bool runCancelled = false;
  bool want = false;
};
void PrintTo(const ResendCase& c, std::ostream* os) { *os << c.testName; }

// Leaves the flags at their defaults, so a row that uses End alone describes a transfer that ended
// before any header arrived.
TransferEnd End(TransferCode code, std::string_view cause = {}) {
  TransferEnd e;
  e.code = code;
  e.cause = cause;
  return e;
}
// Takes a pointer to member so that a row can name the one flag it sets. Calls nest around End or
// Final.
TransferEnd With(TransferEnd e, bool TransferEnd::*flag) {
  e.*flag = true;
  return e;
}

class ShouldResendTest : public testing::TestWithParam<ResendCase> {};

TEST_P(ShouldResendTest, Decides) {
  const ResendCase& c = GetParam();
  // The time limit is 60 seconds for every row, so a row's elapsed time has to be read against
  // that.
  EXPECT_EQ(ShouldResend(c.end, c.resends, c.elapsed, 60s, c.runCancelled), c.want);
}

// A request is sent again only if no header has arrived, the failure is a dead connection or an
// HTTP/2 framing error, and resends and time are left. Both bounds are exclusive: kMaxResends - 1
// earlier resends still allow one more and kMaxResends do not, and 60 s elapsed of 60 s is too
// late. The cancelled, handshake and budget rows use Http2, the code that the framing row sends
// again, to show that the flag decides.
INSTANTIATE_TEST_SUITE_P(
    Table, ShouldResendTest,
    testing::ValuesIn(std::vector<ResendCase>{
        {"ConnectionDiedOnReceive", End(TransferCode::RecvError, kDied), 0, 1s, false, true},
        {"ConnectionDiedOnSend", End(TransferCode::SendError, kDied), 0, 1s, false, true},
        {"OtherReceiveFailure", End(TransferCode::RecvError, "Connection reset"), 0, 1s, false,
         false},
        {"FramingErrorBeforeHeaders", End(TransferCode::Http2, "Error in the HTTP2 framing layer"),
         0, 1s, false, true},
        {"FramingErrorAfterHeaders",
         With(End(TransferCode::Http2, "framing"), &TransferEnd::anyHeaders), 0, 1s, false, false},
        {"DiedAfterHeaders", With(End(TransferCode::RecvError, kDied), &TransferEnd::anyHeaders), 0,
         1s, false, false},
        {"TimedOut", End(TransferCode::TimedOut, "Operation timed out"), 0, 1s, false, false},
        {"Succeeded", End(TransferCode::Ok), 0, 1s, false, false},
        {"LastOfTheResends", End(TransferCode::RecvError, kDied), kMaxResends - 1, 1s, false, true},
        {"ResendsUsedUp", End(TransferCode::RecvError, kDied), kMaxResends, 1s, false, false},
        {"NoTimeLeft", End(TransferCode::RecvError, kDied), 0, 60s, false, false},
        {"RunCancelled", End(TransferCode::RecvError, kDied), 0, 1s, true, false},
        {"TransferCancelled", With(End(TransferCode::Http2), &TransferEnd::cancelled), 0, 1s, false,
         false},
        {"HandshakeTimedOut", With(End(TransferCode::Http2), &TransferEnd::handshakeTimedOut), 0,
         1s, false, false},
        {"OverBudget", With(End(TransferCode::Http2), &TransferEnd::overBudget), 0, 1s, false,
         false},
    }),
    [](const auto& p) { return p.param.testName; });

struct FailureCase {
  std::string testName;
  TransferEnd end;
  std::optional<std::string> want;  // none: the answer is read
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.testName; }

// Describes a transfer whose final answer had begun to arrive. Rows wrap it around End to show how
// the same code is judged after the headers.
TransferEnd Final(TransferEnd e) {
  e.anyHeaders = true;
  e.finalAnswer = true;
  return e;
}

class FailureOfTest : public testing::TestWithParam<FailureCase> {};

TEST_P(FailureOfTest, Names) {
  ClientSettings s;
  // Set explicitly because the "OverBudget" row expects the number in its message: 64 * 1024 *
  // 1024 bytes are reported as 64 MiB.
  s.bodyBudgetBytes = 64 * 1024 * 1024;
  const std::optional<Error> got = FailureOf(GetParam().end, "https://h/p?x=1", s);
  if (!GetParam().want) {
    // The streamed message is evaluated only when the check fails, which is when got holds an
    // error.
    EXPECT_FALSE(got) << got->message;
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message, *GetParam().want);
  }
}

// Repeats the URL passed to FailureOf above, so the two must change together.
const std::string kGet = "Get \"https://h/p?x=1\": ";

// The flags outrank the code: a cancelled transfer fails even with Ok and a final answer. A body
// that ends early is accepted once the final headers are in, but is a failure before them. After
// the headers, receive and stream errors read "reading the answer", while a timeout keeps the
// "Get" prefix. An oversized body has neither prefix. For a handshake timeout or too many
// redirects, the client's own wording replaces the cause.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureOfTest,
    testing::ValuesIn(std::vector<FailureCase>{
        {"Answered", Final(End(TransferCode::Ok)), std::nullopt},
        {"EndedEarlyAfterTheHeaders", Final(End(TransferCode::PartialFile, "partial")),
         std::nullopt},
        {"EndedEarlyBeforeTheHeaders", End(TransferCode::PartialFile, "partial"), kGet + "partial"},
        {"DoneWithoutAFinalAnswer", End(TransferCode::Ok), kGet + "no answer received"},
        {"Cancelled", With(Final(End(TransferCode::Ok)), &TransferEnd::cancelled),
         kGet + "fetch cancelled"},
        {"HandshakeTimedOut", With(End(TransferCode::TimedOut), &TransferEnd::handshakeTimedOut),
         kGet + "TLS handshake timeout"},
        {"OverBudget", With(Final(End(TransferCode::Other)), &TransferEnd::overBudget),
         kGet + "answers in flight passed their shared memory budget of 64 MiB"},
        {"TooLarge", With(Final(End(TransferCode::Other)), &TransferEnd::tooLarge),
         "response body too large"},
        {"TooManyRedirects", End(TransferCode::TooManyRedirects, "Maximum (10) redirects"),
         kGet + "stopped after 10 redirects"},
        {"TimedOutAfterTheHeaders",
         Final(End(TransferCode::TimedOut, "Operation timed out after 60000 milliseconds")),
         kGet + "Operation timed out after 60000 milliseconds"},
        {"RefusedConnection", End(TransferCode::Other, "Failed to connect"),
         kGet + "Failed to connect"},
        {"ReadFailureAfterTheHeaders", Final(End(TransferCode::RecvError, "reset by peer")),
         "reading the answer: reset by peer"},
        {"StreamResetAfterTheHeaders", Final(End(TransferCode::Http2, "stream 9 was reset")),
         "reading the answer: stream 9 was reset"},
    }),
    [](const auto& p) { return p.param.testName; });

// A requestVersion of 0 means that no request has gone out yet; 1 and 2 are the HTTP major
// versions used.
struct ProtocolCase {
  std::string testName;
  Protocol current;
  int requestVersion;
  bool finished, multiplex;
  Protocol want;
};
void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.testName; }

class LearnProtocolTest : public testing::TestWithParam<ProtocolCase> {};

TEST_P(LearnProtocolTest, Learns) {
  const ProtocolCase& c = GetParam();
  EXPECT_EQ(LearnProtocol(c.current, c.requestVersion, c.finished, c.multiplex), c.want);
}

// The version actually used overrides what was known, in both directions. HTTP/2 counts as
// Multiplexed only while multiplexing is on. A transfer that ends unsent turns Unknown into
// Serial, so the host does not stay undecided, but it does not change a protocol already learned.
INSTANTIATE_TEST_SUITE_P(
    Table, LearnProtocolTest,
    testing::ValuesIn(std::vector<ProtocolCase>{
        {"NothingSentYet", Protocol::Unknown, 0, false, true, Protocol::Unknown},
        {"SentOverHttp2", Protocol::Unknown, 2, false, true, Protocol::Multiplexed},
        {"SentOverHttp1", Protocol::Unknown, 1, false, true, Protocol::Serial},
        {"EndedUnsent", Protocol::Unknown, 0, true, true, Protocol::Serial},
        {"Http2WithoutMultiplexing", Protocol::Unknown, 2, true, false, Protocol::Serial},
        {"Http2WithoutMultiplexingInFlight", Protocol::Serial, 2, false, false, Protocol::Serial},
        {"ServiceMovedToHttp1", Protocol::Multiplexed, 1, false, true, Protocol::Serial},
        {"ServiceMovedToHttp2", Protocol::Serial, 2, false, true, Protocol::Multiplexed},
        {"KnownStaysWhenUnsentEnds", Protocol::Multiplexed, 0, true, true, Protocol::Multiplexed},
    }),
    [](const auto& p) { return p.param.testName; });

// Over HTTP/2 few connections, but enough for every transfer in flight to have a stream;
// otherwise no limit (libcurl's 0): one connection per request.
TEST(HostConnectionsTest, EnoughStreamsForEveryTransferElseNoLimit) {
  ClientSettings s;
  struct Case {
    Protocol protocol;
    std::size_t inFlight;
    long want;
  };
  // With default settings, Multiplexed gives at least 4 connections and otherwise one per 100
  // transfers, rounded up: 400 fit on 4, 401 need 5 and 10,000 need 100.
  for (const auto& c :
       {Case{Protocol::Multiplexed, 0, 4}, Case{Protocol::Multiplexed, 400, 4},
        Case{Protocol::Multiplexed, 401, 5}, Case{Protocol::Multiplexed, 10'000, 100},
        Case{Protocol::Serial, 10'000, 0}, Case{Protocol::Unknown, 1, 0}}) {
    EXPECT_EQ(HostConnections(c.protocol, c.inFlight, s), c.want) << c.inFlight;
  }
}

// Every request of a run starts at once once the protocol is known; only bounds a client is
// given explicitly hold some back.
TEST(ActiveTransfersTest, NoLimitUnlessOneIsSet) {
  constexpr auto kNoLimit = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* name;
    Protocol protocol;
    long hostConnections;
    std::size_t activeTransfers, want;
  };
  // A bound of 0 means unset. Until the protocol is known, one transfer goes ahead alone. Serial
  // takes the smaller of the bounds that are set, so 64 connections and 8 transfers give 8.
  // Multiplexed ignores the connection bound, since one connection carries many transfers.
  for (const auto& c : {
           Case{"UnknownOneGoesFirst", Protocol::Unknown, 0, 0, 1},
           Case{"SerialNoLimit", Protocol::Serial, 0, 0, kNoLimit},
           Case{"MultiplexedNoLimit", Protocol::Multiplexed, 0, 0, kNoLimit},
           Case{"SerialOnePerConnection", Protocol::Serial, 64, 0, 64},
           Case{"SerialTransferBound", Protocol::Serial, 64, 8, 8},
           Case{"SerialTransferBoundOnly", Protocol::Serial, 0, 8, 8},
           Case{"MultiplexedIgnoresConnections", Protocol::Multiplexed, 64, 0, kNoLimit},
           Case{"MultiplexedTransferBound", Protocol::Multiplexed, 64, 512, 512},
       }) {
    ClientSettings s;
    s.maxHostConnections = c.hostConnections;
    s.maxActiveTransfers = c.activeTransfers;
    EXPECT_EQ(ActiveTransfers(c.protocol, s), c.want) << c.name;
  }
  // Checks the defaults themselves, because the rows above overwrite both bounds.
  const ClientSettings defaults;
  EXPECT_EQ(ActiveTransfers(Protocol::Serial, defaults), kNoLimit);
  EXPECT_EQ(ActiveTransfers(Protocol::Multiplexed, defaults), kNoLimit);
}

TEST(MayStartTest, MultiplexedWaitsWhileManyRequestsAreUnsent) {
  struct Case {
    const char* name;
    Protocol protocol;
    std::size_t activeTransfers, inFlight, unsent;
    bool want;
  };
  // The rows sit on either side of each limit. With Multiplexed, kUnsentTransfers - 1 unsent
  // requests still let another start and kUnsentTransfers do not, while 50,000 already sent hold
  // nothing back. Serial ignores the unsent count, and a transfer bound of 8 with 8 in flight
  // refuses the next.
  for (const auto& c : {
           Case{"UnknownFirst", Protocol::Unknown, 0, 0, 0, true},
           Case{"UnknownSecondWaits", Protocol::Unknown, 0, 1, 1, false},
           Case{"MultiplexedManySent", Protocol::Multiplexed, 0, 50'000, 0, true},
           Case{"MultiplexedBelowUnsentBound", Protocol::Multiplexed, 0, 500, kUnsentTransfers - 1,
                true},
           Case{"MultiplexedAtUnsentBound", Protocol::Multiplexed, 0, 500, kUnsentTransfers, false},
           Case{"MultiplexedTransferBound", Protocol::Multiplexed, 512, 512, 0, false},
           Case{"SerialUnsentDoNotCount", Protocol::Serial, 0, 10'000, 10'000, true},
           Case{"SerialTransferBound", Protocol::Serial, 8, 8, 0, false},
       }) {
    ClientSettings s;
    s.maxActiveTransfers = c.activeTransfers;
    EXPECT_EQ(MayStart(c.protocol, c.inFlight, c.unsent, s), c.want) << c.name;
  }
}

// Each kept connection holds its TLS state (about 30 KiB with libcurl 7.88); keeping all the
// fetch opened, 64 at 1,000 stations, was a third of the memory at rest.
TEST(KeptConnectionsRuleTest, AllWhileRequestsWaitThenTheHostsIdleBound) {
  ClientSettings s;
  s.maxIdleConnections = 100;
  s.maxIdleHostConnections = 5;
  struct Case {
    bool waiting;
    long hostIdle, want;
  };
  // While requests wait, the total of 100 applies whatever the host bound is. Afterwards the host
  // bound applies, held between 1 and that total: 0 becomes 1 and 1000 becomes 100.
  for (const auto& c : {Case{true, 5, 100}, Case{false, 5, 5}, Case{false, 0, 1},
                        Case{false, 1000, 100}, Case{true, 1000, 100}}) {
    s.maxIdleHostConnections = c.hostIdle;
    EXPECT_EQ(KeptConnections(c.waiting, s), c.want) << c.waiting << " " << c.hostIdle;
  }
  // The default follows the machine, so the expected value is computed: 4 usable CPUs give 5.
  EXPECT_EQ(ClientSettings{}.maxIdleHostConnections, static_cast<long>(UsableCpus()) + 1);
}

}  // namespace
}  // namespace skyvane::client
