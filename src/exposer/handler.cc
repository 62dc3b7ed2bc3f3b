/*
 * Answers a metrics scrape over HTTP. It reads the accepted format and compression from the
 * request headers, has the registry render into a pooled buffer, and returns the outcome as a list
 * of body pieces. A piece refers either to bytes held in a cache or to a range of the scrape's own
 * buffer, so the handler copies no rendered text. That buffer goes back to the pool when the last
 * piece using it is dropped, which may be well after the handler has returned. Around each answer
 * an in-flight gauge and a counter by status are updated in the same registry.
 */
#include "exposer/handler.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/text.h"
#include "metrics/format.h"

namespace skyvane::exposer {
namespace {

using metrics::Counter;
using metrics::CounterFamily;
using metrics::Gauge;
using metrics::GaugeFamily;
using metrics::NegotiatedFormat;
using metrics::Refresh;
using metrics::Registry;
using metrics::RenderedPiece;
using metrics::RenderOptions;
using metrics::RenderScratch;

// Per-scrape buffers and render scratch kept for the next scrape, so a scrape reuses memory
// that is already touched. A buffer holds only what is rendered at each scrape (the cached
// families are referenced, not copied) and goes back to the pool when the server drops the
// last reference to the answer.
class ScrapePool : public std::enable_shared_from_this<ScrapePool> {
 public:
  // The buffer given back last goes out first. With none in stock a new one is made, so a scrape
  // never waits for another to finish with its buffer.
  std::unique_ptr<std::string> takeBuffer() {
    std::lock_guard lock(mu_);
    if (buffers_.empty()) return std::make_unique<std::string>();
    auto b = std::move(buffers_.back());
    buffers_.pop_back();
    return b;
  }

  void giveBuffer(std::unique_ptr<std::string> b) {
    std::lock_guard lock(mu_);
    // Beyond the limit the buffer is not stored and is freed with `b`.
    if (buffers_.size() < kKeep) buffers_.push_back(std::move(b));
  }

  // Shares the buffer with an answer; it returns here when the answer is gone.
  std::shared_ptr<const std::string> share(std::unique_ptr<std::string> b) {
    // Weak, so that an answer still being sent does not keep the pool alive: once the pool is
    // gone, lock() yields null and the deleter just frees the buffer.
    std::weak_ptr<ScrapePool> self = weak_from_this();
    return std::shared_ptr<const std::string>(b.release(), [self](const std::string* p) {
      // Ownership is taken back first, so the string is freed if the pool does not take it. The
      // cast is allowed because the string was created non-const.
      std::unique_ptr<std::string> owned(const_cast<std::string*>(p));
      if (auto pool = self.lock()) pool->giveBuffer(std::move(owned));
    });
  }

  std::unique_ptr<RenderScratch> takeScratch() {
    std::lock_guard lock(mu_);
    if (scratch_.empty()) return std::make_unique<RenderScratch>();
    auto s = std::move(scratch_.back());
    scratch_.pop_back();
    return s;
  }

  // Scratch comes back as soon as Render returns, not when the answer has been sent, so its stock
  // follows the number of renders running at once.
  void giveScratch(std::unique_ptr<RenderScratch> s) {
    std::lock_guard lock(mu_);
    if (scratch_.size() < kKeep) scratch_.push_back(std::move(s));
  }

 private:
  // Buffers still being sent cannot be reused, so the pool covers the answers in flight; only
  // as many as were ever in flight at once are kept, at most this many.
  static constexpr std::size_t kKeep = 8;
  // Guards both lists; it is not held while rendering.
  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> buffers_;
  std::vector<std::unique_ptr<RenderScratch>> scratch_;
};

// Used by both ways of making the handler, so that they register the same series.
constexpr std::string_view kRequestsName = "scrapio_metric_handler_requests_total";
constexpr std::string_view kRequestsHelp = "Total number of scrapes by HTTP status code.";
constexpr std::string_view kInFlightName = "scrapio_metric_handler_requests_in_flight";
constexpr std::string_view kInFlightHelp = "Current number of scrapes being served.";

class Exposition {
 public:
  // The counters for 200 and 500 are looked up once here, so counting such an answer needs no
  // label lookup.
  Exposition(Registry& registry, CounterFamily& requests, GaugeFamily& inFlight)
      : registry_(registry),
        requests_(requests),
        inFlight_(inFlight.WithLabelValue("")),
        ok_(requests_.WithLabelValue("200")),
        failed_(requests_.WithLabelValue("500")),
        pool_(std::make_shared<ScrapePool>()) {
    requests_.WithLabelValue("503");
  }

  void serve(const http::Request& request, http::Response& response) {
    {
      // Taken off again on every path out of answer().
      const InFlight inFlight(*this);
      answer(request, response);
    }
    // Counted once the answer is built, so the text a scrape returns cannot yet include that
    // scrape.
    Counter& c = response.status == 200 ? ok_
                 : response.status == 500
                     ? failed_
                     : requests_.WithLabelValue(std::to_string(response.status));
    c.Inc();
  }

