// Fuzz target: the command-line parser. The input is the argument list, one argument per
// line. Whatever the arguments, the parser answers Ok, Help or Error, and an error is one of
// the parser's own message forms.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flags.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (;;) {
    auto nl = in.find('\n');
    args.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  auto r = flags::Parse(args);
  using S = flags::ParseResult::Status;
  Require(r.status == S::Ok || r.status == S::Help || r.status == S::Error);
  if (r.status == S::Error) {
    const auto& e = r.error;
    Require(StartsWith(e, "flag provided but not defined: -") ||
            StartsWith(e, "flag needs an argument: -") || StartsWith(e, "invalid value ") ||
            StartsWith(e, "invalid boolean value ") || StartsWith(e, "bad flag syntax: "));
  }
  // Parsing is a pure function of the arguments.
  auto again = flags::Parse(args);
  Require(again.status == r.status && again.error == r.error &&
          again.values.config == r.values.config);
  if (!args[0].empty() && args[0].size() < 64) Require(!flags::Usage(args[0]).empty());
  return 0;
}
