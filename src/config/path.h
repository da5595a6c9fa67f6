#pragma once
// Lexical path handling for the configuration file's path.
#include <string>
#include <string_view>

namespace config {

// The shortest path equal to `path` by purely lexical processing: doubled slashes, "."
// segments and ".." segments (with what they cancel) removed; "." for an empty result.
std::string CleanPath(std::string_view path);

// A relative path joined to the working directory, then cleaned; empty when the working
// directory cannot be learned.
std::string AbsolutePath(std::string_view path);

}  // namespace config
