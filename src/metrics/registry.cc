#include "metrics/registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory_resource>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "metrics/gzip.h"
#include "metrics/proto_format.h"
#include "metrics/text_format.h"

namespace skyvane::metrics {
namespace {

std::string badLabelName(std::string_view labelName, std::string_view metric) {
  return fmt::format("\"{}\" is not a valid label name (metric \"{}\")", labelName, metric);
}

// What is wrong with a family's metric name or label name; empty when both are valid.
std::string nameProblem(std::string_view name, std::string_view labelName) {
  if (!IsValidMetricName(name)) return fmt::format("\"{}\" is not a valid metric name", name);
  if (!labelName.empty() && !IsValidLabelName(labelName)) return badLabelName(labelName, name);
  return {};
}

// One series, of a gauge family or of a counter family: the family hands out only its own
// interface. Its value is set and read atomically; every change moves the family's generation,
// which tells the render cache that the family's rendered form is stale. It lives in its
// family's map node, whose key is its label value, and keeps only the end of its text prefix
// (`value"} `), which for a label of up to 11 bytes needs no allocation of its own: there are
// eleven series per station.
class Series final : public Gauge, public Counter {
 public:
  explicit Series(std::atomic<std::uint64_t>& generation) : generation_(generation) {}
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;

  double Value() const override { return value_.load(std::memory_order_relaxed); }

  void Set(double v) override {
    const double old = value_.exchange(v, std::memory_order_relaxed);
    // Bitwise, so that setting NaN again (or -0 after 0) is seen as it is.
    if (std::bit_cast<std::uint64_t>(old) != std::bit_cast<std::uint64_t>(v)) {
      generation_.fetch_add(1, std::memory_order_release);
    }
  }
  void Inc(double delta) override {
    // A counter only goes up: negative, zero and NaN increments are ignored.
    if (!(delta > 0)) return;
    value_.fetch_add(delta, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
  }

 private:
  std::atomic<double> value_{0.0};
  std::atomic<std::uint64_t>& generation_;
};

template <typename Metric>
constexpr MetricType kTypeOf =
    std::is_same_v<Metric, Counter> ? MetricType::Counter : MetricType::Gauge;

struct PlainBlock {
  std::uint64_t generation = 0;
  std::string bytes;
};

// What the writer needs of a family besides its series.
struct FamilyHead {
  std::string_view name;
  std::string_view help;
  MetricType type = MetricType::Gauge;
  std::string_view labelName;
  const std::vector<LabelPair>* constLabels = nullptr;  // null: none
  // `name{label="` (or `name` without a label), made once for the family; empty: each series'
  // prefix is made from the parts above.
  std::string_view seriesHead;
};

// One series as the writer sees it.
struct SeriesView {
  std::string_view labelValue;
  double value = 0;
};

// The one writer of a family, for both kinds of family (registered ones and collected ones):
// `view` turns an element of `series` into a SeriesView. Writes nothing for a family without
// series.
template <typename Range, typename View>
void writeFamily(const FamilyHead& head, const Range& series, View view, Format format,
                 std::string& out) {
  if (series.empty()) return;
  if (format == Format::Text) {
    AppendTextHeader(out, head.name, head.help, head.type);
    for (const auto& element : series) {
      const SeriesView s = view(element);
      if (!head.seriesHead.empty()) {
        out += head.seriesHead;
        if (head.labelName.empty()) {
          out += ' ';
        } else {
          AppendEscapedLabelValue(out, s.labelValue);
          out += "\"} ";
        }
      } else if (head.constLabels != nullptr) {
        AppendSeriesPrefix(out, head.name, *head.constLabels, head.labelName, s.labelValue);
      } else {
        AppendSeriesPrefix(out, head.name, head.labelName, s.labelValue);
      }
      AppendFloat(out, s.value);
      out += '\n';
    }
    return;
  }
  ProtoFamilyWriter writer(head.name, head.help, head.type, head.labelName);
  if (head.constLabels != nullptr) writer.SetConstLabels(*head.constLabels);
  for (const auto& element : series) {
    const SeriesView s = view(element);
    writer.Add(s.labelValue, s.value);
  }
  writer.AppendTo(format, out);
}

void renderSnapshot(const FamilySnapshot& family, Format format, std::string& out) {
  const FamilyHead head{family.name,      family.help,         family.type,
                        family.labelName, &family.constLabels, {}};
  writeFamily(
      head, family.samples,
      [](const Sample& s) {
        return SeriesView{s.labelValue, s.value};
      },
      format, out);
}

// A family owned by the registry: its series, and its rendered forms cached per format.
class FamilyCore {
 public:
  FamilyCore(std::string name, std::string help, MetricType type, std::string labelName,
             Refresh refresh)
      : name_(std::move(name)),
        help_(std::move(help)),
        labelName_(std::move(labelName)),
        seriesHead_(labelName_.empty() ? name_ : name_ + '{' + labelName_ + "=\""),
        type_(type),
        refresh_(refresh) {}
  virtual ~FamilyCore() = default;
  FamilyCore(const FamilyCore&) = delete;
  FamilyCore& operator=(const FamilyCore&) = delete;

