// GetConfig reads the file and ends the process with status 1 on any failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"

namespace fs = std::filesystem;

namespace config {
namespace {

// Loads configs from real files in a scratch directory that SetUp makes for each test and TearDown
// deletes with everything in it. The accepted file is loaded inside the test process. Refused
// files go through EXPECT_EXIT, which runs the call in a child process, so the exit ends only that
// child and the test can match its status and its stderr text.
class GetConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not
    // a pointer to a literal.
    char tmpl[] = "/tmp/vsp-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The FATAL line's log files go here too.
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(GetConfigTest, ReadsARelativePathFromTheWorkingDirectory) {
  std::ofstream(dir_ / "agent.yaml")
      << "agent:\n  listen_addr: 127.0.0.1:9\nbgp:\n  local_as: 65001\n";
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  // No directory x exists, so the open succeeds only if "./x/../" is collapsed as text first.
  Config c = GetConfig("./x/../agent.yaml");
  fs::current_path(old);
  EXPECT_EQ(c.Agent.ListenAddr, "127.0.0.1:9");
}

TEST_F(GetConfigTest, FatalLines) {
  // The quotes make the number a YAML string, which the decoder must refuse and report with its
  // line, 2.
  std::ofstream(dir_ / "bad.yaml") << "bgp:\n  local_as: \"1\"\n";
  std::ofstream(dir_ / "broken.yaml") << "a: [\n";
  std::ofstream(dir_ / "empty.yaml") << "";
  std::ofstream(dir_ / "zero.yaml") << "bgp:\n  local_as: 0\n  peer_as: 65000\n";
  std::ofstream(dir_ / "cut.yaml") << "agent:\n  listen_addr: 127.0.0.1:9\n";
  EXPECT_EXIT(GetConfig("/nonexistent/vsp.yaml"), ::testing::ExitedWithCode(1),
              "config\\.cpp:[0-9]+\\] FATAL: Unable to read config file: open "
              "/nonexistent/vsp\\.yaml: no such file or directory\n");
  EXPECT_EXIT(GetConfig(dir_.string() + "/"), ::testing::ExitedWithCode(1),
              "FATAL: Unable to read config file: read " + dir_.string() + ": is a directory\n");
  EXPECT_EXIT(GetConfig((dir_ / "bad.yaml").string()), ::testing::ExitedWithCode(1),
              "FATAL: Unable to decode yaml: unmarshal errors:\n  line 2: bgp.local_as: ");
  EXPECT_EXIT(GetConfig((dir_ / "broken.yaml").string()), ::testing::ExitedWithCode(1),
              "FATAL: Unable to decode yaml: line [0-9]+");
  // An empty or cut-off file would start a speaker with AS 0.
  for (const char* file : {"empty.yaml", "zero.yaml", "cut.yaml"})
    EXPECT_EXIT(GetConfig((dir_ / file).string()), ::testing::ExitedWithCode(1),
                "FATAL: bgp\\.local_as is missing or 0: the agent needs its own AS number\n")
        << file;
}

}  // namespace
}  // namespace config
