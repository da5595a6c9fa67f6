// The logger's destinations, files, links, rotation, verbosity and exits, in a temporary
// directory that stands for TMPDIR or log_dir.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "logging/testing.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Standard error goes to a file while the capture lives.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Stop(); }
  std::string Stop() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return ReadFile(file_);
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child of a death test runs the test again from the start; it takes its parent's
    // directory so that the parent can look at the files it made.
    if (const char* shared = std::getenv("VSP_LOGGING_TEST_DIR")) {
      root_ = shared;
    } else {
      char tmpl[] = "/tmp/vsp-logging-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      root_ = tmpl;
      setenv("VSP_LOGGING_TEST_DIR", root_.c_str(), 1);
    }
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    oldTmpdir_ = old ? old : "";
    hadTmpdir_ = old != nullptr;
    setenv("TMPDIR", tmp_.c_str(), 1);
    logging::testing::CloseFiles();
  }
  void TearDown() override {
    logging::testing::CloseFiles();
    logging::testing::SetMaxFileSize(1887436800);
    logging::Configure({});
    if (hadTmpdir_) {
      setenv("TMPDIR", oldTmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
    unsetenv("VSP_LOGGING_TEST_DIR");
  }

  // Log files of one severity in a directory, sorted by name.
  std::vector<fs::path> Files(const fs::path& dir, std::string_view sev) {
    auto id = logging::testing::CurrentIdentity();
    std::string prefix =
        id.program + "." + id.host + "." + id.user + ".log." + std::string(sev) + ".";
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename();
      if (name.starts_with(prefix) && !fs::is_symlink(e.path())) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Content(const fs::path& dir, std::string_view sev) {
    auto files = Files(dir, sev);
    return files.empty() ? std::string() : ReadFile(files.back());
  }

  fs::path root_, tmp_;
  std::string oldTmpdir_;
  bool hadTmpdir_ = false;
};

TEST_F(LoggerTest, DefaultsWriteFilesAndErrorsToStderr) {
  logging::Configure({});
  StderrCapture cap(root_ / "stderr");
  LOG_INFO("vsp info {}", 1);
  LOG_WARNING("vsp warning");
  LOG_ERROR("vsp error");
  logging::Flush();
  std::string err = cap.Stop();

  // Only the ERROR line reached standard error.
  EXPECT_EQ(err.find("vsp info"), std::string::npos);
  EXPECT_EQ(err.find("vsp warning"), std::string::npos);
  EXPECT_NE(err.find("] vsp error\n"), std::string::npos) << err;
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(^E\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ logger_test\.cpp:\d+\] vsp error\n$)")))
      << err;

  std::string info = Content(tmp_, "INFO");
  std::string warning = Content(tmp_, "WARNING");
  std::string error = Content(tmp_, "ERROR");
  EXPECT_TRUE(info.starts_with("Log file created at: ")) << info;
  EXPECT_NE(info.find("] vsp info 1\n"), std::string::npos);
  EXPECT_NE(info.find("] vsp warning\n"), std::string::npos);
  EXPECT_NE(info.find("] vsp error\n"), std::string::npos);
  EXPECT_EQ(warning.find("vsp info"), std::string::npos);
  EXPECT_NE(warning.find("] vsp warning\n"), std::string::npos);
  EXPECT_NE(warning.find("] vsp error\n"), std::string::npos);
  EXPECT_EQ(error.find("vsp warning"), std::string::npos);
  EXPECT_NE(error.find("] vsp error\n"), std::string::npos);
  EXPECT_TRUE(Files(tmp_, "FATAL").empty());

  // Each link points to its file by the file's name alone.
  auto id = logging::testing::CurrentIdentity();
  for (std::string sev : {"INFO", "WARNING", "ERROR"}) {
    fs::path link = tmp_ / (id.program + "." + sev);
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link), Files(tmp_, sev).back().filename());
  }
  // The name carries the pid and the creation time.
  std::string name = Files(tmp_, "INFO").back().filename();
  EXPECT_TRUE(std::regex_match(
      name, std::regex(".*\\.log\\.INFO\\.\\d{8}-\\d{6}\\." + std::to_string(getpid()))))
      << name;
}

