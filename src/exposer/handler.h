#pragma once
// The /metrics handler: gathers a registry and answers in the negotiated format and compression.
// The HTTP side of the metrics: the registry and its formats know nothing of HTTP.

#include "common/result.h"
#include "http/message.h"
#include "metrics/registry.h"

namespace skyvane::exposer {

// Registers the handler's own two series in `registry` (the request counter by status code,
// with 200, 500 and 503 present from now on, and the in-flight gauge) and returns the handler;
// fails with the registry's text when they cannot be registered. The handler may run on many
// threads at once; `registry` must outlive it.
Result<http::Handler> NewExpositionHandler(metrics::Registry& registry);
// The same where a failure is a programming error (tests, tools): it aborts the process.
http::Handler MakeExpositionHandler(metrics::Registry& registry);

}  // namespace skyvane::exposer
