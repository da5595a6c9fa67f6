/*
 * Builds a two-namespace network around a BIRD router and takes it down again when the owning
 * object dies. Start records each resource in the object as it goes, so an early return runs the
 * destructor and clears whatever was already made. It moves from links and routes to the config
 * file, the BIRD child and two waits, for the control socket and for the BGP listener. The private
 * namespace has to be entered first, because the host end of the link and the default route land
 * in whichever namespace the process is in.
 */
#include "lab_net.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/ranges.h>

#include "base/subprocess.h"

namespace lab {

// The shared 20 second timeout suits short commands only; BIRD has to outlive it and is spawned
// separately.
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
  // Unique per process and per lab, so a lab whose teardown the kernel is still finishing
  // never collides with the next one.
  static int labs = 0;
  const std::string tag = prefix + std::to_string(getpid()) + "x" + std::to_string(++labs);
  char tmpl[] = "/tmp/vct-lab-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Fail("mkdtemp failed");
  lab.dir_ = tmpl;
  lab.netns_ = tag + "-r";
  lab.socket_ = lab.dir_ + "/bird.ctl";
  // Linux caps interface names at 15 characters. Prefix "lab", process 4321 and the first lab give
  // "lab4321x1h" and "lab4321x1r"; the tag must stay within 14 characters so that the last letter
  // survives and tells the two ends apart.
  lab.hostIf_ = (tag + "h").substr(0, 15);
  const std::string& hostIf = lab.hostIf_;
  const std::string routerIf = (tag + "r").substr(0, 15);

  // Order matters: the namespace must exist before a veth end is placed in it, and the default
  // route needs its gateway's subnet on a link that is up. nodad skips duplicate address
  // detection, so the IPv6 addresses are usable at once.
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
  // BIRD runs in the foreground as this process's child, so teardown owns it by PID; a
  // daemonising BIRD could be caught by the process-group kill of a timed command.
  std::vector<std::string> argv = {"ip", "netns", "exec", lab.netns_, "bird",
                                   "-f", "-c",    conf,   "-s",       lab.socket_};
  std::vector<char*> cargv;
  // The pointers refer into argv's strings, so argv must stay unchanged until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = lab.dir_ + "/bird.out";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawnp(&lab.birdPid_, "ip", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns the error number and may leave the pid undefined; zero keeps the
    // destructor from signalling a stray process.
    lab.birdPid_ = 0;
    return base::Fail("cannot start bird: {}", std::strerror(rc));
  }
  // Bounded wait for the control socket.
  for (int i = 0; i < 50 && !std::filesystem::exists(lab.socket_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!std::filesystem::exists(lab.socket_)) return base::Fail("bird did not start");
  // BIRD opens its BGP listener a moment after start; wait for it (bounded).
  auto listening = [&] {
    // -H drops the header, so empty output means that nothing listens on port 179.
    auto r = Run("ip", {"netns", "exec", lab.netns_, "ss", "-ltnH", "sport = :179"});
    return r && !r->empty();
  };
  for (int i = 0; i < 100 && !listening(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!listening()) {
    std::string text;
    for (const char* f : {"/bird.out", "/bird.log"}) {
      std::ifstream log(lab.dir_ + f);
      text.append(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    }
    auto ss = Run("ip", {"netns", "exec", lab.netns_, "ss", "-ltnpa"});
    return base::Fail("bird opened no BGP listener; log: {} ss: {}", text,
                      ss ? *ss : ss.error().message());
  }
  return lab;
}

BirdLab::BirdLab(BirdLab&& o) noexcept
    : netns_(std::move(o.netns_)),
      dir_(std::move(o.dir_)),
      socket_(std::move(o.socket_)),
      hostIf_(std::move(o.hostIf_)),
      birdPid_(o.birdPid_) {
  // A moved-from string has unspecified content, so the fields the destructor tests are reset;
  // otherwise two objects could tear down the same lab.
  o.birdPid_ = 0;
  o.netns_.clear();
  o.dir_.clear();
}

BirdLab::~BirdLab() {
  if (birdPid_ > 0) {
    kill(birdPid_, SIGTERM);
    // Bounded: SIGKILL after two seconds.
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 20 && !gone; ++i) {
      gone = waitpid(birdPid_, &status, WNOHANG) == birdPid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!gone) {
      kill(birdPid_, SIGKILL);
      waitpid(birdPid_, &status, 0);
    }
  }
  if (!netns_.empty()) {
    (void)Run("ip", {"link", "del", hostIf_});
    (void)Run("ip", {"netns", "del", netns_});
  }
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
