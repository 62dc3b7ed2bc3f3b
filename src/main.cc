#include <csignal>
#include <string>
#include <vector>

#include "service/service.h"

namespace {

// The stop and reload signals are blocked before any other code of the process runs (static
// initialisers of the program and its libraries included), so that one sent while the service
// starts waits for the service's signal relay instead of ending the process. Every thread
// inherits the mask.
void BlockServiceSignals(int, char**, char**) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&set, s);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): runs before any thread exists
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// Run by the dynamic loader before every initialiser.
__attribute__((section(".preinit_array"),
               used)) void (*const kBlockServiceSignals)(int, char**,
                                                         char**) = &BlockServiceSignals;

int main(int argc, char** argv) {
  static skyvane::Service service;  // outlives every thread it starts
  return service.Main(std::vector<std::string>(argv, argv + argc));
}