 private:
  // The gauge interface only sets: changes go through one mutex so concurrent scrapes add up.
  struct InFlight {
    Exposition& e;
    explicit InFlight(Exposition& exposition) : e(exposition) { change(1); }
    ~InFlight() { change(-1); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    // Value() and Set() are separate steps: without the lock two scrapes could both read 3 and
    // both write 4, losing one.
    void change(double delta) {
      const std::lock_guard lock(e.inFlightMu_);
      e.inFlight_.Set(e.inFlight_.Value() + delta);
    }
  };

  void answer(const http::Request& request, http::Response& response) {
    std::string_view accept;
    bool haveAccept = false;
    std::vector<std::string_view> acceptEncoding;
    for (const auto& [name, value] : request.headers) {
      // The first Accept header counts and later ones are ignored, while every Accept-Encoding
      // header is collected. Without an Accept header the negotiation gets an empty text.
      if (!haveAccept && EqualsIgnoreCase(name, "Accept")) {
        accept = value;
        haveAccept = true;
      } else if (EqualsIgnoreCase(name, "Accept-Encoding")) {
        acceptEncoding.push_back(value);
      }
    }
    const NegotiatedFormat format = metrics::NegotiateFormat(accept);
    const bool gzip = metrics::NegotiateGzip(acceptEncoding);

    RenderOptions options;
    options.format = format.format;
    options.gzip = gzip;
    options.bodyless = request.method == "HEAD";
    auto scratch = pool_->takeScratch();
    auto buffer = pool_->takeBuffer();
    std::vector<RenderedPiece> pieces;
    const Result<void> rendered = registry_.Render(options, *scratch, *buffer, pieces);
    // Given back before the result is checked, so that success and failure both return it.
    pool_->giveScratch(std::move(scratch));

    // Needed on both outcomes: the error text goes out uncompressed, and a gzip answer adds its
    // own header below, which would otherwise appear twice.
    std::erase_if(response.headers,
                  [](const auto& h) { return EqualsIgnoreCase(h.first, "Content-Encoding"); });
    if (!rendered) {
      pool_->giveBuffer(std::move(buffer));
      response.status = 500;
      response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      response.headers.emplace_back("X-Content-Type-Options", "nosniff");
      response.pieces.clear();
      response.body = "An error has occurred while serving metrics:\n\n";
      response.body += rendered.error().message;
      response.body += '\n';
      return;
    }
    response.status = 200;
    response.headers.emplace_back("Content-Type", format.contentType);
    if (gzip) response.headers.emplace_back("Content-Encoding", "gzip");
    response.body.clear();
    response.pieces.clear();
    // No piece will refer to the buffer, so it returns at once. A HEAD answer keeps the content
    // headers set above.
    if (options.bodyless || pieces.empty()) {
      pool_->giveBuffer(std::move(buffer));
      return;
    }
    // All fresh pieces share this one owner, so the buffer cannot be reused while any of them is
    // still held.
    const std::shared_ptr<const std::string> fresh = pool_->share(std::move(buffer));
    response.pieces.reserve(pieces.size());
    for (RenderedPiece& p : pieces) {
      if (p.cached) {
        response.pieces.push_back(http::BodyPiece{std::move(p.cached), p.bytes});
      } else {
        // Fresh pieces are offsets, which stay right however the string grew while rendering; they
        // become views only now that it is complete. Offsets 120 to 200 give the 80 bytes starting
        // at 120.
        response.pieces.push_back(http::BodyPiece{
            fresh, std::string_view(*fresh).substr(p.freshBegin, p.freshEnd - p.freshBegin)});
      }
    }
  }

  Registry& registry_;
  // Must stay declared before ok_ and failed_, which are initialised from it.
  CounterFamily& requests_;
  Gauge& inFlight_;
  Counter& ok_;
  Counter& failed_;
  std::mutex inFlightMu_;
  std::shared_ptr<ScrapePool> pool_;
};

// Copies of the handler share one Exposition, and with it the pool and the gauge's mutex.
http::Handler handlerOf(std::shared_ptr<Exposition> exposition) {
  return
      [exposition = std::move(exposition)](const http::Request& request, http::Response& response) {
        exposition->serve(request, response);
      };
}

}  // namespace

Result<http::Handler> NewExpositionHandler(Registry& registry) {
  auto requests = registry.Register<Counter>(std::string(kRequestsName), std::string(kRequestsHelp),
                                             "code", Refresh::PerScrape);
  if (!requests) return requests.error();
  auto inFlight = registry.Register<Gauge>(std::string(kInFlightName), std::string(kInFlightHelp),
                                           "", Refresh::PerScrape);
  if (!inFlight) return inFlight.error();
  // The first dereference opens the Result, the second follows the pointer in it; both were
  // checked above.
  return handlerOf(std::make_shared<Exposition>(registry, **requests, **inFlight));
}

http::Handler MakeExpositionHandler(Registry& registry) {
  auto& requests = registry.AddCounter(std::string(kRequestsName), std::string(kRequestsHelp),
                                       "code", Refresh::PerScrape);
  auto& inFlight = registry.AddGauge(std::string(kInFlightName), std::string(kInFlightHelp), "",
                                     Refresh::PerScrape);
  return handlerOf(std::make_shared<Exposition>(registry, requests, inFlight));
}

}  // namespace skyvane::exposer
