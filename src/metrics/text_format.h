#pragma once
// Pieces of the text exposition format 0.0.4.

#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "metrics/collector.h"

namespace skyvane::metrics {

// Appends v the way Prometheus' own clients write sample values: the shortest text that reads
// back to the same double, in exponent form below 1e-4 and from 1e+06 up (0.1, 1, 100000,
// 1e+06, 1.5e-05), and +Inf, -Inf, NaN.
void AppendFloat(std::string& out, double v);

// Label values escape backslash, double quote and line feed; help texts backslash and line feed.
void AppendEscapedLabelValue(std::string& out, std::string_view v);
void AppendEscapedHelp(std::string& out, std::string_view v);

// "# HELP ...\n# TYPE ...\n".
void AppendTextHeader(std::string& out, std::string_view name, std::string_view help,
                      MetricType type);

// `name{label="value"} ` or `name ` when labelName is empty: everything before the value.
void AppendSeriesPrefix(std::string& out, std::string_view name, std::string_view labelName,
                        std::string_view labelValue);
// The same with constant labels first: `name{c1="v1",c2="v2",label="value"} `.
void AppendSeriesPrefix(std::string& out, std::string_view name,
                        const std::vector<LabelPair>& constLabels, std::string_view labelName,
                        std::string_view labelValue);

bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace skyvane::metrics
