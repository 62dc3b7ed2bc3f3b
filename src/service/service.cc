#include "service/service.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "common/heap.h"
#include "common/local_time.h"
#include "config/web_config.h"
#include "exposer/handler.h"
#include "log/logger.h"
#include "service/notify.h"

namespace skyvane {
namespace {

const std::vector<int> sigStop = {SIGQUIT, SIGINT, SIGTERM};
const std::vector<int> sigReload = {SIGHUP};
// How long a stop lets a running fetch go on before it ends the fetch's requests.
constexpr auto kStopFetchWait = std::chrono::seconds(10);
// A fetch of at least this many stations is followed by a trim of the heap.
constexpr std::size_t kTrimAfterStations = 64;

const auto kProcessStart = std::chrono::steady_clock::now();

log::Logger& logger() { return log::Default(); }

const std::vector<Station>& stationsOf(const Config& c) {
  static const std::vector<Station> kNone;
  return c.Stations ? *c.Stations : kNone;
}

// "2025-08-14 20:36:16.000812345 +0200 CEST m=+15.000935127"
std::string tickText(std::chrono::steady_clock::time_point fired) {
  static constexpr LocalTimeLayout kLayout{'-', ' ', LocalTimeLayout::Fraction::TrimmedNanos,
                                           LocalTimeLayout::Zone::Named};
  const auto wall = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - fired);
  std::string out = FormatLocalTime(wall, kLayout);
  const auto mono =
      std::chrono::duration_cast<std::chrono::nanoseconds>(fired - kProcessStart).count();
  const auto am = mono < 0 ? -mono : mono;
  out += fmt::format(" m={}{}.{:09}", mono < 0 ? '-' : '+', am / 1000000000, am % 1000000000);
  return out;
}

}  // namespace

Service::Service() {
  // The stop and reload signals keep their default action until setupSigTraps, so that one
  // sent while the configuration loads ends the process; no thread blocks them.
  registered_ = registerMetrics(metrics::DefaultRegistry());
  if (registered_) {
    // The client's kept connections closing between fetches free their TLS state at once.
    weather_ = std::make_unique<weather::Weather>(weatherMetrics_, weather::DefaultBaseUrl(),
                                                  [] { heap::Trim(); });
  }
}

Result<void> Service::registerMetrics(metrics::Registry& registry) {
  auto weatherMetrics = weather::RegisterWeatherMetrics(registry);
  if (!weatherMetrics) return weatherMetrics.error();
  weatherMetrics_ = *weatherMetrics;
  auto reloadMetrics = ReloadMetrics::Register(registry);
  if (!reloadMetrics) return reloadMetrics.error();
  reloadMetrics_.emplace(*reloadMetrics);
  auto handler = exposer::NewExpositionHandler(registry);
  if (!handler) return handler.error();
  metricsHandler_ = std::move(*handler);
  return Ok();
}

Service::~Service() {
  // The checks still waiting answer to connections of the server's I/O context: end them while
  // the server (destroyed after this body) is still whole.
  checkPool_.Stop();
}

std::shared_ptr<const Config> Service::conf() const {
  std::lock_guard lock(confMutex_);
  return conf_;
}

