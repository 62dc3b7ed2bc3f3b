#pragma once
// The interface other folders use to publish values: weather/ sets gauges and counters through
// these abstract families, so it needs no knowledge of how the registry renders them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "metrics/collector.h"
#include "metrics/format.h"

namespace skyvane::metrics {

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Inc(double delta = 1) = 0;
  virtual double Value() const = 0;
};

// A family with at most one variable label; series appear on first use. With no label name,
// WithLabelValue("") is the family's single series. Thread-safe.
//
// Remove drops a series (nothing when there is none); a reference obtained from WithLabelValue
// for that label must no longer be in use, which the caller ensures.
template <typename Metric>
class Family {
 public:
  virtual ~Family() = default;
  virtual Metric& WithLabelValue(std::string_view labelValue) = 0;
  virtual void Remove(std::string_view labelValue) = 0;
  // The label values of the present series, in ascending order.
  virtual std::vector<std::string> LabelValues() const = 0;
};

using GaugeFamily = Family<Gauge>;
using CounterFamily = Family<Counter>;

// How a family's rendered form is kept between scrapes.
enum class Refresh {
  Cached,     // rendered once per change of its values (weather gauges: change per fetch)
  PerScrape,  // rendered at every scrape (values that change on every scrape anyway)
};

// What one render produces.
struct RenderOptions {
  Format format = Format::Text;
  bool gzip = false;
  bool useCache = true;   // false renders every family afresh (tests, benchmarks)
  bool bodyless = false;  // gather and check only, write nothing (HEAD)
};

// One run of a rendered answer: a cached render shared by reference, or a range of the
// per-scrape buffer.
struct RenderedPiece {
  std::shared_ptr<const void> cached;  // keeps `bytes` alive; null for a range of the fresh buffer
  std::string_view bytes;              // the cached bytes
  std::size_t freshBegin = 0;          // the range of the fresh buffer when `cached` is null
  std::size_t freshEnd = 0;
};

// Per-render working memory (compressor state, buffers), reused from one render to the next.
// One render at a time per scratch; not thread-safe.
class RenderScratch {
 public:
  RenderScratch();
  ~RenderScratch();
  RenderScratch(const RenderScratch&) = delete;
  RenderScratch& operator=(const RenderScratch&) = delete;

 private:
  friend class Registry;  // fills and reads the buffers
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A set of families and collectors served together. Families and collectors are added for the
// life of the registry and never removed. Thread-safe: families are set and renders run from
// any thread at once.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  Registry(Registry&&) = delete;
  Registry& operator=(Registry&&) = delete;

  // Registers a family, or returns the one already registered under the name with the same
  // type and label name. An invalid metric or label name, or a name taken by a family of
  // another type or label name, fails here and registers nothing, so that a render never
  // has a name to check. Metric is Gauge or Counter.
  template <typename Metric>
  Result<Family<Metric>*> Register(std::string name, std::string help, std::string labelName,
                                   Refresh refresh = Refresh::Cached);
  // Register for names fixed in the program (tests, tools): a failure there is a programming
  // error, written to standard error before the process aborts.
  GaugeFamily& AddGauge(std::string name, std::string help, std::string labelName,
                        Refresh refresh = Refresh::Cached);
  CounterFamily& AddCounter(std::string name, std::string help, std::string labelName,
                            Refresh refresh = Refresh::Cached);
  void AddCollector(std::unique_ptr<Collector> collector);

  // Gathers every family (a family without series is left out), in ascending byte order of
  // names, and writes them in the chosen format into `out`, which is cleared first and keeps
  // its capacity. A gathering failure leaves `out` unspecified.
  Result<void> Render(const RenderOptions& options, RenderScratch& scratch, std::string& out);

  // The same answer as pieces: the renders cached between changes of their values are
  // referenced, not copied (a reference keeps its render alive after the values change), and
  // every other byte goes into `fresh`, which is cleared first and keeps its capacity. The
  // pieces in order are byte for byte what the flat form writes.
  Result<void> Render(const RenderOptions& options, RenderScratch& scratch, std::string& fresh,
                      std::vector<RenderedPiece>& pieces);

  // Convenience for tests and tools: a fresh scratch and a new string.
  Result<std::string> Render(const RenderOptions& options);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide registry served on /metrics, with the process and run-time statistics
// collectors already added.
Registry& DefaultRegistry();
// AddGauge and AddCounter as free functions; the references stay valid for the life of the
// registry.
GaugeFamily& AddGaugeFamily(Registry& registry, std::string name, std::string help,
                            std::string labelName);
CounterFamily& AddCounterFamily(Registry& registry, std::string name, std::string help,
                                std::string labelName);

}  // namespace skyvane::metrics
