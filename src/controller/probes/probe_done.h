#pragma once
// The completion of an asynchronous probe.
#include <functional>

#include "controller/probes/check_result.h"

namespace controller {

// Called exactly once per probe, on a prober's thread (or the caller's).
using ProbeDone = std::function<void(CheckResult)>;

}  // namespace controller
