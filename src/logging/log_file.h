#pragma once
// One severity's log file: an open descriptor with its write buffer and byte count. Creation
// tries each directory in turn and points the "<program>.<SEVERITY>" link at the new file.
// Callers hold the logger's lock.
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "logging/identity.h"
#include "logging/logging.h"

namespace logging {

class LogFile {
 public:
  // Creates the file for `s` named after `created` in the first directory of `dirs` that
  // allows it, and writes the four header lines. The error reads
  // "log: cannot create log: open <path>: <reason>" for the last directory tried.
  static base::Result<LogFile> Create(const Identity& id, Severity s, std::time_t created,
                                      const std::vector<std::string>& dirs);

  // Adds a line to the buffer, writing the buffer out when it is full.
  base::Result<void> Write(std::string_view data);
  // Writes the buffer out.
  base::Result<void> FlushBuffer();
  // Writes the buffer out and syncs the file to disk. A failed write is returned; a failed
  // sync is ignored.
  base::Result<void> FlushAndSync();

  std::uint64_t BytesWritten() const { return bytes_; }
  std::time_t Created() const { return created_; }
  const std::string& Path() const { return path_; }

 private:
  static constexpr std::size_t kBufferSize = 256 * 1024;

  base::Result<void> WriteOut(std::string_view data);

  base::UniqueFd fd_;
  std::string path_;
  std::string buffer_;
  std::uint64_t bytes_ = 0;
  std::time_t created_ = 0;
};

}  // namespace logging
