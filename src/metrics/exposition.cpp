/*
 * Builds metrics text by appending to the writer's one string, which nothing here clears, so calls
 * must come in output order: Family first, then that family's samples. Sample and Histogram both
 * go through line, which escapes label values and formats numbers. Metric and label names are
 * written as given, unescaped.
 */
#include "metrics/exposition.h"

#include <cmath>

#include <fmt/format.h>

namespace metrics {
namespace {

// Label values escape backslash, double quote and line feed; HELP texts backslash and line
// feed.
std::string Escape(std::string_view s, bool quotes) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers below 1e15 in size print as plain integers, so 3.0 gives 3; the bound also keeps
  // the cast inside std::int64_t. NaN and the infinities have to be handled before this line.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", std::int64_t(v));
  return fmt::format("{}", v);
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

void Writer::Family(std::string_view name, Type type, std::string_view help) {
  out_ +=
      fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, Escape(help, false), name, TypeName(type));
}

void Writer::line(std::string_view name, std::span<const Label> labels, const Label* extra,
                  double value) {
  out_ += name;
  if (!labels.empty() || extra) {
    out_ += '{';
    bool first = true;
    auto put = [&](const Label& l) {
      if (!first) out_ += ',';
      first = false;
      out_ += fmt::format("{}=\"{}\"", l.name, Escape(l.value, true));
    };
    for (const auto& l : labels) put(l);
    if (extra) put(*extra);
    out_ += '}';
  }
  out_ += ' ';
  out_ += Number(value);
  out_ += '\n';
}

void Writer::Sample(std::string_view name, std::span<const Label> labels, double value) {
  line(name, labels, nullptr, value);
}

void Writer::Histogram(std::string_view name, std::span<const Label> labels,
                       std::span<const double> bounds, std::span<const std::uint64_t> counts,
                       double sum) {
  std::uint64_t cumulative = 0;
  const std::string bucket = std::string(name) + "_bucket";
  // One pass more than there are bounds, for +Inf. Bounds {0.1, 1} with counts {2, 3, 1} give
  // buckets 2, 5 and 6, and a _count of 6. If counts is short, the remaining buckets repeat the
  // running total.
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    if (i < counts.size()) cumulative += counts[i];
    Label le{"le", i < bounds.size() ? Number(bounds[i]) : "+Inf"};
    line(bucket, labels, &le, double(cumulative));
  }
  line(std::string(name) + "_sum", labels, nullptr, sum);
  line(std::string(name) + "_count", labels, nullptr, double(cumulative));
}

}  // namespace metrics
