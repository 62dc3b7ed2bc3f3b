#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "common/wait_group.h"
#include "config/config.h"
#include "http/access_gate.h"
#include "http/server.h"
#include "service/args.h"
#include "service/background_job.h"
#include "service/service_metrics.h"
#include "service/signals.h"
#include "service/ticker.h"
#include "version/build_info.h"
#include "weather/weather.h"

namespace skyvane {

// Owns the process-wide state (options, build information, configuration, server and router,
// observation client and gauges, queues, timer, stopping flag, thread counter) and runs
// start-up and the service's threads. One per process; created before main runs anything else.
class Service {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start-up with the program's words (argv); returns the exit status.
  int Main(const std::vector<std::string>& argv);

  // The current configuration; readers keep the pointer for as long as they use it.
  std::shared_ptr<const Config> conf() const;

 private:
  // Threads.
  void errorReporter();
  void run();
  void servingThread();
  void controlLoop();
  void waiter();

  // Operations.
  Result<void> registerMetrics(metrics::Registry& registry);
  void setupSigTraps();
  // Loads the configuration file into target, then gives the memory of its text back.
  Result<void> loadConf(Config& target) const;
  Result<void> fetchWeather();
  class RunningFetch;
  // Waits until no fetch runs or `deadline` passes; true when none runs.
  bool waitForFetches(std::chrono::steady_clock::time_point deadline);
  // A tick's fetch, on the control loop's fetch thread.
  void periodicFetch();
  Result<void> reload();
  // Returns true when this call did the stopping (the first one).
  bool stop();
  void setupServer();
  http::Endpoint endpointOf(const Config& c) const;
  // Puts the web configuration's access rules (or none) in front of the router.
  void applyGate(const Config& c);
  // Puts a failure on errChan_; once the queue is closed it is logged directly instead.
  void report(const Error& error);

  Args args_;
  version::BuildInfo buildInfo_;

  mutable std::mutex confMutex_;
  std::shared_ptr<const Config> conf_;

  // The outcome of registering the service's own families at program initialisation; Main ends
  // the process with a fatal line when it failed.
  Result<void> registered_;
  weather::WeatherMetrics weatherMetrics_;
  std::optional<ReloadMetrics> reloadMetrics_;
  http::Handler metricsHandler_;
  std::unique_ptr<weather::Weather> weather_;
  // bcrypt checks of basic authentication run here, never on the serving threads. Declared
  // before the router, whose gate uses it; stopped by the destructor before the server goes.
  http::CheckPool checkPool_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  // The web configuration whose gate the router holds (compared by identity on reload).
  std::shared_ptr<const WebConfig> gatedWebCfg_;

  Channel<Error> errChan_{0};
  std::shared_ptr<Waker> loopWaker_ = std::make_shared<Waker>();
  std::unique_ptr<Channel<Signal>> stopChan_, reloadChan_;
  Channel<bool> doneChan_{1};
  Channel<bool> endChan_{1};
  SignalRelay relay_;
  std::mutex tickerMutex_;
  std::unique_ptr<Ticker> ticker_;
  // The tick's fetch runs beside the control loop, so that a stop is taken while it runs and
  // waits for it no longer than its bound; one at a time. Belongs to the control loop's thread.
  BackgroundJob periodic_{loopWaker_};
  // Fetches running now (the first one and a tick's), so that a stop can let them end.
  std::mutex fetchesMutex_;
  std::condition_variable fetchEnded_;
  int fetchesRunning_ = 0;
  std::atomic<bool> isStopping_{false};
  std::atomic<bool> failed_{false};  // the service stopped itself because it could not serve
  WaitGroup threadCounter_;

  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
};

}  // namespace skyvane
