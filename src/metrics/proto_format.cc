/*
 * Builds one family as a protocol-buffer message and appends it to a string in the requested
 * encoding. Add copies the constant labels into each new metric, so SetConstLabels must come
 * before the Add calls it is meant for. AppendTo leaves the message as it is and may be called
 * again, for another format too.
 */
#include "metrics/proto_format.h"

#include <google/protobuf/text_format.h>

#include "metrics.pb.h"

namespace skyvane::metrics {

namespace pb = io::prometheus::client;

struct ProtoFamilyWriter::Impl {
  pb::MetricFamily family;
  std::string labelName;
  std::vector<LabelPair> constLabels;
  MetricType type = MetricType::Gauge;
};

ProtoFamilyWriter::ProtoFamilyWriter(std::string_view name, std::string_view help, MetricType type,
                                     std::string_view labelName)
    : impl_(std::make_unique<Impl>()) {
  impl_->family.set_name(std::string(name));
  impl_->family.set_help(std::string(help));
  impl_->family.set_type(type == MetricType::Counter ? pb::COUNTER : pb::GAUGE);
  impl_->labelName = labelName;
  impl_->type = type;
}

ProtoFamilyWriter::~ProtoFamilyWriter() = default;

void ProtoFamilyWriter::SetConstLabels(const std::vector<LabelPair>& labels) {
  impl_->constLabels = labels;
}

void ProtoFamilyWriter::Add(std::string_view labelValue, double value) {
  pb::Metric* metric = impl_->family.add_metric();
  for (const LabelPair& l : impl_->constLabels) {
    pb::LabelPair* label = metric->add_label();
    label->set_name(l.name);
    label->set_value(l.value);
  }
  // An empty label name means a family without a variable label; labelValue is then ignored.
  if (!impl_->labelName.empty()) {
    pb::LabelPair* label = metric->add_label();
    label->set_name(impl_->labelName);
    label->set_value(std::string(labelValue));
  }
  if (impl_->type == MetricType::Counter) {
    metric->mutable_counter()->set_value(value);
  } else {
    metric->mutable_gauge()->set_value(value);
  }
}

namespace {

void appendVarint(std::string& out, std::uint64_t v) {
  // Seven bits go out per byte, lowest first, and the high bit marks that more follow: 300 becomes
  // 0xAC 0x02.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

}  // namespace

void ProtoFamilyWriter::AppendTo(Format format, std::string& out) const {
  if (impl_->family.metric_size() == 0) return;
  switch (format) {
    case Format::ProtoDelimited: {
      // Also stores the sizes of the nested messages, which SerializeWithCachedSizesToArray below
      // relies on, so the family must not change in between.
      const std::size_t size = impl_->family.ByteSizeLong();
      appendVarint(out, size);
      const std::size_t at = out.size();
      // Resizing may move the bytes, so the target pointer is taken afterwards.
      out.resize(at + size);
      impl_->family.SerializeWithCachedSizesToArray(
          reinterpret_cast<std::uint8_t*>(out.data() + at));
      return;
    }
    case Format::ProtoText:
    case Format::ProtoCompactText: {
      google::protobuf::TextFormat::Printer printer;
      const bool compact = format == Format::ProtoCompactText;
      printer.SetSingleLineMode(compact);
      // Label values stay readable UTF-8 rather than octal escapes.
      printer.SetUseUtf8StringEscaping(true);
      std::string text;
      printer.PrintToString(impl_->family, &text);
      // Single-line mode ends its output with a blank; without this it would stand before the line
      // feed.
      if (compact && !text.empty() && text.back() == ' ') text.pop_back();
      out += text;
      out += '\n';
      return;
    }
    case Format::Text:
      return;  // not a protocol-buffer format; the caller writes text itself
  }
}

}  // namespace skyvane::metrics
