/*
 * Turns one HTTP exchange into the multi-line text of a debug entry. FormatDebugEntry is the outer
 * step: it has FormatDebugExchange build the text, then puts the prefix before it, and an error
 * line ahead of both if the JSON body could not be laid out. The request URL is masked before it
 * is split for printing, and headers go through AppendHeaderBlock, which hides the values of
 * credential-like names. A JSON body passes through an Indenter made for that one body, which
 * validates and lays out in a single pass. Calls share nothing but constants.
 */
#include "weather/debug_log.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "common/duration.h"
#include "common/local_time.h"
#include "common/text.h"
#include "log/logger.h"
#include "weather/form.h"

namespace skyvane::weather {

namespace {

const std::string kEqualsLine = std::string(78, '=') + "\n";
const std::string kDashLine = std::string(78, '-') + "\n";
constexpr std::string_view kBodyAlreadyRead = "***** RESPONSE BODY IS ALREADY READ *****";
// Parse compares its stack of open containers with this before each value, so an input of nothing
// but opening brackets ends in an error instead of growing the stack to the end.
constexpr std::size_t kMaxJsonDepth = 10000;
// The layout of one answer keeps at most this base plus this many times the answer's size: real
// answers (a few levels deep) grow by well under twice.
constexpr std::size_t kLayoutBase = 64 * 1024;
// For an answer of 1,000 bytes the limit is 65,536 + 4 * 1,000 = 69,536 bytes of layout.
constexpr std::size_t kLayoutPerByte = 4;

// A small validating scanner that copies tokens verbatim and re-lays the structure. It keeps
// its open containers in a vector, not on the call stack, so no nesting depth can overflow the
// stack of any build; and it stops writing at `limit` bytes while it goes on validating, since
// indentation grows as depth times elements and a small hostile answer could otherwise make
// gigabytes of text.
class Indenter {
 public:
  Indenter(std::string_view in, std::size_t limit) : in_(in), limit_(limit) {}

  // Good for one call: it uses up the input through pos_ and moves the text out. On failure the
  // layout made so far is dropped and the caller gets just the message.
  Result<std::string> Run() {
    SkipSpace();
    if (!Parse()) return Error{problem_};
    SkipSpace();
    if (pos_ != in_.size()) {
      return Error{fmt::format("invalid character {} after top-level value", Quote())};
    }
    // Emit keeps out_.size() at the smaller of written_ and limit_, so the two differ exactly when
    // something was cut. The notice goes straight to out_, past the limit, and is formatted before
    // it is added, so it does not count itself.
    if (written_ > out_.size()) {
      out_ +=
          fmt::format("\n***** DEBUG LAYOUT CUT AFTER {} OF {} BYTES *****", out_.size(), written_);
    }
    return std::move(out_);
  }

 private:
  // One JSON value; each open container's closing character is on `open`.
  bool Parse() {
    std::vector<char> open;
    // Each turn reads a value if one is due, then what follows it. For {"a":[1]} the first turn
    // opens the object and reads its key, the second opens the array, the third reads 1 and meets
    // ], the fourth meets }, and the fifth finds `open` empty and returns.
    bool wantValue = true;
    while (true) {
      if (wantValue) {
        if (open.size() > kMaxJsonDepth) return Fail("exceeded max depth");
        if (pos_ >= in_.size()) return Fail("unexpected end of JSON input");
        const char c = in_[pos_];
        if (c == '{' || c == '[') {
          const char close = c == '{' ? '}' : ']';
          Emit(c);
          ++pos_;
          SkipSpace();
          // An empty container is already a finished value: it is not pushed and gets no line
          // break, so blanks between its brackets in the input still give {} or [].
          if (pos_ < in_.size() && in_[pos_] == close) {
            Emit(close);
            ++pos_;
          } else {
            open.push_back(close);
            // Pushed first, so the first member is indented one level deeper than its container.
            // wantValue stays true, and the next turn reads that member's value.
            Newline(open.size());
            if (close == '}' && !Key()) return false;
            SkipSpace();
            continue;
          }
        } else if (c == '"') {
          if (!String()) return false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          if (!Number()) return false;
        } else if (!Literal("true") && !Literal("false") && !Literal("null")) {
          return Fail(fmt::format("invalid character {} looking for beginning of value", Quote()));
        }
        wantValue = false;
      }
      // After a value: the end of the whole value, a separator or a closing character.
      if (open.empty()) return true;
      const char close = open.back();
      SkipSpace();
      if (pos_ >= in_.size()) return Fail("unexpected end of JSON input");
      if (in_[pos_] == ',') {
        ++pos_;
        Emit(',');
        Newline(open.size());
        // A comma commits to another member or element: {"a":1,} fails in Key, and [1,] fails on
        // the next turn, where ] cannot begin a value.
        if (close == '}' && !Key()) return false;
        SkipSpace();
        wantValue = true;
      } else if (in_[pos_] == close) {
        ++pos_;
        // Popped before the line break, so that the closing character gets the indentation of the
        // line that opened the container.
        open.pop_back();
        Newline(open.size());
        Emit(close);
      } else {
        return Fail(fmt::format("invalid character {} after {} element", Quote(),
                                close == '}' ? "object key:value pair" : "array"));
      }
    }
  }

