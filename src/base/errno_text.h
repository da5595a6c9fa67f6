#pragma once
// The text of a system error number as system errors read inside messages, with a lower-case
// first letter: "no such file or directory", "is a directory".
#include <cctype>
#include <cstring>
#include <string>

namespace base {

inline std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace base
