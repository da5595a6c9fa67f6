#pragma once
// A secret read once from a file of its own (an API token, a TCP-MD5 key): the content without
// its trailing line ends. Messages name the file, never what it holds.
#include <cstddef>
#include <limits>
#include <string>

#include "base/error.h"

namespace base {

// Reads at most a little beyond `limit` bytes, so a caller can still tell "too long".
Result<std::string> ReadSecretFile(const std::string& path,
                                   std::size_t limit = std::numeric_limits<std::size_t>::max());

// ReadSecretFile for a file only its owner may read or write: one whose mode lets group or
// other read or write it is refused, naming the mode.
Result<std::string> ReadPrivateSecretFile(
    const std::string& path, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace base
