#include "client/response_capture.h"

namespace skyvane::client {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool ResponseCapture::OnHeaderLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    headers_.clear();
    headersDone_ = false;
    status_ = 0;
    reason_.clear();
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const std::string_view rest = line.substr(sp + 1);
      const std::size_t sp2 = rest.find(' ');
      int v = 0;
      for (const char c : rest.substr(0, sp2)) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > 999) break;
      }
      status_ = v;
      if (sp2 != std::string_view::npos) reason_ = std::string(Trim(rest.substr(sp2 + 1)));
    }
    return false;
  }
  if (headersDone_) return false;  // trailers are not kept
  if (line.empty()) {
    headersDone_ = true;
    return true;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation of the previous header's value.
    for (auto it = headers_.rbegin(); it != headers_.rend(); ++it) {
      if (!it->second.empty()) {
        it->second.back() += ' ';
        it->second.back() += Trim(line);
        break;
      }
    }
    return false;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  headers_[CanonicalHeaderName(Trim(line.substr(0, colon)))].emplace_back(
      Trim(line.substr(colon + 1)));
  return false;
}

bool ResponseCapture::IsFollowedRedirect() const {
  const bool redirectCode =
      status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308;
  return redirectCode && headers_.count("Location") != 0;
}

}  // namespace skyvane::client
