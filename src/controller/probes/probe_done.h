#pragma once
// The completion of an asynchronous probe.
#include <functional>

#include "controller/probes/check_result.h"

namespace controller {

// Called exactly once per probe, on one of the prober's own threads (never inside the call
// that started the probe).
using ProbeDone = std::function<void(CheckResult)>;

}  // namespace controller
