/*
 * Checks the metrics text that a Writer accumulates, compared whole so that order, spacing and
 * line ends all count. A Family call appends the HELP and TYPE lines, and Sample or Histogram
 * calls append value lines behind them. Sample also works for a name that had no Family call.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "metrics/exposition.h"

namespace metrics {
namespace {

TEST(Exposition, FamiliesSamplesAndEscapes) {
  Writer w;
  w.Family("vipagent_app_up", Type::Gauge, "1 while the app's VIP is announced.\nPer app.");
  const std::array<Label, 1> web{{{"app", "web"}}};
  // The value holds a quote, a backslash and a newline. Each must come out escaped, as a raw
  // newline would split the sample over two lines.
  const std::array<Label, 1> odd{{{"app", "a\"b\\c\nd"}}};
  w.Sample("vipagent_app_up", web, 1);
  w.Sample("vipagent_app_up", odd, 0);
  w.Family("vipagent_checks_total", Type::Counter, "Checks by result.");
  const std::array<Label, 2> two{{{"app", "web"}, {"result", "pass"}}};
  // Large enough to show that counters print every digit; a six-digit default format would give
  // 1.23457e+10.
  w.Sample("vipagent_checks_total", two, 12345678901.0);
  // Without labels the braces are left out too.
  w.Sample("vipagent_ratio", 0.25);
  w.Sample("vipagent_inf", std::numeric_limits<double>::infinity());
  w.Sample("vipagent_nan", std::nan(""));
  EXPECT_EQ(w.text(),
            "# HELP vipagent_app_up 1 while the app's VIP is announced.\\nPer app.\n"
            "# TYPE vipagent_app_up gauge\n"
            "vipagent_app_up{app=\"web\"} 1\n"
            "vipagent_app_up{app=\"a\\\"b\\\\c\\nd\"} 0\n"
            "# HELP vipagent_checks_total Checks by result.\n"
            "# TYPE vipagent_checks_total counter\n"
            "vipagent_checks_total{app=\"web\",result=\"pass\"} 12345678901\n"
            "vipagent_ratio 0.25\n"
            "vipagent_inf +Inf\n"
            "vipagent_nan NaN\n");
}

TEST(Exposition, HistogramBucketsAreCumulative) {
  Writer w;
  w.Family("vipagent_check_duration_seconds", Type::Histogram, "Check durations.");
  const std::array<double, 3> bounds{0.001, 0.01, 1};
  // Counts are per bucket, with one more entry than bounds. The writer turns 2, 0, 3, 1 into
  // running totals 2, 2, 5, 6, so an empty bucket repeats the total before it.
  const std::array<std::uint64_t, 4> counts{2, 0, 3, 1};  // the last one above 1 s
  const std::array<Label, 1> web{{{"app", "web"}}};
  // The sum 4.5 is supplied by the caller, while the count line is derived: it equals the +Inf
  // total, 6.
  w.Histogram("vipagent_check_duration_seconds", web, bounds, counts, 4.5);
  EXPECT_EQ(w.text(),
            "# HELP vipagent_check_duration_seconds Check durations.\n"
            "# TYPE vipagent_check_duration_seconds histogram\n"
            "vipagent_check_duration_seconds_bucket{app=\"web\",le=\"0.001\"} 2\n"
            "vipagent_check_duration_seconds_bucket{app=\"web\",le=\"0.01\"} 2\n"
            "vipagent_check_duration_seconds_bucket{app=\"web\",le=\"1\"} 5\n"
            "vipagent_check_duration_seconds_bucket{app=\"web\",le=\"+Inf\"} 6\n"
            "vipagent_check_duration_seconds_sum{app=\"web\"} 4.5\n"
            "vipagent_check_duration_seconds_count{app=\"web\"} 6\n");
}

}  // namespace
}  // namespace metrics
