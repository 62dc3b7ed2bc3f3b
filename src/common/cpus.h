#pragma once

namespace skyvane {

// The CPUs this process may run on: its affinity mask, not the machine's count (a container or
// taskset gives it fewer); at least 1.
unsigned UsableCpus();

}  // namespace skyvane
