/*
 * Reads the file in chunks until its end or until the text passes the limit, then strips trailing
 * line ends.
 */
#include "base/secret_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/fd.h"

namespace base {

Result<std::string> ReadSecretFile(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail("cannot read {}: {}", path, ErrnoText(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("cannot read {}: {}", path, ErrnoText(errno));
    if (n == 0) break;
    text.append(buf, std::size_t(n));
    // Tested after the append, so the text can pass the limit by up to one buffer, 4096 bytes.
    if (text.size() > limit) break;  // too long whatever its line end
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace base