  const std::string& name() const { return name_; }
  const std::string& labelName() const { return labelName_; }
  MetricType type() const { return type_; }
  bool cached() const { return refresh_ == Refresh::Cached; }

  // Writes the family from its current values; nothing when it has no series.
  void render(Format format, std::string& out) const {
    const FamilyHead head{name_, help_, type_, labelName_, nullptr, seriesHead_};
    std::shared_lock lock(seriesMu_);
    writeFamily(
        head, series_,
        [](const auto& entry) {
          return SeriesView{entry.first, entry.second.Value()};
        },
        format, out);
  }

  std::shared_ptr<const PlainBlock> plain(Format format) {
    std::lock_guard lock(cacheMu_);
    return plainLocked(format);
  }

  // The generation of the current values; a render tagged with it is up to date.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 protected:
  // The series for a label value, created on first use.
  Series& getOrAdd(std::string_view labelValue) {
    if (labelName_.empty()) {
      assert(labelValue.empty() && "a family without label has only the series \"\"");
      labelValue = {};
    }
    {
      std::shared_lock lock(seriesMu_);
      if (auto it = series_.find(labelValue); it != series_.end()) return it->second;
    }
    // Label values must be UTF-8 for every consumer of the exposition: invalid bytes become
    // U+FFFD rather than failing every later scrape.
    std::string key = ToValidUtf8(labelValue);
    std::unique_lock lock(seriesMu_);
    if (auto it = series_.find(std::string_view(key)); it != series_.end()) return it->second;
    auto [it, added] = series_.try_emplace(std::pmr::string(key, &seriesPool_), generation_);
    generation_.fetch_add(1, std::memory_order_release);
    return it->second;
  }

  void removeSeries(std::string_view labelValue) {
    const std::string key = ToValidUtf8(labelValue);
    std::unique_lock lock(seriesMu_);
    auto it = series_.find(std::string_view(key));
    if (it == series_.end()) return;
    series_.erase(it);
    generation_.fetch_add(1, std::memory_order_release);
  }

  std::vector<std::string> labelValues() const {
    std::shared_lock lock(seriesMu_);
    std::vector<std::string> out;
    out.reserve(series_.size());
    for (const auto& [key, s] : series_) out.emplace_back(key);
    return out;
  }

 private:
  std::shared_ptr<const PlainBlock> plainLocked(Format format) {
    auto& slot = plain_[static_cast<std::size_t>(format)];
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (slot && slot->generation == generation) return slot;
    auto block = std::make_shared<PlainBlock>();
    block->generation = generation;
    // Room for values a little longer than last time, so that the text is not copied on the
    // way; and what a growth of the string left unused is given back, as the text stays until
    // the family changes.
    if (slot) block->bytes.reserve(slot->bytes.size() + slot->bytes.size() / 64);
    render(format, block->bytes);
    if (block->bytes.capacity() - block->bytes.size() > block->bytes.size() / 32) {
      block->bytes.shrink_to_fit();
    }
    slot = block;
    return block;
  }

