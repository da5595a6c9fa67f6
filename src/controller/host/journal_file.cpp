/*
 * Keeps the journal of one network namespace on disk, guarded by a lock held as long as the object
 * keeps its descriptor. Open takes the lock but opens nothing for appending, so a Rewrite must
 * succeed before the first Append. ReadAll belongs between Open and that Rewrite, which replaces
 * what an earlier run left.
 */
#include "controller/host/journal_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

base::Result<JournalFile> JournalFile::Open(const std::string& dir, bool* busy) {
  JournalFile j;
  j.dir_ = dir;
  // The mode applies only to a directory made here; an existing one keeps its own.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail("mkdir {}: {}", dir, base::ErrnoText(errno));
  j.dirFd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!j.dirFd_) return base::Fail("open {}: {}", dir, base::ErrnoText(errno));
  struct stat ns {};
  if (::stat("/proc/self/ns/net", &ns) != 0)
    return base::Fail("stat /proc/self/ns/net: {}", base::ErrnoText(errno));
  // The namespace's inode number tells journals apart: inode 4026531992 gives
  // "host-state.net4026531992".
  j.path_ = fmt::format("{}/host-state.net{}", dir, ns.st_ino);
  std::string lockPath = j.path_ + ".lock";
  // The lock has a file of its own because Rewrite puts a new inode under path_; a lock on the
  // journal itself would stay with the replaced file.
  j.lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!j.lock_) return base::Fail("open {}: {}", lockPath, base::ErrnoText(errno));
  // The kernel drops the lock when the descriptor closes, so a crashed agent leaves no stale one
  // behind.
  if (::flock(j.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      // Only ever set to true, so the caller must start it at false.
      if (busy) *busy = true;
      return base::Fail("{} is held by another running agent", lockPath);
    }
    return base::Fail("lock {}: {}", lockPath, base::ErrnoText(errno));
  }
  return j;
}

base::Result<std::string> JournalFile::ReadAll() const {
  base::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return base::Fail("open {}: {}", path_, base::ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail("stat {}: {}", path_, base::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("{} is not a regular file", path_);
  if (st.st_size > kMaxJournalBytes)
    return base::Fail("{} holds {} bytes, more than {}", path_, st.st_size, kMaxJournalBytes);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("read {}: {}", path_, base::ErrnoText(errno));
    if (n == 0) break;
    out.append(buf, std::size_t(n));
    // Checked again because the file can grow after the fstat above.
    if (off_t(out.size()) > kMaxJournalBytes) return base::Fail("{} grew while read", path_);
  }
  return out;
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

// Replaces a file set aside earlier. When the rename fails the journal is still under its own
// name, so that name is returned.
std::string JournalFile::SetAside() {
  std::string aside = path_ + ".unreadable";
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
