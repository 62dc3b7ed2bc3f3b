/*
 * Asks the stations for their current observations in one batch and publishes the answers as
 * gauges and health series. Fetch leaves out waiting stations, builds one URL for each of the
 * others and hands them to the HTTP client, which passes each outcome to OnAnswer; there Process
 * checks and decodes it, and Count updates the health series. FetchState gathers the failure and
 * verdicts of a single fetch, while Impl holds what concurrent fetches share: the metric families,
 * the configured labels, the client and the waits. Once the run is over, Fetch applies the
 * verdicts and reports cancellation first, then the last failure.
 */
#include "weather/weather.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "client/http_client.h"
#include "common/text.h"
#include "log/logger.h"
#include "weather/debug_log.h"
#include "weather/form.h"
#include "weather/http_error.h"
#include "weather/observation.h"
#include "weather/rate_limit.h"

namespace skyvane::weather {

namespace {

// Label values must be valid UTF-8 for the registry: invalid bytes become U+FFFD.
std::string ValidUtf8(std::string_view s) { return ToValidUtf8(s); }

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What one fetch shares between its station results.
struct FetchState {
  // Guards lastFailure and verdicts while answers come in; cancel and options are set before the
  // run and only read during it.
  std::mutex mutex;
  std::optional<Error> lastFailure;
  const FetchCancel* cancel = nullptr;
  FetchOptions options;
  // What each asked station's answer says about its next request (respectRateLimits only).
  std::vector<RateLimitVerdict> verdicts;
  // The acquire pairs with the release store in Weather::Cancel. Without a cancel object the fetch
  // cannot be cancelled.
  bool Cancelled() const {
    return cancel != nullptr && cancel->requested.load(std::memory_order_acquire);
  }
};

}  // namespace

struct Weather::Impl {
  Impl(WeatherMetrics m, std::string url, std::function<void()> idleClosed)
      : metrics(m),
        baseUrl(std::move(url)),
        http(ClientSettingsFor(baseUrl, std::move(idleClosed))) {}

  static client::ClientSettings ClientSettingsFor(const std::string& baseUrl,
                                                  std::function<void()> idleClosed) {
    client::ClientSettings s = client::SettingsFromEnvironment(baseUrl);
    s.userAgent = UserAgent();
    // Copied here and moved on the next line; the other way round, this callback would be left
    // empty.
    s.keptConnectionsClosed = idleClosed;
    s.transfersThreadRenewed = std::move(idleClosed);
    return s;
  }

  // The outcome of one station request: check the answer, decode it, set the station's gauges
  // and count the request.
  void OnAnswer(const Station& station, const std::string& label, const std::string& apiKey,
                client::ClientOutcome&& outcome, FetchState& state) {
    // An answer that arrives after cancellation leaves no trace: no verdict, no gauge and no
    // count.
    if (state.Cancelled()) return;
    if (state.options.respectRateLimits) {
      // Status 0 stays when no response came; Apply then leaves the station's wait as it is. The
      // verdict has to be built before Process, which may move the exchange out of the outcome.
      RateLimitVerdict verdict{station.ID, 0, std::nullopt};
      if (outcome.exchange.response) {
        const client::HttpResponse& resp = *outcome.exchange.response;
        verdict.status = resp.statusCode;
        if (const auto it = resp.headers.find("Retry-After"); it != resp.headers.end()) {
          verdict.retryAfter = RetryAfterWait(it->second, std::chrono::system_clock::now());
        }
      }
      std::lock_guard lock(state.mutex);
      state.verdicts.push_back(std::move(verdict));
    }
    std::optional<std::int64_t> epoch;
    std::optional<Error> failure = Process(label, apiKey, std::move(outcome), epoch);
    // Failure texts can contain the request URL and parts of the answer, so the key is masked
    // before the text is stored or returned.
    if (failure) failure->message = Scrub(failure->message, apiKey);
    Count(label, !failure.has_value(), epoch);
    if (!failure) return;
    if (state.options.nameStation) {
      failure->message = fmt::format("station {}: {}", station.ID, failure->message);
    }
    // Answers are recorded in the order they arrive, so with several failures the last to arrive
    // wins, not the last in the station list.
    std::lock_guard lock(state.mutex);
    state.lastFailure = std::move(failure);
  }

  // The station's health series. Held under the station-list lock, so that a reload that
  // dropped the station cannot see them created again by a fetch that started before it.
  void Count(const std::string& label, bool ok, std::optional<std::int64_t> epoch) {
    // Shared, so that answers can be counted side by side; Configure takes the same mutex
    // exclusively and thus never prunes between the check below and the creation of a series.
    std::shared_lock lock(stationsMutex);
    if (configured && !configured->contains(label)) return;
    if (metrics.requests != nullptr) metrics.requests->WithLabelValue(label).Inc();
    if (ok) {
      if (metrics.lastSuccess != nullptr) metrics.lastSuccess->WithLabelValue(label).Set(UnixNow());
      // An observation without a usable time of its own leaves the last one standing.
      if (epoch && *epoch > 0 && metrics.observationTime != nullptr) {
        metrics.observationTime->WithLabelValue(label).Set(static_cast<double>(*epoch));
      }
    } else if (metrics.failures != nullptr) {
      metrics.failures->WithLabelValue(label).Inc();
    }
  }

