#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "common/text.h"
#include "http/path.h"
#include "http/server.h"

namespace skyvane::http {
namespace {

// The longest header value the answer writer can carry (its field sizes are 16-bit, counting
// the ": " that follows the name).
constexpr std::size_t kMaxFieldValue = 65535 - 2;

// Replaces the whole header list, so a header such as Allow has to be added after this call.
void PlainError(Response& response, int status, std::string body) {
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}};
  response.body = std::move(body);
  // The session sends pieces instead of the body when there are any, so leftovers would hide the
  // error text.
  response.pieces.clear();
}

}  // namespace

// The first matching field wins. An absent field and an empty value both give an empty view; the
// view is valid only while the headers stay unchanged.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

struct Router::Impl {
  struct Route {
    std::set<std::string> methods;  // empty: any method
    Handler handler;                // for the methods above
    Handler anyHandler;             // a pattern without a method
  };
  std::map<std::string, Route, std::less<>> routes;  // by path
  // Without a gate a request takes no lock.
  std::atomic<bool> gated{false};
  mutable std::mutex gateMutex;
  std::shared_ptr<const AccessGate> gate;
};

void Router::SetGate(std::shared_ptr<const AccessGate> gate) {
  std::lock_guard lock(impl_->gateMutex);
  impl_->gated = gate != nullptr;
  impl_->gate = std::move(gate);
}

std::shared_ptr<const AccessGate> Router::CurrentGate() const {
  if (!impl_->gated.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(impl_->gateMutex);
  return impl_->gate;
}

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Router::~Router() = default;

void Router::Handle(const std::string& pattern, Handler handler) {
  const auto space = pattern.find(' ');
  // "GET /metrics" is stored under "/metrics"; patterns for the same path share one Route.
  auto& route = impl_->routes[space == std::string::npos ? pattern : pattern.substr(space + 1)];
  if (space == std::string::npos) {
    route.anyHandler = std::move(handler);
    return;
  }
  const std::string method = pattern.substr(0, space);
  route.methods.insert(method);
  if (method == "GET") route.methods.insert("HEAD");
  route.handler = std::move(handler);
}

void Router::Serve(const Request& request, Response& response) const {
  if (request.target == "*") {
    response.headers.clear();
    response.body.clear();
    response.pieces.clear();
    if (request.method == "OPTIONS") {
      response.status = 200;
      response.headers.emplace_back("Content-Length", "0");
    } else {
      response.status = 400;
      // An HTTP/1.0 peer closes by default; a 1.1 peer is told.
      if (request.version >= 11) {
        response.headers.emplace_back("Connection", "close");
        response.closeConnection = true;
      }
    }
    return;
  }
  const auto target = ParseTarget(request.target);
  if (!target) {
    PlainError(response, 400, "400 Bad Request");
    response.closeConnection = true;
    return;
  }
  const std::string clean = CleanPath(target->path);
  if (clean != target->path) {
    std::string location = EscapePath(clean);
    if (!target->rawQuery.empty()) location += "?" + target->rawQuery;
    if (location.size() > kMaxFieldValue) {
      // No header can carry it: say so rather than fail while writing the answer.
      PlainError(response, 414, "414 URI Too Long\n");
      return;
    }
    response.status = 301;
    response.headers = {{"Location", location}};
    response.body.clear();
    response.pieces.clear();
    if (request.method == "GET" || request.method == "HEAD") {
      response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      response.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    return;
  }
  // An escaped slash belongs to its segment, so "/a%2Fb" never matches the route "/a/b".
  const bool escapedSlash = target->rawPath.find("%2F") != std::string::npos ||
                            target->rawPath.find("%2f") != std::string::npos;
  const auto it = escapedSlash ? impl_->routes.end() : impl_->routes.find(target->path);
  if (it == impl_->routes.end()) {
    PlainError(response, 404, "404 page not found\n");
    return;
  }
  const auto& route = it->second;
  if (route.methods.count(request.method) != 0 && route.handler) {
    route.handler(request, response);
    return;
  }
  if (route.anyHandler) {
    route.anyHandler(request, response);
    return;
  }
  std::string allow;
  for (const auto& m : route.methods) {  // std::set: ascending order
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  PlainError(response, 405, "Method Not Allowed\n");
  response.headers.emplace_back("Allow", allow);
}

}  // namespace skyvane::http
