#pragma once
// The journal's file in the state directory: read once at start, then appended to (one
// write and one sync per record) and now and then rewritten whole through a temporary file
// and a rename, so that a crash at any point leaves a file ParseJournal reads.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace controller {

class JournalFile {
 public:
  // Creates `dir` with mode 0700 when it is missing and takes the lock of the journal of
  // this network namespace (host state belongs to a namespace, so agents in different
  // namespaces keep journals of their own). Fails when another agent holds the lock.
  // `busy` tells that other agent apart from every other failure.
  static base::Result<JournalFile> Open(const std::string& dir, bool* busy = nullptr);

  const std::string& Path() const { return path_; }
  // The file's content; empty when there is none yet.
  base::Result<std::string> ReadAll() const;
  // Replaces the file with `content` (header and records), synced before the rename.
  base::Result<void> Rewrite(std::string_view content);
  // Appends whole records with one write, then syncs.
  base::Result<void> Append(std::string_view records);
  // Renames the file to "<path>.unreadable" and returns that name.
  std::string SetAside();
  // Removes the file and its lock file, for an orderly end with nothing held.
  void Remove();

 private:
  std::string dir_, path_;
  base::UniqueFd lock_, dirFd_, file_;
};

}  // namespace controller