  // The stations' waits as Unix times, for the stations still configured.
  void ShowWaits(const std::vector<std::pair<std::string, RateLimits::Clock::time_point>>& waits,
                 const std::map<std::string, std::string, std::less<>>& labelOf) {
    if (metrics.rateLimitedUntil == nullptr || waits.empty()) return;
    // Waits are kept on the steady clock but shown as Unix time, so the remaining time is added to
    // the present: a wait ending in 90 s, shown at Unix time 1000, is published as 1090.
    const auto steadyNow = RateLimits::Clock::now();
    const double unixNow = UnixNow();
    std::shared_lock lock(stationsMutex);
    for (const auto& [id, until] : waits) {
      const auto it = labelOf.find(id);
      if (it == labelOf.end() || (configured && !configured->contains(it->second))) continue;
      const double ahead = std::chrono::duration<double>(until - steadyNow).count();
      metrics.rateLimitedUntil->WithLabelValue(it->second).Set(unixNow + ahead);
    }
  }

  void Configure(std::set<std::string, std::less<>> labels) {
    // Held from the pruning to the replacement of the list, so Count and ShowWaits see either the
    // old list with its series or the new one.
    std::unique_lock lock(stationsMutex);
    const auto prune = [&](auto* family) {
      if (family == nullptr) return;
      for (const std::string& l : family->LabelValues()) {
        if (!labels.contains(l)) family->Remove(l);
      }
    };
    // The fetch duration is left out because its only series has an empty label, which would not
    // be found in the station list. The weather gauges are left alone too.
    prune(metrics.lastSuccess);
    prune(metrics.failures);
    prune(metrics.requests);
    prune(metrics.observationTime);
    prune(metrics.rateLimitedUntil);
    // Counters exist at 0 from the start, so that rate() and increase() see the first failure.
    for (const std::string& l : labels) {
      if (metrics.failures != nullptr) metrics.failures->WithLabelValue(l);
      if (metrics.requests != nullptr) metrics.requests->WithLabelValue(l);
    }
    configured = std::move(labels);
  }

  // The debug log must not end the fetch: an entry without memory to lay it out is left out.
  static void WriteDebugEntry(const client::Exchange& exchange, const std::string& apiKey) {
    try {
      const std::string entry = FormatDebugEntry(exchange, std::chrono::system_clock::now());
      log::WriteAll(STDERR_FILENO, Scrub(entry, apiKey));
    } catch (const std::bad_alloc&) {
      log::WriteAll(STDERR_FILENO,
                    log::PlainPrefix(std::chrono::system_clock::now(), true) +
                        fmt::format("ERROR {} no memory to write the debug entry\n", kClientTag));
    }
  }

  // Returns the failure, or nothing on success. Gauges are set only after every check has passed,
  // so a failed request leaves the previous readings standing.
  std::optional<Error> Process(const std::string& label, const std::string& apiKey,
                               client::ClientOutcome&& outcome,
                               std::optional<std::int64_t>& epoch) const {
    if (outcome.failure) return std::move(outcome.failure);
    if (!outcome.exchange.response) return Error{"no answer received"};
    const client::HttpResponse& resp = *outcome.exchange.response;
    // Logged before the status check, so that error answers appear too and the exchange is still
    // whole; the branch below moves it away, after which resp must not be used.
    if (debug.load(std::memory_order_acquire)) WriteDebugEntry(outcome.exchange, apiKey);
    if (resp.statusCode < 200 || resp.statusCode > 299) {
      return Error{HttpError(std::move(outcome.exchange)).Error()};
    }
    CurrentObservation current;
    // A 204 has nothing to decode. It ends as ErrNoObservation, as does a content type that names
    // neither json nor xml, since the list stays empty.
    if (resp.statusCode != 204) {
      const std::string_view type = client::FirstValue(resp.headers, "Content-Type");
      Result<void> decoded;
      if (type.find("json") != std::string_view::npos) {
        decoded = DecodeObservationJson(resp.body, current);
      } else if (type.find("xml") != std::string_view::npos) {
        decoded = DecodeObservationXml(resp.body, current);
      }
      if (!decoded) return decoded.error();
    }
    if (current.Observations.empty()) return ErrNoObservation;
    // Only the first observation is published, however many the answer holds.
    const ObservationSchema& obs = current.Observations.front();
    const auto set = [&](metrics::GaugeFamily* f, double v) {
      if (f != nullptr) f->WithLabelValue(label).Set(v);
    };
    set(metrics.temp, obs.Metric.Temp);
    set(metrics.humidity, obs.Humidity);
    set(metrics.precipAccum, obs.Metric.PrecipTotal);
    set(metrics.precipRate, obs.Metric.PrecipRate);
    set(metrics.pressure, obs.Metric.Pressure);
    set(metrics.solarRadiation, obs.SolarRadiation);
    set(metrics.windSpeed, obs.Metric.WindSpeed);
    set(metrics.windGust, obs.Metric.WindGust);
    // Set on success alone; on every failure path the caller's epoch stays unset.
    epoch = obs.Epoch;
    return std::nullopt;
  }