int Service::Main(const std::vector<std::string>& argv) {
  // The command line, then the environment.
  std::string program = argv.empty() ? "skyvane" : argv[0];
  if (auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  const std::vector<std::string> words(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  const auto env = [](const std::string& name) -> std::optional<std::string> {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): still single-threaded here
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  const ParseOutcome parsed = ParseArgs(words, program, env, TerminalWidth(), args_);
  if (parsed.exit) {
    log::WriteAll(STDOUT_FILENO, parsed.out);
    log::WriteAll(STDERR_FILENO, parsed.err);
    return parsed.status;
  }

  // Build information.
  auto [info, outcome] = version::Version();
  buildInfo_ = std::move(info);
  if (!outcome) {
    log::Plain(outcome.error().message);
    return 2;
  }

  // The version options end here.
  if (args_.Version) {
    log::WriteAll(STDOUT_FILENO, buildInfo_.Short() + "\n");
    return 0;
  }
  if (args_.DetailVersion) {
    log::WriteAll(STDOUT_FILENO, buildInfo_.Detail() + "\n");
    return 0;
  }

  // A family the registry refused at program initialisation: a fault of this build, found
  // before anything starts.
  if (!registered_) {
    logger().Fatal(
        fmt::format("failed to register the metric families: {}", registered_.error().message),
        registered_.error().message);
  }

  // The client's exchange log.
  if (args_.DoDebug) weather_->EnableDebugLog();

  // Log level and version lines.
  logger().SetLevel(args_.DoDebug ? log::Level::Trace : log::Level::Info);
  logger().Info(fmt::format("SkyVane version {}", buildInfo_.Short()));
  logger().Debug(fmt::format("SkyVane version (extended):\n{}", buildInfo_.Detail()));

  // Canonical configuration path.
  const std::string given = args_.CfgFile;
  if (auto r = canonizePath(args_.CfgFile); !r) {
    logger().Fatal(fmt::format("failed to canonize path '{}': {}", given, r.error().message),
                   r.error().message);
  }

  // Load the configuration.
  auto loaded = std::make_shared<Config>();
  heap::FixMmapThreshold();
  if (auto r = loadConf(*loaded); !r) {
    logger().Fatal(fmt::format("failed to parse config '{}': {}", args_.CfgFile, r.error().message),
                   r.error().message);
  }
  conf_ = loaded;

  // Configuration dump, key masked.
  logger().Debug(fmt::format("SkyVane config/args:\n{}", DumpConfig(*conf_)));

  // The metrics server.
  setupServer();
  // Our own series about the build, the configuration load and the configured stations.
  RegisterBuildInfo(metrics::DefaultRegistry(), buildInfo_);
  reloadMetrics_->Record(true);
  weather_->Configure(stationsOf(*conf_));

  // Error reporter, run, waiter; each counted before it starts.
  {
    std::lock_guard lock(threadsMutex_);
    threadCounter_.Add();
    threads_.emplace_back([this] { errorReporter(); });
    threadCounter_.Add();
    threads_.emplace_back([this] { run(); });
    threads_.emplace_back([this] { waiter(); });
  }

  // Wait until the waiter reports that every counted thread has ended.
  endChan_.Receive();
  logger().Debug("Exiting.");
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threadsMutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // A service that stopped itself because it could not serve reports failure, so a service
  // manager sees it and can restart it.
  return failed_.load() ? 1 : 0;
}

void Service::setupServer() {
  router_.Handle("GET /metrics", metricsHandler_);
  applyGate(*conf_);
  server_ = std::make_unique<http::Server>(router_);
  server_->OnBurstEnd([] { heap::Trim(); });
  server_->Apply(endpointOf(*conf_));
}

void Service::applyGate(const Config& c) {
  if (c.webCfg == gatedWebCfg_) return;
  gatedWebCfg_ = c.webCfg;
  if (!c.webCfg) {
    router_.SetGate(nullptr);
    return;
  }
  router_.SetGate(
      std::make_shared<http::AccessGate>(c.webCfg->BasicAuthUsers, c.webCfg->Headers, checkPool_));
}

http::Endpoint Service::endpointOf(const Config& c) const {
  http::Endpoint e;
  e.address =
      http::ListenAddress(c.PromAddr ? &*c.PromAddr : nullptr, c.PromPort.value_or(kDefaultPort));
  if (c.TlsConfig && c.TlsConfig->Enabled) e.tls = c.TlsConfig->tlsCfg;
  if (c.webCfg && c.webCfg->tlsCfg) e.tls = c.webCfg->tlsCfg;
  return e;
}

void Service::report(const Error& error) {
  if (!errChan_.Send(error)) {
    // The queue is closed (the service is stopping): log it here so nothing is lost.
    logger().Error(error.message);
  }
}

void Service::errorReporter() {
  while (auto e = errChan_.Receive()) logger().Error(e->message);
  threadCounter_.Done();
}

void Service::waiter() {
  threadCounter_.Wait();
  logger().Debug("Closing main routine.");
  endChan_.Send(true);
}

void Service::setupSigTraps() {
  if (!stopChan_) {
    stopChan_ = std::make_unique<Channel<Signal>>(1);
    stopChan_->SetWaker(loopWaker_);
  }
  if (!reloadChan_) {
    reloadChan_ = std::make_unique<Channel<Signal>>(1);
    reloadChan_->SetWaker(loopWaker_);
  }
  std::vector<std::pair<int, Channel<Signal>*>> routes;
  routes.reserve(sigStop.size() + sigReload.size());
  for (int s : sigStop) routes.emplace_back(s, stopChan_.get());
  for (int s : sigReload) routes.emplace_back(s, reloadChan_.get());
  std::string error;
  if (!relay_.Start(std::move(routes), error)) logger().Error(error);
}

void Service::run() {
  setupSigTraps();
  {
    std::lock_guard lock(threadsMutex_);
    threadCounter_.Add();
    threads_.emplace_back([this] { servingThread(); });
    threadCounter_.Add();
    threads_.emplace_back([this] { controlLoop(); });
  }
  if (UnderServiceManager()) {
    const auto n = Notify("READY=1");
    if (!n.result) {
      logger().Error(n.result.error().message);
      threadCounter_.Done();
      return;
    }
  }
  doneChan_.Receive();
  logger().Debug("Stopped running.");
  threadCounter_.Done();
}

// Holds a fetch as running until its outcome has been reported, so that a stop which waits for
// the fetch sees that failure logged before it closes the error queue.
class Service::RunningFetch {
 public:
  explicit RunningFetch(Service& s) : s_(s) {
    std::lock_guard lock(s_.fetchesMutex_);
    ++s_.fetchesRunning_;
  }
  ~RunningFetch() {
    {
      std::lock_guard lock(s_.fetchesMutex_);
      --s_.fetchesRunning_;
    }
    s_.fetchEnded_.notify_all();
  }
  RunningFetch(const RunningFetch&) = delete;
  RunningFetch& operator=(const RunningFetch&) = delete;

 private:
  Service& s_;
};

Result<void> Service::loadConf(Config& target) const {
  auto r = parseConf(args_.CfgFile, target);
  // The text and the trees built from it are gone: their pages go back, so a large file does not
  // stay resident for the life of the process.
  heap::Trim();
  return r;
}

Result<void> Service::fetchWeather() {
  const auto c = conf();
  weather::FetchOptions options;
  // Where a failed first fetch does not stop the service, its failure says which station.
  options.nameStation = c->StartOnFailure;
  options.respectRateLimits = c->RespectRateLimits;
  options.interval = c->RefreshInterval.value_or(kDefaultInterval);
  const auto& stations = stationsOf(*c);
  auto r = weather_->Fetch(stations, c->APIKey, nullptr, options);
  // A fetch of many stations frees its answers and transfer state in a burst; the freed pages go
  // back rather than keep the largest fetch's high-water mark resident between refreshes.
  if (stations.size() >= kTrimAfterStations) heap::Trim();
  return r;
}

bool Service::waitForFetches(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(fetchesMutex_);
  return fetchEnded_.wait_until(lock, deadline, [this] { return fetchesRunning_ == 0; });
}

void Service::periodicFetch() {
  const RunningFetch running(*this);
  auto r = fetchWeather();
  // A fetch that a stop cut short has nothing worth reporting.
  if (!r && !isStopping_.load()) report(r.error());
}

void Service::servingThread() {
  bool firstFailed = false;
  {
    const RunningFetch running(*this);
    if (auto r = fetchWeather(); !r) {
      // A fetch cut short by a stop is no failure worth reporting.
      if (!isStopping_.load()) report(r.error());
      firstFailed = true;
    }
  }
  // With start_on_failure the endpoint opens all the same: what answered is served, and the
  // failed stations get their gauges at the first fetch that reaches them.
  if (firstFailed && (isStopping_.load() || !conf()->StartOnFailure)) {
    if (stop()) failed_ = true;
    threadCounter_.Done();
    return;
  }
  while (!isStopping_.load()) {
    if (auto r = server_->Listen(); !r) {
      report(r.error());
      if (stop()) failed_ = true;
      break;
    }
    if (auto r = server_->Serve(); !r) {
      // Accepting failed for good: the service goes on without an endpoint.
      report(r.error());
      break;
    }
  }
  threadCounter_.Done();
}

void Service::controlLoop() {
  {
    std::lock_guard lock(tickerMutex_);
    ticker_ =
        std::make_unique<Ticker>(conf()->RefreshInterval.value_or(kDefaultInterval), loopWaker_);
    // A stop that came before the ticker existed already ended the service's timing.
    if (isStopping_.load()) ticker_->Stop();
  }
  logger().Debug("Listening for signals...");
  std::mt19937 rng(std::random_device{}());
  enum class Event { Tick, Reload, Stop };
  for (;;) {
    const auto ticket = loopWaker_->Ticket();
    std::vector<Event> ready;
    // One event at a time: while a tick's fetch runs, the next tick waits in the ticker and a
    // reload signal in its queue (at most one each; later ones are dropped). Only a stop is
    // taken meanwhile, and it waits for the fetch itself, for a bounded time.
    const bool fetching = periodic_.Busy();
    if (!fetching && ticker_->Due()) ready.push_back(Event::Tick);
    if (!fetching && reloadChan_->Ready()) ready.push_back(Event::Reload);
    if (stopChan_->Ready()) ready.push_back(Event::Stop);
    if (ready.empty()) {
      // A running fetch wakes the loop when it ends.
      if (auto deadline = ticker_->NextDeadline(); deadline && !fetching) {
        loopWaker_->WaitUntil(ticket, *deadline);
      } else {
        loopWaker_->Wait(ticket);
      }
      continue;
    }
    // Equal chances when several are ready at once: none has priority.
    const Event ev = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng)];
    if (ev == Event::Tick) {
      const auto fired = ticker_->TakeTick();
      if (!fired) continue;
      logger().Debug(fmt::format("Refreshing metrics ({})", tickText(*fired)));
      periodic_.Start([this] { periodicFetch(); });
      continue;
    }
    Channel<Signal>& ch = ev == Event::Reload ? *reloadChan_ : *stopChan_;
    auto sig = ch.TryReceive();
    if (!sig) {
      if (!ch.Closed()) continue;
      // Closed: the serving thread stopped the service (which ended the client's requests).
      periodic_.Join();
      doneChan_.Send(true);
      logger().Debug("Stopped listening for signals.");
      threadCounter_.Done();
      return;
    }
    if (ev == Event::Reload) {
      logger().Debug(fmt::format("Got reload signal: {}; reloading", sig->Name()));
      if (auto r = reload(); !r) {
        report(r.error());
      } else {
        logger().Debug("Reloaded.");
      }
      continue;
    }
    logger().Debug(fmt::format("Got stop signal: {}; stopping", sig->Name()));
    // A running fetch ends first, so that a slow service's answers still count; a hung one holds
    // the stop no longer than kStopFetchWait, after which stop ends what is still in flight. No
    // event is taken meanwhile: no tick starts a fetch, and a second stop signal is dropped.
    waitForFetches(std::chrono::steady_clock::now() + kStopFetchWait);
    stop();
    // stop ended every request in flight or queued: the running fetch returns at once.
    periodic_.Join();
    doneChan_.Send(true);
    logger().Debug("Stopped listening for signals.");
    threadCounter_.Done();
    return;
  }
}

