#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skyvane::http {

// A request as the router and handlers see it (the body is never read by this service).
struct Request {
  std::string method;
  std::string target;     // as sent: path and optional query, or "*"
  unsigned version = 11;  // 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;
  // First value of a header, matched without regard to letter case; empty when absent.
  std::string_view Header(std::string_view name) const;
};

// A run of answer bytes kept alive by `owner`: a ready-made text shared by many answers at once
// (the bytes are never copied), or the answer's own buffer.
struct BodyPiece {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// An answer. A handler may give its body as pieces instead of copying it into `body`; the
// server sends them with one gathered write and drops them once the answer is sent.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<BodyPiece> pieces;  // when not empty, the body is these in order and `body` is unused
  bool closeConnection = false;

  std::size_t BodySize() const {
    if (pieces.empty()) return body.size();
    std::size_t n = 0;
    for (const BodyPiece& p : pieces) n += p.bytes.size();
    return n;
  }
  // The whole body as one text: a copy, for tests and tools.
  std::string BodyText() const {
    if (pieces.empty()) return body;
    std::string out;
    out.reserve(BodySize());
    for (const BodyPiece& p : pieces) out += p.bytes;
    return out;
  }
};

using Handler = std::function<void(const Request&, Response&)>;

}  // namespace skyvane::http
