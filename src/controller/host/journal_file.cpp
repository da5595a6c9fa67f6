#include "controller/host/journal_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/errno_text.h"

namespace controller {
namespace {

// Far beyond what compaction lets the file grow to; a bigger file is not read into memory.
constexpr off_t kMaxJournalBytes = off_t(256) << 20;

// A write may take fewer bytes than it was given, so the rest is offered again. On failure a part
// of the data may already be in the file.
base::Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("write: {}", base::ErrnoText(errno));
    data.remove_prefix(std::size_t(n));
  }
  return base::Ok();
}

base::Result<void> Sync(int fd) {
  if (::fsync(fd) != 0) return base::Fail("fsync: {}", base::ErrnoText(errno));
  return base::Ok();
}

}  // namespace

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71  // Linux 5.14
#endif

namespace {

base::Result<std::string> ReadBootId() {
  base::UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail("open /proc/sys/kernel/random/boot_id: {}", base::ErrnoText(errno));
  char buf[64];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return base::Fail("read /proc/sys/kernel/random/boot_id: {}", base::ErrnoText(errno));
  std::string id(buf, std::size_t(n));
  while (!id.empty() && id.back() == '\n') id.pop_back();
  for (unsigned char c : id)
    if (!std::isxdigit(c) && c != '-') return base::Fail("unexpected boot id {:?}", id);
  if (id.empty()) return base::Fail("empty boot id");
  return id;
}

// Not a regular file of this user closed to group and other.
base::Result<void> CheckTrustedFile(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return base::Fail("{} is not a regular file", path);
  if (st.st_uid != ::geteuid())
    return base::Fail("{} belongs to uid {}, not to the agent's user (uid {})", path, st.st_uid,
                      ::geteuid());
  if ((st.st_mode & 077) != 0)
    return base::Fail("{} has mode {:04o}: group and other must have no access (0600)", path,
                      st.st_mode & 07777);
  return base::Ok();
}

base::Result<std::string> ReadFile(const std::string& path, bool* untrusted) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    if (errno == ELOOP && untrusted) *untrusted = true;
    return base::Fail("open {}: {}", path, base::ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail("stat {}: {}", path, base::ErrnoText(errno));
  if (auto ok = CheckTrustedFile(path, st); !ok) {
    if (untrusted) *untrusted = true;
    return base::Fail(ok.error());
  }
  if (st.st_size > kMaxJournalBytes)
    return base::Fail("{} holds {} bytes, more than {}", path, st.st_size, kMaxJournalBytes);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("read {}: {}", path, base::ErrnoText(errno));
    if (n == 0) break;
    out.append(buf, std::size_t(n));
    if (off_t(out.size()) > kMaxJournalBytes) return base::Fail("{} grew while read", path);
  }
  return out;
}

base::Result<base::UniqueFd> TakeLock(const std::string& lockPath, bool* busy) {
  base::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return base::Fail("open {}: {}", lockPath, base::ErrnoText(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      if (busy) *busy = true;
      return base::Fail("{} is held by another running agent", lockPath);
    }
    return base::Fail("lock {}: {}", lockPath, base::ErrnoText(errno));
  }
  return lock;
}

}  // namespace

base::Result<JournalIdentity> CurrentJournalIdentity() {
  JournalIdentity id;
  auto boot = ReadBootId();
  if (!boot) return base::Fail(boot.error());
  id.boot = std::move(*boot);
  struct stat ns {};
  if (::stat("/proc/self/ns/net", &ns) != 0)
    return base::Fail("stat /proc/self/ns/net: {}", base::ErrnoText(errno));
  id.inode = std::uint64_t(ns.st_ino);
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (sock && ::getsockopt(sock.get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) == 0 &&
      len == sizeof cookie) {
    id.cookie = true;
    id.netns = fmt::format("cookie-{}", cookie);
  } else {
    id.netns = fmt::format("inode-{}", id.inode);
  }
  return id;
}