TEST_F(LoggerTest, DestinationOptions) {
  struct Case {
    const char* what;
    logging::Options opts;
    bool infoOnStderr;
    bool files;
  };
  logging::Options toStderr, also, threshold0;
  toStderr.logtostderr = true;
  also.alsologtostderr = true;
  threshold0.stderrthreshold = logging::Severity::INFO;
  Case cases[] = {{"logtostderr", toStderr, true, false},
                  {"alsologtostderr", also, true, true},
                  {"stderrthreshold=0", threshold0, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::testing::CloseFiles();
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    logging::Configure(c.opts);
    StderrCapture cap(root_ / "stderr");
    LOG_INFO("vsp line");
    logging::Flush();
    std::string err = cap.Stop();
    EXPECT_EQ(err.find("] vsp line\n") != std::string::npos, c.infoOnStderr) << err;
    EXPECT_EQ(!Files(tmp_, "INFO").empty(), c.files);
    if (!c.files) {
      EXPECT_TRUE(fs::is_empty(tmp_));
    }
  }
}

TEST_F(LoggerTest, LogDirFirstThenTmpdir) {
  fs::path dir = root_ / "logdir";
  fs::create_directories(dir);
  logging::Options o;
  o.log_dir = dir;
  logging::Configure(o);
  LOG_INFO("vsp in log_dir");
  logging::Flush();
  EXPECT_NE(Content(dir, "INFO").find("vsp in log_dir"), std::string::npos);
  EXPECT_TRUE(Files(tmp_, "INFO").empty());

  // A log_dir that cannot be used: the files go to TMPDIR.
  logging::testing::CloseFiles();
  o.log_dir = (root_ / "missing").string();
  logging::Configure(o);
  LOG_INFO("vsp fallback");
  logging::Flush();
  EXPECT_NE(Content(tmp_, "INFO").find("vsp fallback"), std::string::npos);
}

TEST_F(LoggerTest, RotationStartsANewFileAndMovesTheLink) {
  logging::Configure({});
  LOG_INFO("vsp first");
  logging::Flush();
  auto first = Files(tmp_, "INFO");
  ASSERT_EQ(first.size(), 1u);
  std::uintmax_t size = fs::file_size(first[0]);
  // The next line would reach the limit; rotation takes a new second for the new name.
  logging::testing::SetMaxFileSize(size + 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  LOG_INFO("vsp second line that does not fit");
  logging::Flush();
  auto files = Files(tmp_, "INFO");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], first[0]);
  std::string old = ReadFile(files[0]);
  std::string fresh = ReadFile(files[1]);
  EXPECT_NE(old.find("vsp first"), std::string::npos);
  EXPECT_EQ(old.find("vsp second"), std::string::npos);
  EXPECT_TRUE(fresh.starts_with("Log file created at: "));
  EXPECT_NE(fresh.find("vsp second"), std::string::npos);
  auto id = logging::testing::CurrentIdentity();
  EXPECT_EQ(fs::read_symlink(tmp_ / (id.program + ".INFO")), files[1].filename());
}

TEST_F(LoggerTest, RotationWithinOneSecondNeverTruncatesTheOldFile) {
  logging::Configure({});
  logging::testing::SetMaxFileSize(1);
  for (int i = 0; i < 5; ++i) LOG_INFO("vsp burst {}", i);
  logging::Flush();
  std::string all;
  for (const auto& f : Files(tmp_, "INFO")) all += ReadFile(f);
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(all.find(fmt::format("vsp burst {}", i)), std::string::npos) << i;
}

// Lines gated on verbosity in this file (logger_test) and the pattern that turns them on.
int LoggedAt4() {
  int before = 0;
  VLOG(4, "vsp vlog 4");
  if (V_ON(4)) ++before;
  return before;
}