  const std::string name_;
  const std::string help_;
  const std::string labelName_;
  const std::string seriesHead_;
  const MetricType type_;
  const Refresh refresh_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::shared_mutex seriesMu_;
  // The series live together, in chunks of up to 64 in the family's own pool. One allocation
  // each, made during the first fetch, they sat among its transient answers and transfers and
  // kept the pages those freed resident: 0.3 MiB more at rest at 1,000 stations.
  std::pmr::unsynchronized_pool_resource seriesPool_{std::pmr::pool_options{64, 256}};
  std::pmr::map<std::pmr::string, Series, std::less<>> series_{&seriesPool_};
  std::mutex cacheMu_;
  std::array<std::shared_ptr<const PlainBlock>, kFormatCount> plain_;
};

// A registered family of gauges or counters.
template <typename Metric>
class FamilyImpl final : public Family<Metric>, public FamilyCore {
 public:
  FamilyImpl(std::string name, std::string help, std::string labelName, Refresh refresh)
      : FamilyCore(std::move(name), std::move(help), kTypeOf<Metric>, std::move(labelName),
                   refresh) {}
  Metric& WithLabelValue(std::string_view labelValue) override { return getOrAdd(labelValue); }
  void Remove(std::string_view labelValue) override { removeSeries(labelValue); }
  std::vector<std::string> LabelValues() const override { return labelValues(); }
};

// One family in the output: owned by the registry or produced by a collector.
struct Item {
  FamilyCore* owned = nullptr;
  const FamilySnapshot* snapshot = nullptr;
  const std::string& name() const { return owned ? owned->name() : snapshot->name; }
  bool cached() const { return owned != nullptr && owned->cached(); }
};

// Adjacent cached families compressed as one piece: later families refer back to the label
// values and names of earlier ones, and the run pays for one set of Huffman trees, where a
// piece per family paid for fifteen (three times `gzip -6` of the body at three stations).
struct KeptRun {
  std::vector<std::pair<const FamilyCore*, std::uint64_t>> members;  // family, generation
  DeflatedPiece piece;

  bool current(std::span<const Item> run) const {
    if (run.size() != members.size()) return false;
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (members[i].first != run[i].owned || members[i].second != run[i].owned->generation()) {
        return false;
      }
    }
    return true;
  }
  bool has(const FamilyCore* family) const {
    return std::any_of(members.begin(), members.end(),
                       [family](const auto& m) { return m.first == family; });
  }
};

// The compressed runs of cached families, per format, each until one of its families changes.
class KeptRuns {
 public:
  std::shared_ptr<const KeptRun> get(std::span<const Item> run, Format format, Deflater& deflater) {
    std::lock_guard lock(mu_);
    auto& runs = runs_[static_cast<std::size_t>(format)];
    for (const auto& r : runs) {
      if (r->current(run)) return r;
    }
    auto made = std::make_shared<KeptRun>();
    std::vector<std::shared_ptr<const PlainBlock>> blocks;
    std::vector<std::string_view> texts;
    blocks.reserve(run.size());
    texts.reserve(run.size());
    made->members.reserve(run.size());
    for (const Item& item : run) {
      // The generation the text was made at: a change racing with this leaves the run stale,
      // so the next scrape compresses it again.
      blocks.push_back(item.owned->plain(format));
      texts.emplace_back(blocks.back()->bytes);
      made->members.emplace_back(item.owned, blocks.back()->generation);
    }
    deflater.AppendPiece(texts, made->piece.bytes);
    DescribePiece(texts, made->piece);
    // A run that shares a family with the new one is out of date for good: the families were
    // regrouped or changed.
    std::erase_if(runs, [&made](const auto& r) {
      return std::any_of(r->members.begin(), r->members.end(),
                         [&made](const auto& m) { return made->has(m.first); });
    });
    runs.push_back(made);
    return made;
  }

