#pragma once
// One check through the network prober, waited for (bounded): what the host tests of the HTTP
// and DNS checks run.
#include <chrono>
#include <future>
#include <string>

#include "controller/probes/network_prober.h"

namespace netchecktest {

// `parse` turns the monitor text into its check (ParseHttpCheck, ParseDnsCheck).
template <class Parse>
controller::CheckResult Probe(controller::NetworkProber& p, Parse parse, const std::string& text,
                              std::chrono::nanoseconds limit = std::chrono::seconds(5)) {
  auto check = parse(text);
  if (!check) return controller::CheckResult::Fail("parse: " + check.error().message());
  std::promise<controller::CheckResult> got;
  auto f = got.get_future();
  p.Start(*check, limit, [&got](controller::CheckResult r) { got.set_value(std::move(r)); });
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return controller::CheckResult::Fail("no completion");
  return f.get();
}

}  // namespace netchecktest
