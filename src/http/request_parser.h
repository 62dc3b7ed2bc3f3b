#pragma once

// Internal to the server (and its fuzz target): includes Beast.
#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/message.h"

namespace skyvane::http::detail {

namespace bhttp = boost::beast::http;
namespace beast = boost::beast;

// Parses a request straight into the handlers' Request, keeping every header field as sent
// (Beast's own field container cannot hold a value over 64 KiB) and dropping any body.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  Request request;
  bool expectContinue = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code& ec) override {
    ec = {};
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    request.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    ec = {};
    if (name == bhttp::field::expect && beast::iequals(value, "100-continue")) {
      expectContinue = true;
    }
    request.headers.emplace_back(std::string(nameText.data(), nameText.size()),
                                 std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }
};

}  // namespace skyvane::http::detail
