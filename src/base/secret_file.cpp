/*
 * Both public readers go through one routine that opens the file, checks its mode if asked, reads
 * until the end or just past the limit, and strips trailing line ends.
 */
#include "base/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/fd.h"

namespace base {
namespace {

Result<std::string> ReadSecret(const std::string& path, std::size_t limit, bool ownerOnly) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail("cannot read {}: {}", path, ErrnoText(errno));
  if (ownerOnly) {
    struct stat st {};
    // Asks the open descriptor, not the path, so the mode belongs to the very file being read.
    if (::fstat(fd.get(), &st) != 0) return Fail("cannot read {}: {}", path, ErrnoText(errno));
    // 0640 & 0066 leaves 0040 and is refused; 0711 passes, as execute bits are not tested.
    if ((st.st_mode & 0066) != 0)
      return Fail("{} has mode {:04o}: group and other must not read or write it (make it 0600)",
                  path, st.st_mode & 07777);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("cannot read {}: {}", path, ErrnoText(errno));
    if (n == 0) break;
    text.append(buf, std::size_t(n));
    // Checked after the append, so the text overshoots `limit` by at most one buffer.
    if (text.size() > limit) break;  // too long whatever its line end
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // An empty file gives an empty text, not an error.
  return text;
}

}  // namespace

Result<std::string> ReadSecretFile(const std::string& path, std::size_t limit) {
  return ReadSecret(path, limit, false);
}

Result<std::string> ReadPrivateSecretFile(const std::string& path, std::size_t limit) {
  return ReadSecret(path, limit, true);
}

}  // namespace base
