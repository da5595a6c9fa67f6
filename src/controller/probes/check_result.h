#pragma once
// The outcome of one monitor check: pass or fail, and a reason an operator can act on.
#include <string>

namespace controller {

struct CheckResult {
  bool pass = false;
  std::string reason;  // "tcp port 80 is free (nothing listens)", "exit status 3 after 12 ms"

  static CheckResult Pass(std::string why) { return {true, std::move(why)}; }
  static CheckResult Fail(std::string why) { return {false, std::move(why)}; }
  explicit operator bool() const { return pass; }
};

}  // namespace controller
