#pragma once
// The Prometheus text exposition format, version 0.0.4: metric families with their HELP and
// TYPE lines, samples with escaped label values, histograms with cumulative buckets. The text
// is appended to a buffer the caller owns, so a large page can be written out piece by piece.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// A label of one sample; the value is escaped as it is written, and must outlive the call.
struct Label {
  std::string_view name;
  std::string_view value;
};

enum class Type { Counter, Gauge, Histogram };

class Writer {
 public:
  // Writes into a buffer of its own (text()).
  Writer() : out_(&own_) {}
  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out) : out_(&out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts a family; its samples follow. `name` carries the vipagent_ prefix already.
  void Family(std::string_view name, Type type, std::string_view help);
  // One sample of the current family (a counter's name ends in _total).
  void Sample(std::string_view name, std::span<const Label> labels, double value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }
  // A histogram sample set: `bounds` ascending upper bounds (without +Inf), `counts` the
  // observations per bucket (not cumulative; one more than bounds, the last for +Inf).
  void Histogram(std::string_view name, std::span<const Label> labels,
                 std::span<const double> bounds, std::span<const std::uint64_t> counts, double sum);

  const std::string& text() const { return *out_; }

 private:
  void line(std::string_view name, std::string_view suffix, std::span<const Label> labels,
            const Label* extra, double value);
  std::string own_;
  std::string* out_;
};

// The content type of the format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
