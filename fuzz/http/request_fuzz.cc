// Feeds arbitrary bytes to the request parser and routes what parses, checking the router's
// promises: known statuses only, redirects point at clean paths, cleaning is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http/path.h"
#include "http/request_parser.h"
#include "http/server.h"

namespace {

// Built on the first call and never deleted, so all inputs share one router and no destructor runs
// at exit. The single route leaves other paths and methods to the router's own answers.
const skyvane::http::Router& TheRouter() {
  static const auto* router = [] {
    auto* r = new skyvane::http::Router();
    r->Handle("GET /metrics", [](const skyvane::http::Request&, skyvane::http::Response& res) {
      res.body = "ok\n";
    });
    return r;
  }();
  return *router;
}

// Aborts instead of using assert, which NDEBUG would remove; the fuzzer records the input as a
// crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using skyvane::http::CleanPath;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The path helpers on the raw input.
  const std::string clean = CleanPath(input);
  Check(!clean.empty() && clean.front() == '/');
  Check(CleanPath(clean) == clean);

  skyvane::http::detail::RequestParser parser;
  parser.header_limit(1 << 20);
  parser.body_limit(256 << 10);
  parser.eager(true);
  boost::beast::error_code ec;
  std::string_view rest = input;
  while (!rest.empty() && !parser.is_done()) {
    const auto used = parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    // Stopping when nothing was consumed keeps the loop from spinning on the same bytes.
    if (ec || used == 0) break;
    rest.remove_prefix(used);
  }
  // Only the header must be complete: a request whose body was cut short or refused is still
  // routed.
  if (!parser.is_header_done()) return 0;

  skyvane::http::Response response;
  TheRouter().Serve(parser.request, response);
  const int s = response.status;
  Check(s == 200 || s == 301 || s == 400 || s == 404 || s == 405 || s == 414);
  if (s == 301) {
    std::string location;
    for (const auto& [name, value] : response.headers) {
      if (name == "Location") location = value;
    }
    const auto target = skyvane::http::ParseTarget(location);
    Check(target.has_value());
    // The redirect's path must already be clean, or following it could lead to another redirect.
    Check(CleanPath(target->path) == target->path);
  }
  return 0;
}