TEST_F(LoggerTest, Vmodule) {
  struct Case {
    int v;
    const char* vmodule;
    bool on;
  } cases[] = {
      {0, "", false},
      {4, "", true},
      {3, "", false},
      {0, "logger_test=4", true},
      {0, "logger_test=3", false},
      {0, "monitor=4", false},
      {0, "logger_*=4", true},
      {0, "l?gger_test=5", true},
      {0, "[a-k]ogger_test=4", false},
      {0, "logger_test.cpp=4", false},               // the extension is not part of the name
      {0, "other=1,logger*=4,logger_test=1", true},  // the first match counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("vmodule=") + c.vmodule + " v=" + std::to_string(c.v));
    logging::testing::CloseFiles();
    logging::Options o;
    o.logtostderr = true;
    o.v = c.v;
    o.vmodule = c.vmodule;
    logging::Configure(o);
    StderrCapture cap(root_ / "stderr");
    int on = LoggedAt4();
    std::string err = cap.Stop();
    EXPECT_EQ(on == 1, c.on);
    EXPECT_EQ(err.find("vsp vlog 4") != std::string::npos, c.on) << err;
  }
}

TEST_F(LoggerTest, BacktraceAtLine) {
  int line = __LINE__ + 6;
  logging::Options o;
  o.logtostderr = true;
  o.log_backtrace_at = "logger_test.cpp:" + std::to_string(line);
  logging::Configure(o);
  StderrCapture cap(root_ / "stderr");
  LOG_INFO("vsp traced");
  LOG_INFO("vsp untraced");
  std::string err = cap.Stop();
  auto traced = err.find("vsp traced\n");
  auto untraced = err.find("vsp untraced\n");
  ASSERT_NE(traced, std::string::npos);
  ASSERT_NE(untraced, std::string::npos);
  // Between the two lines sits the stack trace: several lines of frames.
  std::string trace = err.substr(traced + 11, err.rfind('\n', untraced) - traced - 11);
  EXPECT_GE(std::count(trace.begin(), trace.end(), '\n'), 2) << err;
  EXPECT_NE(trace.find("vsp_logging_test"), std::string::npos) << trace;
  EXPECT_TRUE(err.ends_with("] vsp untraced\n")) << err;
}

TEST_F(LoggerTest, JsonFilesHoldOnlyObjects) {
  int line = __LINE__ + 5;
  logging::Options o;
  o.log_format = logging::Format::Json;
  o.log_backtrace_at = "logger_test.cpp:" + std::to_string(line);
  logging::Configure(o);
  LOG_WARNING("vsp json \"{}\"", 1);
  LOG_INFO("vsp json plain");
  logging::Flush();
  std::string text = Content(tmp_, "INFO");
  logging::Configure({});
  std::vector<nlohmann::json> docs;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "not JSON: " << l;
    docs.push_back(j);
  }
  ASSERT_EQ(docs.size(), 2u) << text;
  EXPECT_EQ(docs[0]["level"], "warning");
  EXPECT_EQ(docs[0]["msg"], "vsp json \"1\"");
  EXPECT_EQ(docs[0]["source"], "logger_test.cpp:" + std::to_string(line));
  EXPECT_NE(docs[0]["stack"].get<std::string>().find("vsp_logging_test"), std::string::npos);
  EXPECT_EQ(docs[1]["level"], "info");
  EXPECT_FALSE(docs[1].contains("stack"));
}

TEST_F(LoggerTest, FatalCreatesAllFourFilesAndExits1) {
  logging::Configure({});
  EXPECT_EXIT(LOG_FATAL("vsp fatal {}", 7), ::testing::ExitedWithCode(1), "vsp fatal 7");
  std::set<std::string> times;
  for (std::string sev : {"FATAL", "ERROR", "WARNING", "INFO"}) {
    auto files = Files(tmp_, sev);
    ASSERT_EQ(files.size(), 1u) << sev;
    EXPECT_NE(ReadFile(files[0]).find("] vsp fatal 7\n"), std::string::npos) << sev;
    std::string name = files[0].filename();
    times.insert(name.substr(name.find(".log.") + 5 + sev.size()));
  }
  EXPECT_EQ(times.size(), 1u);  // made together, one creation time
}