 private:
  std::mutex mu_;
  std::array<std::vector<std::shared_ptr<const KeptRun>>, kFormatCount> runs_;
};

}  // namespace

// Per-scrape runs are stored when they come to at most this share of the compressed cached
// runs of the answer.
constexpr std::size_t kStoredShare = 16;
// Adjacent cached families are kept as one compressed piece from this much text on.
constexpr std::size_t kKeptRunFrom = 4096;

struct RenderScratch::Impl {
  // Made on the first gzip render: one at the kept level, for the runs kept in the cache and
  // the per-scrape text of small answers; one for large runs of per-scrape families.
  std::unique_ptr<Deflater> keptDeflater;
  std::unique_ptr<Deflater> perScrapeDeflater;
  std::string pending;  // the per-scrape families of a gzip answer, not yet in it
  // Per run of a gzip answer: the end of its per-scrape text in `pending`, and the compressed
  // cached families after it (null for the last run).
  std::vector<std::pair<std::size_t, std::shared_ptr<const KeptRun>>> runs;
  std::vector<std::shared_ptr<const PlainBlock>> shortRun;  // a cached run being measured
  std::string fresh;                                        // the flat form's per-scrape bytes
  std::vector<RenderedPiece> pieces;                        // the flat form's pieces
  std::vector<FamilySnapshot> snapshots;
  std::vector<const FamilySnapshot*> sortedSnapshots;
  std::vector<FamilyCore*> families;
  std::vector<Collector*> collectors;
  std::vector<Item> items;

  Deflater& getKeptDeflater() {
    if (!keptDeflater) keptDeflater = std::make_unique<Deflater>(Deflater::kKeptLevel);
    return *keptDeflater;
  }
  Deflater& getPerScrapeDeflater() {
    if (!perScrapeDeflater) {
      perScrapeDeflater = std::make_unique<Deflater>(Deflater::kPerScrapeLevel);
    }
    return *perScrapeDeflater;
  }
};

RenderScratch::RenderScratch() : impl_(std::make_unique<Impl>()) {}
RenderScratch::~RenderScratch() = default;

struct Registry::Impl {
  std::mutex mu;
  KeptRuns keptRuns;
  std::vector<std::unique_ptr<FamilyCore>> owned;  // every family registered
  std::vector<FamilyCore*> sorted;                 // the same, by name
  std::vector<std::unique_ptr<Collector>> collectors;

  template <typename Metric>
  Result<Family<Metric>*> add(std::string name, std::string help, std::string labelName,
                              Refresh refresh) {
    if (std::string bad = nameProblem(name, labelName); !bad.empty()) return Error{std::move(bad)};
    std::lock_guard lock(mu);
    auto at =
        std::lower_bound(sorted.begin(), sorted.end(), name,
                         [](const FamilyCore* f, const std::string& n) { return f->name() < n; });
    if (at != sorted.end() && (*at)->name() == name) {
      if (auto* existing = dynamic_cast<FamilyImpl<Metric>*>(*at);
          existing != nullptr && existing->labelName() == labelName) {
        return existing;
      }
      return Error{
          fmt::format("metric \"{}\" registered again with a different type or label name", name)};
    }
    auto family = std::make_unique<FamilyImpl<Metric>>(std::move(name), std::move(help),
                                                       std::move(labelName), refresh);
    FamilyImpl<Metric>* ref = family.get();
    sorted.insert(at, ref);
    owned.push_back(std::move(family));
    return ref;
  }

  // Collects, validates and orders the families of one render into scratch.items.
  Result<void> gather(RenderScratch::Impl& s) {
    {
      std::lock_guard lock(mu);
      s.families.assign(sorted.begin(), sorted.end());
      s.collectors.clear();
      for (const auto& c : collectors) s.collectors.push_back(c.get());
    }
    s.snapshots.clear();
    for (Collector* c : s.collectors) {
      if (auto r = c->Collect(s.snapshots); !r) return r;
    }
    s.sortedSnapshots.clear();
    for (FamilySnapshot& f : s.snapshots) {
      if (std::string bad = nameProblem(f.name, f.labelName); !bad.empty()) {
        return Error{std::move(bad)};
      }
      for (const LabelPair& l : f.constLabels) {
        if (!IsValidLabelName(l.name) || l.name == f.labelName) {
          return Error{badLabelName(l.name, f.name)};
        }
      }
      std::stable_sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) {
        return a.labelValue < b.labelValue;
      });
      for (std::size_t i = 1; i < f.samples.size(); ++i) {
        if (f.samples[i].labelValue == f.samples[i - 1].labelValue) {
          return Error{fmt::format("metric \"{}\" collected twice with the same label value \"{}\"",
                                   f.name, f.samples[i].labelValue)};
        }
      }
      s.sortedSnapshots.push_back(&f);
    }
    std::sort(s.sortedSnapshots.begin(), s.sortedSnapshots.end(),
              [](const FamilySnapshot* a, const FamilySnapshot* b) { return a->name < b->name; });
    s.items.clear();
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < s.families.size() || j < s.sortedSnapshots.size()) {
      Item item;
      if (j == s.sortedSnapshots.size() ||
          (i < s.families.size() && s.families[i]->name() < s.sortedSnapshots[j]->name)) {
        item.owned = s.families[i++];
      } else {
        item.snapshot = s.sortedSnapshots[j++];
      }
      if (!s.items.empty() && s.items.back().name() == item.name()) {
        return Error{fmt::format("metric family \"{}\" was collected twice", item.name())};
      }
      s.items.push_back(item);
    }
    return {};
  }
};

