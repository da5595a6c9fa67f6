/*
 * Parses the command line against the table from Options(). Parse walks the arguments once and
 * hands each value to the matching option's set function, which stores it in the result; the first
 * error ends the walk. Usage lists the same table, so an entry added there is both parsed and
 * shown. ParseOrExit turns the Help and Error outcomes into output and an exit status.
 */
#include "flags/flags.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/quote.h"
#include "flags/option_table.h"

namespace flags {
namespace {

// The pointer stays valid for the life of the process, because the table is never freed.
const Option* Find(std::string_view name) {
  for (const Option& o : Options())
    if (o.name == name) return &o;
  return nullptr;
}

ParseResult Failure(std::string message) {
  ParseResult r;
  r.status = ParseResult::Status::Error;
  r.error = std::move(message);
  return r;
}

void WriteStderr(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(2, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(std::size_t(n));
  }
}

}  // namespace

ParseResult Parse(std::span<const std::string> args) {
  ParseResult result;
  std::size_t i = 0;
  while (i < args.size()) {
    // The name and value below are views into args; the setters copy what they keep.
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // not an option, or a lone "-"
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = s.substr(dashes);
    // Refuses forms such as "---v" and "-=1".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Failure(fmt::format("bad flag syntax: {}", s));
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits, so "-vmodule=a=2,b=1" gives the value "a=2,b=1".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Option* opt = Find(name);
    if (opt == nullptr) {
      // Looked up after the table, so an option named "h" or "help" there would take precedence.
      if (name == "h" || name == "help") {
        result.status = ParseResult::Status::Help;
        return result;
      }
      return Failure(fmt::format("flag provided but not defined: -{}", name));
    }
    if (opt->boolean) {
      // A boolean never takes the next argument: "-logtostderr false" sets it to true, and reading
      // then stops at "false".
      std::string_view v = hasValue ? value : "true";
      if (std::string err = opt->set(result.values, v); !err.empty())
        return Failure(
            fmt::format("invalid boolean value {} for -{}: {}", base::GoQuote(v), name, err));
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return Failure(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-log_dir -v" stores "-v" as the
      // directory.
      value = args[i++];
    }
    if (std::string err = opt->set(result.values, value); !err.empty())
      return Failure(
          fmt::format("invalid value {} for flag -{}: {}", base::GoQuote(value), name, err));
  }
  return result;
}

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Option& o : Options()) {
    std::string line = fmt::format("  -{}", o.name);
    // The kind counts towards the length tested below: "  -v" is 4 long, but " int" makes it 8, so
    // its text goes on a new line.
    if (!o.kind.empty()) line += fmt::format(" {}", o.kind);
    // A short entry keeps its text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += o.usage;
    if (!o.defaultText.empty()) line += fmt::format(" (default {})", o.defaultText);
    out += line + "\n";
  }
  return out;
}

CommandLine ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string program = argc > 0 && argv[0] ? argv[0] : "vipagent";
  ParseResult r = Parse(args);
  switch (r.status) {
    case ParseResult::Status::Ok:
      return std::move(r.values);
    case ParseResult::Status::Help:
      WriteStderr(Usage(program));
      // _Exit skips exit handlers and static destructors; no output is lost, since WriteStderr
      // does not buffer.
      std::_Exit(0);
    case ParseResult::Status::Error:
      WriteStderr(r.error + "\n" + Usage(program));
      std::_Exit(2);
  }
  // Reached only if status holds a value outside the enum.
  std::_Exit(2);
}

}  // namespace flags
