#pragma once
// The answer of one transfer as its header lines arrive: status, reason and header table of the
// answer being received (a new status line starts over: redirects, interim answers).

#include <chrono>
#include <string>
#include <string_view>

#include "client/exchange.h"

namespace skyvane::client {

// One transfer's; used on the client's thread only.
class ResponseCapture {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // One header line as received, line end included or not. True when it ended a header block:
  // the caller then tells when, with MarkReceived.
  bool OnHeaderLine(std::string_view line);
  void MarkReceived(time_point now, std::chrono::system_clock::time_point wallNow) {
    receivedSteady_ = now;
    receivedAt_ = wallNow;
  }

  int Status() const { return status_; }
  const std::string& Reason() const { return reason_; }
  const HeaderTable& Headers() const { return headers_; }
  HeaderTable TakeHeaders() { return std::move(headers_); }
  // Whether the header block of the answer being received has ended.
  bool HeadersDone() const { return headersDone_; }
  // A redirect that the transport follows (a 3xx redirect status with a Location).
  bool IsFollowedRedirect() const;
  // The headers of the final answer have arrived.
  bool FinalAnswer() const { return headersDone_ && status_ >= 200 && !IsFollowedRedirect(); }
  time_point ReceivedSteady() const { return receivedSteady_; }
  std::chrono::system_clock::time_point ReceivedAt() const { return receivedAt_; }

 private:
  HeaderTable headers_;
  int status_ = 0;
  std::string reason_;
  bool headersDone_ = false;
  time_point receivedSteady_;
  std::chrono::system_clock::time_point receivedAt_;
};

}  // namespace skyvane::client