base::Result<JournalFile> JournalFile::Open(const std::string& dir, bool* busy, bool* untrusted) {
  auto refuse = [&](base::Error why) -> base::Result<JournalFile> {
    if (untrusted) *untrusted = true;
    return base::Fail(std::move(why));
  };
  JournalFile j;
  j.dir_ = dir;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail("mkdir {}: {}", dir, base::ErrnoText(errno));
  j.dirFd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!j.dirFd_) {
    base::Error why(fmt::format("open {}: {}", dir, base::ErrnoText(errno)));
    if (errno == ELOOP || errno == ENOTDIR) return refuse(std::move(why));
    return base::Fail(std::move(why));
  }
  struct stat st {};
  if (::fstat(j.dirFd_.get(), &st) != 0)
    return base::Fail("stat {}: {}", dir, base::ErrnoText(errno));
  if (st.st_uid != ::geteuid())
    return refuse(
        base::Error(fmt::format("state_dir {} belongs to uid {}, not to the agent's user (uid {})",
                                dir, st.st_uid, ::geteuid())));
  if ((st.st_mode & 022) != 0)
    return refuse(base::Error(
        fmt::format("state_dir {} has mode {:04o}: group and other must not write to it (0700)",
                    dir, st.st_mode & 07777)));
  auto id = CurrentJournalIdentity();
  if (!id) return base::Fail(id.error());
  j.id_ = std::move(*id);
  const std::string byInode = fmt::format("{}/host-state.net{}", dir, j.id_.inode);
  if (j.id_.cookie) {
    j.path_ = fmt::format("{}/host-state.{}", dir, j.id_.netns);
    j.legacyPath_ = byInode;
  } else {
    j.path_ = byInode;
  }
  auto lock = TakeLock(j.path_ + ".lock", busy);
  if (!lock) return base::Fail(lock.error());
  j.lock_ = std::move(*lock);
  return j;
}

base::Result<std::string> JournalFile::ReadAll(bool* untrusted) const {
  return ReadFile(path_, untrusted);
}

base::Result<std::optional<std::string>> JournalFile::ReadLegacy(bool* untrusted) {
  if (legacyPath_.empty()) return std::optional<std::string>();
  struct stat st {};
  if (::lstat(legacyPath_.c_str(), &st) != 0 && errno == ENOENT)
    return std::optional<std::string>();
  auto lock = TakeLock(legacyPath_ + ".lock", nullptr);
  if (!lock) return base::Fail(lock.error());
  legacyLock_ = std::move(*lock);
  auto text = ReadFile(legacyPath_, untrusted);
  if (!text) return base::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

void JournalFile::RemoveLegacy() {
  if (legacyPath_.empty()) return;
  ::unlink(legacyPath_.c_str());
  ::unlink((legacyPath_ + ".lock").c_str());
  legacyLock_.reset();
  (void)Sync(dirFd_.get());
}

base::Result<void> JournalFile::Rewrite(std::string_view content) {
  std::string tmp = path_ + ".tmp";
  base::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Fail("open {}: {}", tmp, base::ErrnoText(errno));
  if (auto r = WriteAll(fd.get(), content); !r) return base::Fail("{}: {}", tmp, r.error());
  // Synced before the rename, or a power loss could leave the journal's name on a file without its
  // data. A failure up to and including the rename leaves the old journal in place.
  if (auto r = Sync(fd.get()); !r) return base::Fail("{}: {}", tmp, r.error());
  if (::rename(tmp.c_str(), path_.c_str()) != 0)
    return base::Fail("rename {}: {}", tmp, base::ErrnoText(errno));
  // The rename itself is durable once the directory is synced.
  (void)Sync(dirFd_.get());
  // The old descriptor still points at the replaced file, where appended records would be lost. If
  // this open fails, Append refuses until a later Rewrite succeeds.
  file_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!file_) return base::Fail("open {}: {}", path_, base::ErrnoText(errno));
  return base::Ok();
}

base::Result<void> JournalFile::Append(std::string_view records) {
  if (!file_) return base::Fail("{} is not open", path_);
  // One write per call: a crash can leave only the tail of the last record cut short.
  if (auto r = WriteAll(file_.get(), records); !r) return base::Fail("{}: {}", path_, r.error());
  // The record counts as written only after the sync; a failure here leaves open whether it
  // reached the disk.
  if (auto r = Sync(file_.get()); !r) return base::Fail("{}: {}", path_, r.error());
  return base::Ok();
}

std::string JournalFile::SetAside(std::string_view suffix) {
  std::string aside = fmt::format("{}.{}", path_, suffix);
  if (::rename(path_.c_str(), aside.c_str()) != 0) return path_;
  return aside;
}

void JournalFile::Remove() {
  // From here on Append fails instead of writing to a file without a name.
  file_.reset();
  ::unlink(path_.c_str());
  // While the lock is still held: an agent starting now fails to take it rather than waits.
  ::unlink((path_ + ".lock").c_str());
  (void)Sync(dirFd_.get());
}

}  // namespace controller
