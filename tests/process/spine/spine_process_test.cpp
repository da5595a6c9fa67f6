// The built agent as a process: exit statuses, the first lines on standard error, and the
// signals that end it or leave it running. Every wait is bounded.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string g_agent;  // path of the binary under test

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FirstLine(const std::string& s) {
  return s.substr(0, s.find('\n'));
}

class Agent {
 public:
  // Starts the agent with `args` in `dir`, TMPDIR pointing to dir/tmp, stderr to dir/stderr.
  Agent(const fs::path& dir, std::vector<std::string> args, std::optional<fs::path> tmpdir = {})
      : dir_(dir) {
    fs::create_directories(dir / "tmp");
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err, 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::setenv("TMPDIR", tmpdir.value_or(dir / "tmp").c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(g_agent.c_str()));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(g_agent.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The wait status once the process has ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  bool Running() { return !Wait(0ms); }

  // True once the agent catches SIGINT, SIGHUP and SIGTERM (start-up step 7 is done).
  bool WaitCatchingSignals(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    const unsigned long long want =
        (1ULL << (SIGINT - 1)) | (1ULL << (SIGHUP - 1)) | (1ULL << (SIGTERM - 1));
    while (std::chrono::steady_clock::now() < until && Running()) {
      std::string status = ReadFile(fmt("/proc/{}/status"));
      std::smatch m;
      if (std::regex_search(status, m, std::regex("SigCgt:\\s*([0-9a-f]+)"))) {
        if ((std::stoull(m[1], nullptr, 16) & want) == want) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }

 private:
  std::string fmt(const char* pattern) const {
    std::string s = pattern;
    s.replace(s.find("{}"), 2, std::to_string(pid_));
    return s;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

int ExitCode(std::optional<int> st) {
  if (!st) return -1000;
  if (WIFSIGNALED(*st)) return -WTERMSIG(*st);
  return WEXITSTATUS(*st);
}

class SpineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vsp-spine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Loopback addresses for the BGP session, no apps: nothing touches the host.
    std::ofstream(dir_ / "agent.yaml")
        << "agent:\n  listen_addr: 127.0.0.1:0\n  state_dir: " << (dir_ / "state").string()
        << "\n"
           "bgp:\n  local_as: 65001\n  peer_as: 65000\n"
           "  local_ip: 127.0.0.1\n  peer_ip: 127.0.0.1\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SpineProcess, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first;  // exact first line; empty: the usage line
  } cases[] = {
      {{"-help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"-v=abc"}, 2, "invalid value \"abc\" for flag -v: parsing \"abc\": invalid syntax"},
      {{"-stderrthreshold=warn"},
       2,
       "invalid value \"warn\" for flag -stderrthreshold: parsing \"warn\": invalid syntax"},
      {{"-vmodule=x"},
       2,
       "invalid value \"x\" for flag -vmodule: syntax error: expect comma-separated list of "
       "filename=N"},
      {{"-log_backtrace_at=main:3"},
       2,
       "invalid value \"main:3\" for flag -log_backtrace_at: syntax error: expect file.cpp:N"},
      {{"-logtostderr=maybe"}, 2, "invalid boolean value \"maybe\" for -logtostderr: parse error"},
      {{"---config=x"}, 2, "bad flag syntax: ---config=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Agent a(dir_, c.args);
    EXPECT_EQ(ExitCode(a.Wait()), c.status);
    std::string err = a.Stderr();
    std::string usage = "Usage of " + g_agent + ":";
    if (c.first.empty()) {
      EXPECT_EQ(FirstLine(err), usage);
    } else {
      EXPECT_EQ(FirstLine(err), c.first);
      EXPECT_NE(err.find("\n" + usage + "\n"), std::string::npos) << err;
    }
    EXPECT_NE(err.find("  -vmodule "), std::string::npos);
    // Nothing started: no log file.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  }
}

TEST_F(SpineProcess, ConfigFailuresExit1) {
  const std::string header = R"(^F\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ config\.cpp:\d+\] )";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-config=/nonexistent"},
       "FATAL: Unable to read config file: open /nonexistent: no such file or directory"},
      // No options: the empty path names the working directory.
      {{}, "FATAL: Unable to read config file: read " + dir_.string() + ": is a directory"},
      // Reading stops at "extra", so -config is never read.
      {{"extra", "-config=agent.yaml"},
       "FATAL: Unable to read config file: read " + dir_.string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove_all(dir_ / "tmp");
    Agent a(dir_, c.args);
    EXPECT_EQ(ExitCode(a.Wait()), 1);
    std::string first = FirstLine(a.Stderr());
    EXPECT_TRUE(std::regex_search(first, std::regex(header))) << first;
    EXPECT_EQ(first.substr(first.find("] ") + 2), c.line);
    // The FATAL line made all four log files.
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp"))
      if (!fs::is_symlink(e.path())) ++files;
    EXPECT_EQ(files, 4);
  }
  std::ofstream(dir_ / "bad.yaml") << "bgp:\n  local_as: \"65000\"\n";
  Agent a(dir_, {"-config", "bad.yaml"});
  EXPECT_EQ(ExitCode(a.Wait()), 1);
  EXPECT_NE(a.Stderr().find("] FATAL: Unable to decode yaml: unmarshal errors:\n  line 2: "),
            std::string::npos)
      << a.Stderr();
}

TEST_F(SpineProcess, LogFilesThatCannotBeMadeLeaveLinesOnStderr) {
  // Neither log_dir nor TMPDIR exists: the FATAL line goes to standard error, then the
  // logger's own error for the last directory tried; the FATAL line still ends the process
  // with status 1, not the missing file.
  Agent a(dir_, {"-config=/nonexistent", "-log_dir=/nonexistent-vsp"}, dir_ / "missing");
  EXPECT_EQ(ExitCode(a.Wait()), 1);
  std::string err = a.Stderr();
  EXPECT_NE(err.find("] FATAL: Unable to read config file: open /nonexistent: no such file or "
                     "directory\nlog: cannot create log: open " +
                     (dir_ / "missing").string() + "/vipagent."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("; writing to standard error for 30s\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST_F(SpineProcess, SignalsEndItInOrder) {
  struct Case {
    const char* what;
    std::vector<int> signals;
  } cases[] = {
      {"SIGTERM", {SIGTERM}},
      {"SIGINT", {SIGINT}},
      {"SIGINT twice", {SIGINT, SIGINT}},
      {"SIGHUP then SIGTERM", {SIGHUP, SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "tmp");
    Agent a(dir_, {"-config=agent.yaml"});
    ASSERT_TRUE(a.WaitCatchingSignals());
    for (int sig : c.signals) {
      a.Signal(sig);
      if (sig == SIGHUP) {
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(a.Running()) << "SIGHUP ended the agent";
      }
    }
    auto st = a.Wait(20s);
    ASSERT_TRUE(st) << "the agent did not end";
    EXPECT_TRUE(WIFEXITED(*st)) << "ended by a signal";
    EXPECT_EQ(ExitCode(st), 0);
    std::string err = a.Stderr();
    EXPECT_EQ(err.find("\nF"), std::string::npos) << err;
    EXPECT_EQ(err.find("log: exiting"), std::string::npos) << err;
    // One shutdown, and the INFO file was written out before the process ended.
    std::string info = ReadFile(dir_ / "tmp" / "vipagent.INFO");
    std::size_t shutdowns = 0;
    for (auto p = info.find("] Shutting down all open bgp sessions\n"); p != std::string::npos;
         p = info.find("] Shutting down all open bgp sessions\n", p + 1))
      ++shutdowns;
    EXPECT_EQ(shutdowns, 1u) << info;
  }
}

// SIGHUP reads the file again: one that does not load (or names no AS of the agent's own)
// changes nothing and says why; a changed
// setting outside the apps is named as waiting for a restart. The agent keeps running.
TEST_F(SpineProcess, SighupReloadsTheFile) {
  Agent a(dir_, {"-config=agent.yaml", "-logtostderr"});
  ASSERT_TRUE(a.WaitCatchingSignals());
  auto info = [&] { return a.Stderr(); };
  auto waitLog = [&](const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (info().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  std::ofstream(dir_ / "agent.yaml") << "agent:\n  monitor_interval: soon\n";
  a.Signal(SIGHUP);
  EXPECT_TRUE(
      waitLog("Reload of agent.yaml refused, nothing changed: Unable to decode yaml: "
              "unmarshal errors:\n  line 2: agent.monitor_interval: cannot decode"))
      << info();
  // An empty file, or one without the agent's own AS, is refused as at start: it would
  // otherwise withdraw every configured app.
  auto count = [&](const std::string& text) {
    int n = 0;
    auto all = info();
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  const std::string noAs =
      "Reload of agent.yaml refused, nothing changed: bgp.local_as is missing or 0";
  int want = 0;
  for (const char* text : {"", "bgp:\n  local_as: 0\n  peer_as: 65000\n"}) {
    std::ofstream(dir_ / "agent.yaml") << text;
    a.Signal(SIGHUP);
    ++want;
    for (int i = 0; i < 500 && count(noAs) < want; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count(noAs), want) << info();
  }
  EXPECT_EQ(count("Reloaded the configured apps"), 0) << info();
  std::ofstream(dir_ / "agent.yaml") << "agent:\n  listen_addr: 127.0.0.1:0\n"
                                        "bgp:\n  local_as: 65001\n  peer_as: 65000\n"
                                        "  local_ip: 127.0.0.1\n  peer_ip: 127.0.0.2\n";
  a.Signal(SIGHUP);
  EXPECT_TRUE(waitLog("bgp.peer_ip changed: takes effect after a restart")) << info();
  EXPECT_TRUE(waitLog("Reloaded the configured apps: 0 added, 0 removed, 0 replaced")) << info();
  EXPECT_EQ(info().find("bgp.local_as changed"), std::string::npos);
  EXPECT_TRUE(a.Running());
  a.Signal(SIGTERM);
  EXPECT_EQ(ExitCode(a.Wait(20s)), 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path of vipagent>\n", argv[0]);
    return 2;
  }
  g_agent = fs::absolute(argv[1]).string();
  return RUN_ALL_TESTS();
}
