#pragma once
// The /metrics handler: gathers a registry and answers in the negotiated format and compression.

#include "http/message.h"
#include "metrics/registry.h"

namespace skyvane::metrics {

// Registers the handler's own two series in `registry` (the request counter by status code,
// with 200, 500 and 503 present from now on, and the in-flight gauge) and returns the handler.
// The handler may run on many threads at once; `registry` must outlive it.
http::Handler MakeExpositionHandler(Registry& registry);

}  // namespace skyvane::metrics
