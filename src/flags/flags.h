#pragma once
// The agent's command line: one option table ("config", "check-config", "version" and the
// logger's options) and its parser. Options take one or two dashes; reading stops at the first
// argument that is not an option, at a lone "-", or after "--".
#include <span>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace flags {

struct CommandLine {
  std::string config;
  bool version = false;      // -version: print the version and build, then exit 0
  bool checkConfig = false;  // -check-config: check -config's file, list refusals, exit 0 or 1
  logging::Options log;
};

struct ParseResult {
  enum class Status { Ok, Help, Error };
  Status status = Status::Ok;
  CommandLine values;
  std::string error;  // the message line when status is Error
};

// Reads the arguments after the program's own name.
ParseResult Parse(std::span<const std::string> args);

// "Usage of <program>:" and every option in name order with its value kind and usage text.
std::string Usage(std::string_view program);

// Parses the process's arguments. -h/-help: the usage listing on standard error and exit 0;
// an error: its message and the usage listing on standard error and exit 2.
CommandLine ParseOrExit(int argc, char** argv);

}  // namespace flags
