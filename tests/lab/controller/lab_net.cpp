#include "lab_net.h"

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/ranges.h>

#include "base/subprocess.h"

namespace lab {

base::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) {
  return base::RunCommand({.program = program,
                           .args = args,
                           .captureStdout = true,
                           .timeout = std::chrono::seconds(20)});
}

base::Result<void> EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return base::Fail("unshare(CLONE_NEWNET) failed");
  if (auto r = Run("ip", {"link", "set", "lo", "up"}); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<BirdLab> BirdLab::Start(const std::string& prefix, const std::string& protocolBody) {
  BirdLab lab;
  const std::string tag = prefix + std::to_string(getpid());
  char tmpl[] = "/tmp/vct-lab-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Fail("mkdtemp failed");
  lab.dir_ = tmpl;
  lab.netns_ = tag + "-r";
  lab.socket_ = lab.dir_ + "/bird.ctl";
  lab.pidFile_ = lab.dir_ + "/bird.pid";
  const std::string hostIf = (tag + "h").substr(0, 15), routerIf = (tag + "r").substr(0, 15);

  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", lab.netns_},
      {"link", "add", hostIf, "type", "veth", "peer", "name", routerIf, "netns", lab.netns_},
      {"addr", "add", "192.0.2.10/24", "dev", hostIf},
      {"addr", "add", "2001:db8::10/64", "dev", hostIf, "nodad"},
      {"link", "set", hostIf, "up"},
      {"route", "add", "default", "via", "192.0.2.1"},
      {"-n", lab.netns_, "link", "set", "lo", "up"},
      {"-n", lab.netns_, "addr", "add", "192.0.2.1/24", "dev", routerIf},
      {"-n", lab.netns_, "addr", "add", "2001:db8::1/64", "dev", routerIf, "nodad"},
      {"-n", lab.netns_, "link", "set", routerIf, "up"},
  };
  for (const auto& s : steps) {
    if (auto r = Run("ip", s); !r) return base::Fail("ip {}: {}", fmt::join(s, " "), r.error());
  }

  const std::string conf = lab.dir_ + "/bird.conf";
  std::ofstream(conf) << "router id 192.0.2.1;\n"
                      << "log \"" << lab.dir_ << "/bird.log\" all;\n"
                      << "protocol device {}\n"
                      << "protocol bgp agent {\n"
                      << protocolBody << "\n}\n";
  if (auto r = Run("ip", {"netns", "exec", lab.netns_, "bird", "-c", conf, "-s", lab.socket_, "-P",
                          lab.pidFile_});
      !r) {
    return base::Fail("bird: {}", r.error());
  }
  // Bounded wait for the control socket.
  for (int i = 0; i < 50 && !std::filesystem::exists(lab.socket_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!std::filesystem::exists(lab.socket_)) return base::Fail("bird did not start");
  // BIRD opens its BGP listener a moment after start; wait for it (bounded).
  auto listening = [&] {
    auto r = Run("ip", {"netns", "exec", lab.netns_, "ss", "-ltnH", "sport = :179"});
    return r && !r->empty();
  };
  for (int i = 0; i < 100 && !listening(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!listening()) return base::Fail("bird opened no BGP listener");
  return lab;
}

BirdLab::BirdLab(BirdLab&& o) noexcept
    : netns_(std::move(o.netns_)),
      dir_(std::move(o.dir_)),
      socket_(std::move(o.socket_)),
      pidFile_(std::move(o.pidFile_)) {
  o.netns_.clear();
  o.dir_.clear();
}

BirdLab::~BirdLab() {
  if (!pidFile_.empty() && !dir_.empty()) {
    pid_t pid = 0;
    std::ifstream(pidFile_) >> pid;
    if (pid > 0) kill(pid, SIGTERM);
  }
  if (!netns_.empty()) (void)Run("ip", {"netns", "del", netns_});
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string BirdLab::Birdc(const std::string& command) const {
  std::vector<std::string> args = {"-s", socket_};
  std::istringstream words(command);
  for (std::string w; words >> w;) args.push_back(w);
  auto r = Run("birdc", args);
  return r ? *r : "birdc failed: " + r.error().message();
}

}  // namespace lab