  const WeatherMetrics metrics;
  // Must stay declared before http: members are initialised in declaration order, and the client's
  // settings are built from this string.
  const std::string baseUrl;
  std::atomic<bool> debug{false};
  // Guards configured, and is also held while the per-station health series are created or
  // removed.
  std::shared_mutex stationsMutex;
  // The labels of the configured stations; unset until Configure is first called.
  std::optional<std::set<std::string, std::less<>>> configured;
  client::HttpClient http;
  RateLimits rateLimits;
};

Weather::Weather(WeatherMetrics metrics, std::string baseUrl, std::function<void()> idleClosed)
    : impl_(std::make_unique<Impl>(metrics, std::move(baseUrl), std::move(idleClosed))) {}

Weather::~Weather() = default;

void Weather::Configure(const std::vector<Station>& stations) {
  std::set<std::string, std::less<>> labels;
  std::set<std::string, std::less<>> ids;
  for (const Station& s : stations) {
    // Converted just as in Fetch, otherwise Count would not find the label of a station with
    // invalid bytes in it. The waits are keyed by the unconverted ID, hence the second set.
    labels.insert(ValidUtf8(s.GetLabel()));
    ids.insert(s.ID);
  }
  impl_->Configure(std::move(labels));
  impl_->rateLimits.Retain(ids, RateLimits::Clock::now());
}

void Weather::EnableDebugLog() { impl_->debug.store(true, std::memory_order_release); }

void Weather::Shutdown() { impl_->http.Shutdown(); }

void Weather::Cancel(FetchCancel& cancel) {
  // The flag goes up before the wake, so whatever the wake sets going already finds it raised.
  cancel.requested.store(true, std::memory_order_release);
  impl_->http.Wake();
}

Result<void> Weather::Fetch(const std::vector<Station>& stations, const std::string& apiKey,
                            const FetchCancel* cancel, const FetchOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  FetchState state;
  state.cancel = cancel;
  state.options = options;
  // A station still waiting out the service's limit is not asked; it is no failure.
  std::vector<const Station*> asked;
  asked.reserve(stations.size());
  for (const Station& s : stations) {
    if (!options.respectRateLimits || impl_->rateLimits.MayAsk(s.ID, started)) asked.push_back(&s);
  }
  // When every station is waiting, no request is made, and the fetch still records its duration
  // and succeeds.
  if (!asked.empty()) {
    std::vector<std::string> urls;
    std::vector<std::string> labels;
    urls.reserve(asked.size());
    labels.reserve(asked.size());
    for (const Station* s : asked) {
      labels.push_back(ValidUtf8(s->GetLabel()));
      urls.push_back(BuildStationUrl(impl_->baseUrl, apiKey, s->ID));
    }
    // The index ties urls, labels and asked together, so all three keep the same order. The
    // callback refers to locals of this function, so Run must not return before the last callback
    // has finished.
    impl_->http.Run(
        urls,
        [&](std::size_t i, client::ClientOutcome&& outcome) {
          impl_->OnAnswer(*asked[i], labels[i], apiKey, std::move(outcome), state);
        },
        cancel != nullptr ? &cancel->requested : nullptr);
    // Applied once for the whole fetch rather than per answer, because the spread depends on how
    // many stations were throttled together.
    if (options.respectRateLimits && !state.Cancelled()) {
      const auto waits = impl_->rateLimits.Apply(state.verdicts, options.interval,
                                                 std::chrono::steady_clock::now());
      std::map<std::string, std::string, std::less<>> labelOf;
      for (std::size_t i = 0; i < asked.size(); ++i) labelOf.emplace(asked[i]->ID, labels[i]);
      impl_->ShowWaits(waits, labelOf);
    }
  }
  // Checked before the duration and the failure, so a cancelled fetch publishes no duration and
  // returns ErrFetchCancelled even if a request had failed earlier.
  if (state.Cancelled()) {
    return ErrFetchCancelled;
  }
  if (impl_->metrics.fetchDuration != nullptr) {
    impl_->metrics.fetchDuration->WithLabelValue("").Set(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  if (state.lastFailure) return *state.lastFailure;
  return Ok();
}

Weather::Counts Weather::ClientStats() const {
  const client::ClientStats s = impl_->http.Stats();
  return {s.transfers, s.connectionsOpened, s.bodyBytesPeak};
}

std::string DefaultBaseUrl() { return SKYVANE_OBSERVATION_BASE_URL; }

std::string UserAgent() {
  return fmt::format("SkyVane/{} (https://github.com/skyvane/skyvane)", SKYVANE_CLIENT_VERSION);
}

}  // namespace skyvane::weather
