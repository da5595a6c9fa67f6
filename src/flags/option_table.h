#pragma once
// The options of the command line with the way each one takes its value.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "flags/flags.h"

namespace flags {

struct Option {
  std::string_view name;
  std::string_view kind;  // value kind shown in the usage listing; empty for a boolean
  std::string_view usage;
  std::string_view defaultText;  // shown in the listing when not empty
  bool boolean = false;
  // Stores the value; returns the option's own error text, empty when accepted.
  std::function<std::string(CommandLine&, std::string_view)> set;
};

// The table, in name order.
std::span<const Option> Options();

// The boolean forms: 1 0 t f T F true false TRUE FALSE True False.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace flags
