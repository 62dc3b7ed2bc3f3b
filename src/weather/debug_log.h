#pragma once
// The plain-text entry written for each answered exchange when the client's debug log is on.

#include <chrono>
#include <string>
#include <string_view>

#include "client/exchange.h"
#include "common/result.h"

namespace skyvane::weather {

// The tag naming our HTTP client in debug entries.
inline constexpr std::string_view kClientTag = "SKYCLIENT";

// Re-indents one JSON value: a member or element per line, three blanks per level, ": " after
// each key, empty containers as {} and []. Tokens are copied as written. Fails on anything that
// is not exactly one well-formed JSON value between white space, or nests deeper than 10,000.
// The layout is cut at 64 KiB plus four times the input's size, and then ends in a line
// "***** DEBUG LAYOUT CUT AFTER <kept> OF <whole> BYTES *****".
Result<std::string> IndentJson(std::string_view json);

// RFC 3339 in local time with up to nine fraction digits, trailing zeros dropped.
std::string Rfc3339Nano(std::chrono::system_clock::time_point t);

// The lines of a debug entry for an answered exchange, request URL masked, without the plain
// logger's prefix: "DEBUG <tag> \n====...====\n". When a JSON body cannot be formatted the body
// text is empty and `formatProblem` receives the reason.
std::string FormatDebugExchange(const client::Exchange& exchange, std::string* formatProblem);

// A whole entry: the plain prefix with microseconds taken at `now`, then the exchange. A JSON
// formatting failure adds its own "ERROR <tag> ..." line before the entry, in the same text.
std::string FormatDebugEntry(const client::Exchange& exchange,
                             std::chrono::system_clock::time_point now);

}  // namespace skyvane::weather