Result<void> Service::reload() {
  const auto current = conf();
  logger().Debug("Reloading SkyVane");
  const bool managed = UnderServiceManager();
  if (managed) {
    logger().Debug("Alerting reload to systemd");
    auto now = MonotonicNow();
    if (!now) {
      logger().Error(now.error().message);
      return now.error();
    }
    const auto n = Notify(ReloadingMessage(*now));
    if (!n.result) {
      logger().Warn(fmt::format("Failed to alert reload to systemd (supported: {}): {}",
                                n.supported, n.result.error().message));
    }
  }
  auto fresh = std::make_shared<Config>();
  if (auto r = loadConf(*fresh); !r) {
    reloadMetrics_->Record(false);
    // The manager was told a reload started; tell it the service runs on (old configuration).
    if (managed) (void)Notify("READY=1");
    return r.error();
  }
  reloadMetrics_->Record(true);
  if (!confEqual(*fresh, *current)) {
    // Before the swap: a first fetch of the old list that ends later cannot bring back the
    // series of a station dropped here.
    weather_->Configure(stationsOf(*fresh));
    {
      std::lock_guard lock(confMutex_);
      conf_ = fresh;
    }
    server_->Apply(endpointOf(*fresh));
    applyGate(*fresh);
    {
      std::lock_guard lock(tickerMutex_);
      if (ticker_) ticker_->Reset(fresh->RefreshInterval.value_or(kDefaultInterval));
    }
    // The listening socket is kept when the address stays, so scrapers meet no refused
    // connection while the endpoint re-opens.
    if (auto r = server_->Shutdown(/*keepListeningSocket=*/true); !r)
      logger().Error(r.error().message);
  }
  if (managed) {
    logger().Debug("Alerting ready to systemd");
    const auto n = Notify("READY=1");
    if (!n.result) {
      logger().Warn(fmt::format("Failed to alert ready to systemd (supported: {}): {}", n.supported,
                                n.result.error().message));
      return n.result.error();
    }
  }
  logger().Debug("Reloaded SkyVane");
  return Ok();
}

bool Service::stop() {
  if (isStopping_.exchange(true)) return false;
  if (UnderServiceManager()) {
    logger().Debug("Alerting stop to systemd");
    if (const auto n = Notify("STOPPING=1"); !n.result) report(n.result.error());
  }
  if (auto r = server_->Shutdown(); !r) report(r.error());
  // A first fetch still waiting on a service that never answers must not hold the stop.
  weather_->Shutdown();
  relay_.Stop();
  if (stopChan_) stopChan_->Close();
  if (reloadChan_) reloadChan_->Close();
  errChan_.Close();
  {
    std::lock_guard lock(tickerMutex_);
    if (ticker_) ticker_->Stop();
  }
  return true;
}

}  // namespace skyvane
