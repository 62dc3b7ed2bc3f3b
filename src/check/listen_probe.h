#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/result.h"

namespace skyvane::check {

// Whether the endpoint could listen on `address` (":9130", "127.0.0.1:9130", "[::1]:9130") now:
// binds a socket the way the server does and closes it at once. With `owner`, a listening socket
// of that process on the same port counts as free, since the process gives it up (or keeps it)
// when it takes the new address. Fails with the text of the bind, or of the process that holds
// the port.
Result<void> ProbeListen(const std::string& address, std::optional<pid_t> owner);

}  // namespace skyvane::check
