#pragma once
// Helpers shared by the Consul tests: a capture of the log lines written to standard error,
// and a scoped environment variable.
#include <cstdlib>
#include <optional>
#include <string>

namespace consultest {

// Redirects standard error (where the test logger writes) into a temporary file.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const;
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  int count(const std::string& s) const;

 private:
  int saved_ = -1;
  int fd_ = -1;
  std::string path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr unsets
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace consultest
