/*
 * Reads the configuration file, bounded in size, and passes its text to DecodeConfig. GetConfig
 * ends the process on a failure, while LoadConfig returns the error to its caller; both resolve
 * the path first.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/fd.h"
#include "config/path.h"
#include "logging/logging.h"

namespace config {
namespace {

// Far beyond any real configuration; keeps a path such as /dev/zero from filling memory.
constexpr std::size_t kMaxFileSize = 16 << 20;

base::Result<std::string> ReadWholeFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail("open {}: {}", path, base::ErrnoText(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, so it is
      // tried again.
      if (errno == EINTR) continue;
      return base::Fail("read {}: {}", path, base::ErrnoText(errno));
    }
    if (n == 0) return text;
    // Checked before appending, so the text never grows past the limit; a file of exactly 16 MiB
    // still passes.
    if (text.size() + std::size_t(n) > kMaxFileSize)
      return base::Fail("read {}: file larger than {} bytes", path, kMaxFileSize);
    text.append(buf, std::size_t(n));
  }
}

}  // namespace

std::vector<PeerConfig> EffectivePeers(const BgpConfig& bgp) {
  if (!bgp.Peers.empty()) return bgp.Peers;
  // Built even when the single-peer keys are empty, so callers get at least one peer.
  return {PeerConfig{bgp.PeerIP, bgp.PeerAS, bgp.LocalIP, bgp.Settings}};
}

Config GetConfig(const std::string& file) {
  const std::string path = AbsolutePath(file);
  auto text = ReadWholeFile(path);
  if (!text) LOG_FATAL("FATAL: Unable to read config file: {}", text.error());
  auto conf = DecodeConfig(*text);
  if (!conf) LOG_FATAL("FATAL: Unable to decode yaml: {}", conf.error());
  // An empty or cut-off file would otherwise start a speaker with AS 0.
  if (conf->Bgp.LocalAS == 0)
    LOG_FATAL("FATAL: bgp.local_as is missing or 0: the agent needs its own AS number");
  return std::move(*conf);
}

base::Result<Config> LoadConfig(const std::string& file) {
  auto text = ReadWholeFile(AbsolutePath(file));
  if (!text) return base::Fail("Unable to read config file: {}", text.error());
  auto conf = DecodeConfig(*text);
  if (!conf) return base::Fail("Unable to decode yaml: {}", conf.error());
  return std::move(*conf);
}

}  // namespace config