  // An object's key and its colon.
  bool Key() {
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] != '"') {
      return Fail(
          pos_ >= in_.size()
              ? "unexpected end of JSON input"
              : fmt::format("invalid character {} looking for beginning of object key string",
                            Quote()));
    }
    if (!String()) return false;
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] != ':') {
      return Fail(pos_ >= in_.size()
                      ? "unexpected end of JSON input"
                      : fmt::format("invalid character {} after object key", Quote()));
    }
    ++pos_;
    Emit(": ");
    return true;
  }

  bool String() {
    const std::size_t start = pos_++;
    while (pos_ < in_.size()) {
      // Unsigned, because where char is signed the bytes from 0x80 up would be negative and fail
      // the control character test below.
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        Emit(in_.substr(start, pos_ - start));
        return true;
      }
      if (c < 0x20) return Fail(fmt::format("invalid character {} in string literal", Quote()));
      // The character after a backslash is consumed here, so an escaped quote does not end the
      // string. Input that stops right after the backslash leaves the loop and is reported as
      // unexpected end.
      if (c == '\\') {
        ++pos_;
        if (pos_ >= in_.size()) break;
        const char e = in_[pos_];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + static_cast<std::size_t>(i) >= in_.size() ||
                !std::isxdigit(
                    static_cast<unsigned char>(in_[pos_ + static_cast<std::size_t>(i)]))) {
              return Fail("invalid character in \\u hexadecimal character escape");
            }
          }
          // Leaves pos_ on the last hex digit; the increment at the end of the loop steps past it.
          pos_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return Fail("invalid character in string escape code");
        }
      }
      ++pos_;
    }
    return Fail("unexpected end of JSON input");
  }

  bool Number() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t s = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ > s;
    };
    if (in_[pos_] == '-') ++pos_;
    // A leading zero is the whole integer part: of 01 only the 0 is taken, and the 1 left over is
    // rejected by the check of what follows a value.
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return Fail("invalid character in numeric literal");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digits()) return Fail("invalid character after decimal point in numeric literal");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return Fail("invalid character in exponent of numeric literal");
    }
    Emit(in_.substr(start, pos_ - start));
    return true;
  }

  // A mismatch moves nothing and records no problem, unlike a failure in String or Number, so
  // Parse can try the three words in turn.
  bool Literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    Emit(word);
    pos_ += word.size();
    return true;
  }

  void SkipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Text of the layout, kept while under the limit and counted beyond it.
  void Emit(std::string_view text) {
    Emit(text.size(), [&] { out_.append(text); });
  }
  void Emit(char c) {
    Emit(1, [&] { out_ += c; });
  }
  // Newline(2) writes a line break and six blanks; Newline(0), used before the outermost closing
  // character, writes the break alone.
  void Newline(std::size_t depth) {
    Emit('\n');
    Emit(depth * 3, [&] { out_.append(depth * 3, ' '); });
  }
  template <typename Append>
  void Emit(std::size_t n, Append append) {
    // With a limit of 10 and 8 bytes written, a piece of 5 is appended and trimmed back to 10, and
    // written_ becomes 13. Later pieces only add to written_.
    if (written_ + n <= limit_) {
      append();
    } else if (written_ < limit_) {
      append();
      out_.resize(limit_);
    }
    written_ += n;
  }

  // Names the byte at pos_ for a message. Bytes outside printable ASCII appear in hex, so a line
  // feed reads 0x0a and cannot break the log line.
  std::string Quote() const {
    if (pos_ >= in_.size()) return "EOF";
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
    return fmt::format("0x{:02x}", c);
  }

  // Returns false so that a caller can record the message and give up in one statement. Scanning
  // stops there, so the first problem is the one reported.
  bool Fail(std::string message) {
    problem_ = std::move(message);
    return false;
  }

  std::string_view in_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  std::size_t written_ = 0;  // bytes of the whole layout, written or not
  std::string out_;
  std::string problem_;
};

