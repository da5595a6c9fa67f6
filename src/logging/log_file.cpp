/*
 * Creates a log file and passes lines to it through a memory buffer. Write gathers lines until the
 * next one would not fit, and FlushBuffer then hands them to WriteOut, which does the actual
 * writing. The byte count covers accepted data, buffered bytes included, and the logger compares
 * it with its size limit to decide on rotation.
 */
#include "logging/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "logging/line_format.h"

namespace logging {

base::Result<LogFile> LogFile::Create(const Identity& id, Severity s, std::time_t created,
                                      const std::vector<std::string>& dirs) {
  std::tm t{};
  localtime_r(&created, &t);
  const std::string name = LogFileName(id.program, id.host, id.user, s, t, id.pid);
  const std::string link = fmt::format("{}.{}", id.program, SeverityName(s));
  // Reported as it stands when dirs is empty.
  std::string lastError = "no log directory";
  for (const std::string& raw : dirs) {
    std::string dir = raw;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string prefix = dir == "/" ? dir : dir + "/";
    std::string path = prefix + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      lastError = fmt::format("open {}: {}", path, base::ErrnoText(errno));
      continue;
    }
    // A stale link or an old file of that name goes; failures here do not matter.
    std::string linkPath = prefix + link;
    (void)::unlink(linkPath.c_str());
    (void)::symlink(name.c_str(), linkPath.c_str());

    LogFile f;
    f.fd_.reset(fd);
    f.path_ = std::move(path);
    f.created_ = created;
    f.buffer_.reserve(kBufferSize);
    // A JSON log holds nothing but the lines' objects.
    if (CurrentFormat() == Format::Json) return f;
    std::string header = LogFileHeader(t, id.host);
    // A failed header write ends the attempt; later directories are not tried.
    if (auto r = f.WriteOut(header); !r) return base::Fail(r.error());
    return f;
  }
  return base::Fail("log: cannot create log: {}", lastError);
}

base::Result<void> LogFile::WriteOut(std::string_view data) {
  while (!data.empty()) {
    // May take just part of the data, so the loop goes on with the rest.
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("write {}: {}", path_, base::ErrnoText(errno));
    }
    if (n == 0) return base::Fail("write {}: short write", path_);
    bytes_ += std::uint64_t(n);
    data.remove_prefix(std::size_t(n));
  }
  return base::Ok();
}

base::Result<void> LogFile::FlushBuffer() {
  if (buffer_.empty()) return base::Ok();
  // The buffer's bytes were counted when they were added.
  std::uint64_t before = bytes_;
  auto r = WriteOut(buffer_);
  // Undoes the count WriteOut made; otherwise 100 buffered bytes would count as 200.
  bytes_ = before;
  // Emptied after a failure too, so bytes that already reached the file are not written twice.
  buffer_.clear();
  return r;
}

base::Result<void> LogFile::Write(std::string_view data) {
  // With 262100 bytes buffered, a line of 100 would pass 262144, so the buffer goes out first.
  if (buffer_.size() + data.size() > kBufferSize) {
    if (auto r = FlushBuffer(); !r) return r;
  }
  // The flush above has emptied the buffer by now, so writing an oversized line directly keeps the
  // order.
  if (data.size() > kBufferSize) {
    std::uint64_t before = bytes_;
    auto r = WriteOut(data);
    bytes_ = before + data.size();
    return r;
  }
  buffer_.append(data);
  bytes_ += data.size();
  return base::Ok();
}

base::Result<void> LogFile::FlushAndSync() {
  auto r = FlushBuffer();
  (void)::fsync(fd_.get());
  return r;
}

}  // namespace logging
