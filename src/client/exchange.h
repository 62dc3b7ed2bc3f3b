#pragma once
// One station exchange as the client completed it: what was sent and what came back.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skyvane::client {

// Header names (in canonical form, e.g. "Content-Type") with their values in received order.
using HeaderTable = std::map<std::string, std::vector<std::string>>;

// The first value of a header, or empty.
std::string_view FirstValue(const HeaderTable& headers, const std::string& name);

// "content-type" -> "Content-Type"; names holding bytes outside the token set stay as they are.
std::string CanonicalHeaderName(std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // the full URL as sent, real key included
  HeaderTable headers;
};

struct HttpResponse {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  std::string proto;   // "HTTP/1.1", "HTTP/2.0"
  HeaderTable headers;
  std::string body;  // decoded
  std::chrono::system_clock::time_point receivedAt;
  std::chrono::nanoseconds duration{0};  // from sending to the arrival of the headers
};

struct Exchange {
  HttpRequest request;
  std::optional<HttpResponse> response;  // absent when no answer was received
};

// The standard reason phrase of a status code, or empty.
std::string_view ReasonPhrase(int code);

}  // namespace skyvane::client