// Matches anywhere in the name and ignores ASCII case, so Proxy-Authorization and X-Access-Token
// are both masked.
bool MaskedHeader(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("authorization") != std::string::npos ||
         lower.find("auth") != std::string::npos || lower.find("token") != std::string::npos;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// One line per name in byte order; a table without names gives an empty line.
void AppendHeaderBlock(std::string& out, const client::HeaderTable& headers) {
  bool first = true;
  for (const auto& [name, values] : headers) {
    if (!first) out += '\n';
    first = false;
    std::string joined;
    // One mask replaces all values of the name together, so not even their number shows.
    if (MaskedHeader(name)) {
      joined = kMask;
    } else {
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += values[i];
      }
    }
    out += '\t';
    out += name;
    out += ": ";
    out += TrimRightSpace(joined);
  }
  out += '\n';
}

struct UrlParts {
  std::string_view host, requestUri;
};

UrlParts SplitUrl(std::string_view url) {
  UrlParts p;
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t pathStart = url.find_first_of("/?", start);
  p.host = url.substr(start,
                      pathStart == std::string_view::npos ? url.size() - start : pathStart - start);
  p.requestUri =
      pathStart == std::string_view::npos ? std::string_view("/") : url.substr(pathStart);
  const std::size_t hash = p.requestUri.find('#');
  if (hash != std::string_view::npos) p.requestUri = p.requestUri.substr(0, hash);
  return p;
}

}  // namespace

Result<std::string> IndentJson(std::string_view json) {
  return Indenter(json, kLayoutBase + kLayoutPerByte * json.size()).Run();
}

std::string Rfc3339Nano(std::chrono::system_clock::time_point t) {
  return FormatLocalTime(t, kRfc3339NanoLayout);
}

std::string FormatDebugExchange(const client::Exchange& exchange, std::string* formatProblem) {
  const client::HttpRequest& req = exchange.request;
  // Masked before the split, and held in a variable because `parts` points into it.
  const std::string maskedUrl = MaskApiKey(req.url);
  const UrlParts parts = SplitUrl(maskedUrl);
  std::string out = fmt::format("DEBUG {} \n", kClientTag);
  out += kEqualsLine;
  out += "~~~ REQUEST ~~~\n";
  out += fmt::format("{}  {}  {}\n", req.method, parts.requestUri, "HTTP/1.1");
  out += fmt::format("HOST   : {}\n", parts.host);
  out += "HEADERS:\n";
  AppendHeaderBlock(out, req.headers);
  out += "BODY   :\n***** NO CONTENT *****\n";
  out += kDashLine;
  out += "~~~ RESPONSE ~~~\n";
  if (exchange.response) {
    const client::HttpResponse& resp = *exchange.response;
    out += fmt::format("STATUS       : {}\n", resp.status);
    out += fmt::format("PROTO        : {}\n", resp.proto);
    out += fmt::format("RECEIVED AT  : {}\n", Rfc3339Nano(resp.receivedAt));
    out += fmt::format("DURATION     : {}\n", FormatDuration(resp.duration));
    out += "HEADERS      :\n";
    AppendHeaderBlock(out, resp.headers);
    out += "BODY         :\n";
    // Tested before the content type, since an empty JSON body would otherwise count as a
    // formatting failure.
    if (resp.body.empty()) {
      out += kBodyAlreadyRead;
    } else if (client::FirstValue(resp.headers, "Content-Type").find("json") !=
               std::string_view::npos) {
      auto indented = IndentJson(resp.body);
      if (indented) {
        out += *indented;
      } else if (formatProblem != nullptr) {
        *formatProblem = indented.error().message;
      }
    } else {
      out += TrimUnicodeSpace(resp.body);
    }
    out += '\n';
  }
  out += kEqualsLine;
  return out;
}

std::string FormatDebugEntry(const client::Exchange& exchange,
                             std::chrono::system_clock::time_point now) {
  std::string problem;
  // Built first though it is printed last: `problem` is filled in by this call.
  const std::string body = FormatDebugExchange(exchange, &problem);
  // Taken once, so the error line and the entry carry the same time.
  const std::string prefix = log::PlainPrefix(now, true);
  std::string out;
  if (!problem.empty()) {
    out += prefix;
    out += fmt::format("ERROR {} could not format the JSON answer for the debug log: {}\n",
                       kClientTag, problem);
  }
  out += prefix;
  out += body;
  return out;
}

}  // namespace skyvane::weather
