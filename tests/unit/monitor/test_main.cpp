/*
 * Sends the test process's stderr to a temporary file so that tests can check what was logged. A
 * test takes Mark(), the file size at that moment, acts, then hands the mark to the other helpers,
 * which reread the file and look only at the bytes after it. main sets g_path and replaces
 * descriptor 2 before it starts logging, so the log lines land where the helpers read.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "logging/logging.h"

namespace testlog {
namespace {
std::string g_path;

std::string ReadAll() {
  std::ifstream in(g_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::size_t Mark() {
  return ReadAll().size();
}

std::vector<std::string> LinesSince(std::size_t mark) {
  auto all = ReadAll();
  std::vector<std::string> out;
  // substr throws when the start lies past the end, so such a mark yields no lines.
  if (mark > all.size()) return out;
  std::istringstream in(all.substr(mark));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int Count(std::size_t mark, const std::string& text) {
  int n = 0;
  for (const auto& l : LinesSince(mark))
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

bool WaitCount(std::size_t mark, const std::string& text, int n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Counts before checking the time, so text already logged succeeds even with a zero limit.
  while (Count(mark, text) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

char SeverityOf(std::size_t mark, const std::string& text) {
  for (const auto& l : LinesSince(mark))
    if (l.find(text) != std::string::npos) return l.empty() ? 0 : l[0];
  return 0;
}

std::vector<std::string> MessagesSince(std::size_t mark) {
  std::vector<std::string> out;
  for (const auto& l : LinesSince(mark)) {
    auto p = l.find("] ");
    out.push_back(p == std::string::npos ? l : l.substr(p + 2));
  }
  return out;
}

}  // namespace testlog

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  char path[] = "/tmp/vmo-monitor-log-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return 2;
  testlog::g_path = path;
  ::dup2(fd, 2);
  ::close(fd);
  logging::Init(argv[0]);
  logging::Options opts;
  opts.logtostderr = true;
  opts.v = 2;
  logging::Configure(opts);
  int rc = RUN_ALL_TESTS();
  if (rc != 0)
    std::printf("log of the run kept at %s\n", path);
  else
    ::unlink(path);
  return rc;
}
