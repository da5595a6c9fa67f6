/*
 * Appends metric families to the string behind out_ as exposition text. Family writes the HELP and
 * TYPE lines; Sample and Histogram both build their lines through line, which formats labels and
 * value. No state links these calls, so the caller must call Family before the samples and pass
 * the same name.
 */
#include "metrics/exposition.h"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace metrics {
namespace {

// Label values escape backslash, double quote and line feed; HELP texts backslash and line
// feed.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  std::size_t plain = 0;  // the start of the run of bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' && c != '\n' && !(quotes && c == '"')) continue;
    // Copies the run before the escaped byte in one go: for a"b with quotes on, this adds a, then
    // the escape follows, and the final append adds b.
    out.append(s, plain, i - plain);
    plain = i + 1;
    out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"";
  }
  out.append(s, plain, s.size() - plain);
}

void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    // NaN and infinities come first because the format has its own spellings for them, which fmt
    // does not produce.
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    // Below 1e15 a whole double converts to int64 exactly, so 3.0 is written as 3.
    fmt::format_to(std::back_inserter(out), "{}", std::int64_t(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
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
  std::string& out = *out_;
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += TypeName(type);
  out += '\n';
}

void Writer::line(std::string_view name, std::string_view suffix, std::span<const Label> labels,
                  const Label* extra, double value) {
  std::string& out = *out_;
  out += name;
  out += suffix;
  if (!labels.empty() || extra) {
    out += '{';
    bool first = true;
    auto put = [&](const Label& l) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      AppendEscaped(out, l.value, true);
      out += '"';
    };
    for (const auto& l : labels) put(l);
    if (extra) put(*extra);
    out += '}';
  }
  out += ' ';
  AppendNumber(out, value);
  out += '\n';
}

void Writer::Sample(std::string_view name, std::span<const Label> labels, double value) {
  line(name, {}, labels, nullptr, value);
}

void Writer::Histogram(std::string_view name, std::span<const Label> labels,
                       std::span<const double> bounds, std::span<const std::uint64_t> counts,
                       double sum) {
  // Turns per-bucket counts into running totals: bounds {1, 5} with counts {2, 3, 1} give 2, 5
  // and, for +Inf, 6, which is also _count. A missing count adds nothing.
  std::uint64_t cumulative = 0;
  std::string bound;
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    if (i < counts.size()) cumulative += counts[i];
    bound.clear();
    if (i < bounds.size()) {
      AppendNumber(bound, bounds[i]);
    } else {
      bound = "+Inf";
    }
    // Label only views bound, so bound must stay unchanged until line returns.
    const Label le{"le", bound};
    line(name, "_bucket", labels, &le, double(cumulative));
  }
  line(name, "_sum", labels, nullptr, sum);
  line(name, "_count", labels, nullptr, double(cumulative));
}

}  // namespace metrics
