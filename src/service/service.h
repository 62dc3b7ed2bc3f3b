#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "service/args.h"
#include "version/build_info.h"

namespace skyvane {

// Owns the process-wide state (options, build information, configuration, server, client,
// queues, timer) and runs start-up and the service's threads. One per process.
class Service {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start-up with the program's words (argv); returns the exit status.
  int Main(const std::vector<std::string>& argv);

  // The current configuration; readers keep the pointer for as long as they use it.
  std::shared_ptr<const Config> conf() const {
    std::lock_guard lock(confMutex_);
    return conf_;
  }

 private:
  Args args;
  version::BuildInfo Ver;
  mutable std::mutex confMutex_;
  std::shared_ptr<const Config> conf_;
};

}  // namespace skyvane
