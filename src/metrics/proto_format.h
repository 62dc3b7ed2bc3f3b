#pragma once
// Protocol-buffer encodings of one family (io.prometheus.client.MetricFamily).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/collector.h"
#include "metrics/format.h"

namespace skyvane::metrics {

// Collects one family's series, then writes it in a protocol-buffer format. Not thread-safe.
class ProtoFamilyWriter {
 public:
  ProtoFamilyWriter(std::string_view name, std::string_view help, MetricType type,
                    std::string_view labelName);
  ~ProtoFamilyWriter();
  ProtoFamilyWriter(const ProtoFamilyWriter&) = delete;
  ProtoFamilyWriter& operator=(const ProtoFamilyWriter&) = delete;

  // Labels put before the variable label of every series added afterwards.
  void SetConstLabels(const std::vector<LabelPair>& labels);
  void Add(std::string_view labelValue, double value);
  // Appends the family: delimited is a varint length then the message; text and compact text
  // are the protocol-buffer text forms, each message followed by a line feed. A family without
  // series writes nothing.
  void AppendTo(Format format, std::string& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skyvane::metrics