Registry::Registry() : impl_(std::make_unique<Impl>()) {}
Registry::~Registry() = default;

template <typename Metric>
Result<Family<Metric>*> Registry::Register(std::string name, std::string help,
                                           std::string labelName, Refresh refresh) {
  return impl_->add<Metric>(std::move(name), std::move(help), std::move(labelName), refresh);
}

template Result<GaugeFamily*> Registry::Register<Gauge>(std::string, std::string, std::string,
                                                        Refresh);
template Result<CounterFamily*> Registry::Register<Counter>(std::string, std::string, std::string,
                                                            Refresh);

namespace {
template <typename Metric>
Family<Metric>& registeredOrAbort(Result<Family<Metric>*> registered) {
  if (!registered) {
    std::fprintf(stderr, "metrics: %s\n", registered.error().message.c_str());
    std::abort();
  }
  return **registered;
}
}  // namespace

GaugeFamily& Registry::AddGauge(std::string name, std::string help, std::string labelName,
                                Refresh refresh) {
  return registeredOrAbort(
      Register<Gauge>(std::move(name), std::move(help), std::move(labelName), refresh));
}

CounterFamily& Registry::AddCounter(std::string name, std::string help, std::string labelName,
                                    Refresh refresh) {
  return registeredOrAbort(
      Register<Counter>(std::move(name), std::move(help), std::move(labelName), refresh));
}

void Registry::AddCollector(std::unique_ptr<Collector> collector) {
  std::lock_guard lock(impl_->mu);
  impl_->collectors.push_back(std::move(collector));
}

namespace {

// Collects the pieces of one render: runs of the fresh buffer between shared renders.
class PieceSink {
 public:
  PieceSink(std::string& fresh, std::vector<RenderedPiece>& pieces)
      : fresh_(fresh), pieces_(pieces) {
    fresh_.clear();
    pieces_.clear();
  }
  std::string& fresh() { return fresh_; }
  void shared(std::shared_ptr<const void> owner, std::string_view bytes) {
    if (bytes.empty()) return;
    closeRun();
    pieces_.push_back(RenderedPiece{std::move(owner), bytes, 0, 0});
  }
  void finish() { closeRun(); }

 private:
  void closeRun() {
    if (fresh_.size() > runStart_)
      pieces_.push_back(RenderedPiece{nullptr, {}, runStart_, fresh_.size()});
    runStart_ = fresh_.size();
  }
  std::string& fresh_;
  std::vector<RenderedPiece>& pieces_;
  std::size_t runStart_ = 0;
};

}  // namespace

