#pragma once

// Internal to the server (and its fuzz target): includes Beast.
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/message.h"

namespace skyvane::http::detail {

namespace bhttp = boost::beast::http;
namespace beast = boost::beast;

// Parses a request straight into the handlers' Request, keeping every header field as sent
// (Beast's own field container cannot hold a value over 64 KiB) and dropping any body.
//
// Beast is lenient where a lenient server invites request smuggling: a Transfer-Encoding
// without a final "chunked" is ignored (the body is then read as the next request), a
// Content-Length beside such a Transfer-Encoding or given as a list is taken, and folded
// header lines are joined. Here every message whose length is not certain is an error, so the
// server answers 400 and reads nothing more from the connection.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  Request request;
  bool expectContinue = false;

 private:
  bool folded_ = false;
  bool sawTransferEncoding_ = false;
  bool chunkedLast_ = false;
  bool chunkedEarlier_ = false;
  int contentLengths_ = 0;
  bool badContentLength_ = false;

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
    } else if (name == bhttp::field::transfer_encoding) {
      // Several fields form one list; only a single "chunked" at its very end frames a body.
      sawTransferEncoding_ = true;
      NoteCodings(std::string_view(value.data(), value.size()));
    } else if (name == bhttp::field::content_length) {
      ++contentLengths_;
      if (value.empty() || value.find_first_not_of("0123456789") != beast::string_view::npos) {
        badContentLength_ = true;
      }
    }
    if (Folded(nameText, value)) folded_ = true;
    request.headers.emplace_back(std::string(nameText.data(), nameText.size()),
                                 std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code& ec) override {
    ec = {};
    if (sawTransferEncoding_ && (!chunkedLast_ || !chunked() || chunkedEarlier_ ||
                                 contentLengths_ > 0 || request.version < 11)) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    if (badContentLength_ || contentLengths_ > 1) {
      ec = bhttp::error::bad_content_length;
      return;
    }
    if (folded_) ec = bhttp::error::bad_value;
  }
  void NoteCodings(std::string_view list) {
    for (;;) {
      const auto comma = list.find(',');
      auto element = list.substr(0, comma);
      const auto first = element.find_first_not_of(" \t");
      element = first == std::string_view::npos ? std::string_view() : element.substr(first);
      element = element.substr(0, element.find_last_not_of(" \t") + 1);
      if (!element.empty()) {
        if (chunkedLast_) chunkedEarlier_ = true;
        // "chunked" takes no parameters; a coding named chunked anywhere else is an error too.
        const auto name = element.substr(0, element.find_first_of(" \t;"));
        chunkedLast_ = beast::iequals(element, "chunked");
        if (!chunkedLast_ && beast::iequals(name, "chunked")) chunkedEarlier_ = true;
      }
      if (comma == std::string_view::npos) return;
      list.remove_prefix(comma + 1);
    }
  }

  // Whether Beast joined continuation lines (obs-fold) into this value. The name, the colon and
  // the blanks after it are in the received bytes; an unfolded value starts right after those
  // blanks, while a joined one lives in Beast's own buffer or starts on a later line. Reads stay
  // within the field's line and the two bytes after its CRLF (the header ends in an empty line).
  static bool Folded(beast::string_view name, beast::string_view value) {
    const char* p = name.data() + name.size() + 1;
    while (*p == ' ' || *p == '\t') ++p;
    if (!value.empty()) return p != value.data();
    return p[0] == '\r' && (p[2] == ' ' || p[2] == '\t');
  }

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
