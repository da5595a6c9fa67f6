/*
 * Redirects descriptor 2 to a temporary file while a LogCapture lives, and puts environment
 * variables back when a ScopedEnv ends. Both change state of the whole process, so nested objects
 * must end in reverse order. main sends the log to standard error, which is what makes it visible
 * to a capture.
 */
#include "test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

#include "logging/logging.h"

namespace consultest {

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/vcn-log-XXXXXX";
  fd_ = ::mkstemp(tmpl);
  if (fd_ < 0) throw std::runtime_error("mkstemp");
  path_ = tmpl;
  std::fflush(stderr);
  saved_ = ::dup(2);
  ::dup2(fd_, 2);
}

LogCapture::~LogCapture() {
  // Pending lines must reach the file before descriptor 2 points back to the old target.
  logging::Flush();
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string LogCapture::text() const {
  logging::Flush();
  std::string out;
  // A separate open has its own offset, so reading does not move the position the logger writes
  // at.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

int LogCapture::count(const std::string& s) const {
  std::string t = text();
  int n = 0;
  // Matches do not overlap: "aa" is found twice in "aaaa".
  for (auto pos = t.find(s); pos != std::string::npos; pos = t.find(s, pos + s.size())) ++n;
  return n;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* v = std::getenv(name)) old_ = v;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace consultest

int main(int argc, char** argv) {
  logging::Init(argv[0]);
  logging::Options opts;
  opts.logtostderr = true;
  opts.v = 2;
  logging::Configure(opts);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
