#pragma once
// The /metrics handler: gathers a registry and answers in the negotiated format and compression.
// The HTTP side of the metrics: the registry and its formats know nothing of HTTP.

#include "http/message.h"
#include "metrics/registry.h"

namespace skyvane::exposer {

// Registers the handler's own two series in `registry` (the request counter by status code,
// with 200, 500 and 503 present from now on, and the in-flight gauge) and returns the handler.
// The handler may run on many threads at once; `registry` must outlive it.
http::Handler MakeExpositionHandler(metrics::Registry& registry);

}  // namespace skyvane::exposer