// A file that cannot be created leaves the lines on standard error, and the process runs on;
// once the directory is there, a later line makes the file.
TEST_F(LoggerTest, NoDirectoryForTheFileKeepsLinesOnStderr) {
  setenv("TMPDIR", (root_ / "missing").c_str(), 1);
  logging::Configure({});
  StderrCapture cap(root_ / "stderr");
  LOG_INFO("vsp lost line");
  LOG_INFO("vsp second line");
  std::string err = cap.Stop();
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex("vsp lost line\nlog: cannot create log: open .*/missing/.*\\.log\\.INFO\\..*: "
                 "no such file or directory; writing to standard error for 30s\n.*vsp second "
                 "line\n$")))
      << err;
  EXPECT_EQ(err.find("exiting"), std::string::npos);
  fs::create_directories(root_ / "missing");
  logging::testing::CloseFiles();
  LOG_INFO("vsp found line");
  logging::Flush();
  EXPECT_NE(Content(root_ / "missing", "INFO").find("vsp found line"), std::string::npos);
}

// A file that cannot take more bytes (here by a file size limit, as a full disk would).
void LogPastAFileSizeLimit(int lines = 10000, rlim_t limit = 64 * 1024) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{limit, limit};
  ::setrlimit(RLIMIT_FSIZE, &lim);
  for (int i = 0; i < lines; ++i) LOG_INFO("vsp filler {} {}", i, std::string(100, 'x'));
}

TEST_F(LoggerTest, FailedWriteExits2) {
  logging::Configure({});
  EXPECT_EXIT(LogPastAFileSizeLimit(), ::testing::ExitedWithCode(2),
              "^log: exiting because of error: write .*\\.log\\.INFO\\..*: file too large\n$");
}

// The failed write ends the process with status 2 only after the shutdown hook ran, and the
// hook's own lines reach standard error.
void LogPastALimitWithAHook() {
  logging::SetShutdownHook([] {
    LOG_INFO("vsp shutdown hook ran");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  // The second write of the 256 kB buffer fails; the lines after it go to standard error,
  // which the limit holds too, so they stay well below it.
  LogPastAFileSizeLimit(3500, 300 * 1024);
  std::this_thread::sleep_for(std::chrono::seconds(10));  // the hook's thread ends the process
}

TEST_F(LoggerTest, FailedWriteRunsTheShutdownHookThenExits2) {
  logging::Configure({});
  EXPECT_EXIT(LogPastALimitWithAHook(), ::testing::ExitedWithCode(2),
              "^log: exiting because of error: write .*: file too large\n(.|\n)*"
              "vsp shutdown hook ran\n");
}

// A flush that fails (the flush thread's, here called directly) is reported, not ignored.
void FlushPastAFileSizeLimit() {
  LOG_INFO("vsp first line");  // creates the file and its header
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{1024, 1024};
  ::setrlimit(RLIMIT_FSIZE, &lim);
  for (int i = 0; i < 20; ++i) LOG_INFO("vsp buffered {} {}", i, std::string(100, 'x'));
  logging::Flush();
}

TEST_F(LoggerTest, FailedFlushExits2) {
  logging::Configure({});
  EXPECT_EXIT(FlushPastAFileSizeLimit(), ::testing::ExitedWithCode(2),
              "^log: exiting because of error: write .*\\.log\\.INFO\\..*: file too large\n$");
}

TEST_F(LoggerTest, ManyThreadsKeepLinesWhole) {
  logging::Configure({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        LOG_INFO("vsp thread {} line {} {}", t, i, std::string(50, 'x'));
    });
  for (auto& th : threads) th.join();
  logging::Flush();
  std::istringstream in(Content(tmp_, "INFO"));
  std::string line;
  int count = 0;
  std::regex whole(
      R"(^I\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ logger_test\.cpp:\d+\] vsp thread \d line \d+ x{50}$)");
  for (int i = 0; i < 4 && std::getline(in, line); ++i) {
  }
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    ++count;
  }
  EXPECT_EQ(count, 1600);
}

}  // namespace
