#pragma once
// The journal's file in the state directory: read once at start, then appended to (one
// write and one sync per record) and now and then rewritten whole through a temporary file
// and a rename, so that a crash at any point leaves a file ParseJournal reads.
//
// The journal is trusted input only: the directory must belong to the agent's user and be
// closed to writers in its group and others, and the file must belong to that user with no
// access for group or other. The file is named by the network namespace's cookie, which the
// kernel never hands out twice within a boot (an inode number, the previous release's name, is
// reused once a namespace is gone).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace controller {

// The boot id (/proc/sys/kernel/random/boot_id) and the network namespace's id: "cookie-N"
// from SO_NETNS_COOKIE, or "inode-N" where the kernel has no cookie (before 5.14).
struct JournalIdentity {
  std::string boot;
  std::string netns;
  bool cookie = false;
  std::uint64_t inode = 0;  // of the namespace: the previous release named its file by it
};
base::Result<JournalIdentity> CurrentJournalIdentity();

class JournalFile {
 public:
  // Creates `dir` with mode 0700 when it is missing, checks that it may be trusted and takes
  // the lock of the journal of this network namespace (host state belongs to a namespace, so
  // agents in different namespaces keep journals of their own). Fails when another agent holds
  // the lock (`busy`) or when the directory is not one to trust (`untrusted`: a symbolic link,
  // not a directory, another owner, writable by group or other).
  static base::Result<JournalFile> Open(const std::string& dir, bool* busy = nullptr,
                                        bool* untrusted = nullptr);

  const std::string& Path() const { return path_; }
  const JournalIdentity& Identity() const { return id_; }
  // The file's content; empty when there is none yet. A file that is not a regular file of
  // the agent's user closed to group and other is not read (`untrusted`).
  base::Result<std::string> ReadAll(bool* untrusted = nullptr) const;
  // Replaces the file with `content` (header and records), synced before the rename.
  base::Result<void> Rewrite(std::string_view content);
  // Appends whole records with one write, then syncs.
  base::Result<void> Append(std::string_view records);
  // Renames the file to "<path>.<suffix>" and returns that name.
  std::string SetAside(std::string_view suffix = "unreadable");
  // Removes the file and its lock file, for an orderly end with nothing held.
  void Remove();

  // The previous release's file of this namespace (named by its inode), when the file in use
  // is named by the cookie; empty otherwise.
  const std::string& LegacyPath() const { return legacyPath_; }
  // Its content under its lock; nothing when there is no such file. Fails like ReadAll, and
  // when an agent of the previous release holds its lock.
  base::Result<std::optional<std::string>> ReadLegacy(bool* untrusted = nullptr);
  // Removes the legacy file and its lock file once its entries are dealt with.
  void RemoveLegacy();

 private:
  std::string dir_, path_, legacyPath_;
  JournalIdentity id_;
  base::UniqueFd lock_, legacyLock_, dirFd_, file_;
};

}  // namespace controller
