#pragma once
// One change of an app's state, as the app's on_change command learns of it.
#include <chrono>
#include <string>

namespace controller {

struct StateChangeEvent {
  std::string app;
  std::string vip;       // canonical text, e.g. 10.1.1.1/32
  std::string state;     // the state name the log and the status show ("cleanup pending")
  std::string previous;  // likewise
  std::string reason;
  std::string cmd;                    // the command to run (`bash -c`), never empty
  std::chrono::nanoseconds limit{0};  // killed past it; zero or less: no limit
};

}  // namespace controller