Result<void> Registry::Render(const RenderOptions& options, RenderScratch& scratch,
                              std::string& fresh, std::vector<RenderedPiece>& pieces) {
  PieceSink sink(fresh, pieces);
  RenderScratch::Impl& s = *scratch.impl_;
  if (auto r = impl_->gather(s); !r) return r;
  if (options.bodyless) return {};
  const Format format = options.format;
  if (!options.gzip) {
    for (const Item& item : s.items) {
      if (item.snapshot) {
        renderSnapshot(*item.snapshot, format, sink.fresh());
      } else if (options.useCache && item.owned->cached()) {
        auto block = item.owned->plain(format);
        const std::string_view bytes = block->bytes;
        sink.shared(std::move(block), bytes);
      } else {
        item.owned->render(format, sink.fresh());
      }
    }
    sink.finish();
    return {};
  }
  // The per-scrape text is rendered, and the cached runs looked up, before anything is
  // compressed: whether the per-scrape runs are worth compressing depends on how large the
  // cached part of the answer is.
  s.pending.clear();
  s.runs.clear();
  std::size_t keptBytes = 0;
  const std::span<const Item> items(s.items);
  for (std::size_t i = 0; i < items.size();) {
    if (!options.useCache || !items[i].cached()) {
      if (items[i].snapshot) {
        renderSnapshot(*items[i].snapshot, format, s.pending);
      } else {
        items[i].owned->render(format, s.pending);
      }
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < items.size() && items[end].cached()) ++end;
    const std::span<const Item> cachedRun = items.subspan(i, end - i);
    i = end;
    // A short run of cached families joins the per-scrape text around it: as a piece of its
    // own it would start from an empty window and pay for its own Huffman trees.
    s.shortRun.clear();
    std::size_t plainBytes = 0;
    for (const Item& item : cachedRun) {
      s.shortRun.push_back(item.owned->plain(format));
      plainBytes += s.shortRun.back()->bytes.size();
    }
    if (plainBytes < kKeptRunFrom) {
      for (const auto& block : s.shortRun) s.pending += block->bytes;
      continue;
    }
    s.shortRun.clear();
    auto run = impl_->keptRuns.get(cachedRun, format, s.getKeptDeflater());
    keptBytes += run->piece.bytes.size();
    s.runs.emplace_back(s.pending.size(), std::move(run));
  }
  s.shortRun.clear();
  s.runs.emplace_back(s.pending.size(), nullptr);
  // Stored, the per-scrape runs cost the wire at most a sixteenth more than the compressed
  // cached runs beside them (from about 800 stations on). In smaller answers they are
  // compressed at the kept level, which brings the answer within a few percent of the whole
  // body compressed at once.
  const bool store = s.pending.size() * kStoredShare <= keptBytes;
  GzipAssembler gz(sink.fresh(), store ? nullptr : &s.getKeptDeflater());
  Deflater& perScrape = s.getPerScrapeDeflater();
  std::size_t begin = 0;
  for (auto& [end, run] : s.runs) {
    gz.AddFresh(perScrape, std::string_view(s.pending).substr(begin, end - begin));
    begin = end;
    if (!run) continue;
    gz.AddShared(run->piece);
    const std::string_view bytes = run->piece.bytes;
    sink.shared(std::move(run), bytes);
  }
  s.runs.clear();
  gz.Finish();
  sink.finish();
  return {};
}

Result<void> Registry::Render(const RenderOptions& options, RenderScratch& scratch,
                              std::string& out) {
  RenderScratch::Impl& s = *scratch.impl_;
  if (auto r = Render(options, scratch, s.fresh, s.pieces); !r) {
    out.clear();
    return r;
  }
  out.clear();
  for (const RenderedPiece& p : s.pieces) {
    if (p.cached) {
      out += p.bytes;
    } else {
      out.append(s.fresh, p.freshBegin, p.freshEnd - p.freshBegin);
    }
  }
  s.pieces.clear();  // drops the references to cached renders
  return {};
}

Result<std::string> Registry::Render(const RenderOptions& options) {
  RenderScratch scratch;
  std::string out;
  if (auto r = Render(options, scratch, out); !r) return r.error();
  return out;
}

GaugeFamily& AddGaugeFamily(Registry& registry, std::string name, std::string help,
                            std::string labelName) {
  return registry.AddGauge(std::move(name), std::move(help), std::move(labelName));
}

CounterFamily& AddCounterFamily(Registry& registry, std::string name, std::string help,
                                std::string labelName) {
  return registry.AddCounter(std::move(name), std::move(help), std::move(labelName));
}

namespace {
class StaticCollector final : public Collector {
 public:
  explicit StaticCollector(FamilySnapshot family) : family_(std::move(family)) {}
  Result<void> Collect(std::vector<FamilySnapshot>& out) override {
    out.push_back(family_);
    return {};
  }

 private:
  const FamilySnapshot family_;
};
}  // namespace

std::unique_ptr<Collector> NewStaticCollector(FamilySnapshot family) {
  return std::make_unique<StaticCollector>(std::move(family));
}

}  // namespace skyvane::metrics
