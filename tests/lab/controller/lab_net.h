#pragma once
// A throwaway lab: the test process moves into a network namespace of its own (the agent's
// host), a second namespace holds BIRD 2 as the router, joined by a veth pair on
// 192.0.2.0/24. Only namespaces this process creates are touched; teardown kills BIRD by its
// PID and deletes the router namespace.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace lab {

// Moves the calling process into a fresh network namespace with lo up. Call first in main,
// before any thread exists, so every later thread and child inherits it.
base::Result<void> EnterPrivateNetwork();

// Runs a program and returns its stdout; fails on a non-zero exit.
base::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args);

class BirdLab {
 public:
  // `protocolBody` is the inside of BIRD's "protocol bgp agent { ... }".
  static base::Result<BirdLab> Start(const std::string& prefix, const std::string& protocolBody);
  BirdLab(BirdLab&& o) noexcept;
  BirdLab& operator=(BirdLab&&) = delete;
  ~BirdLab();

  // birdc output of one command, e.g. "show route 10.1.1.0/24 all".
  std::string Birdc(const std::string& command) const;

 private:
  BirdLab() = default;
  std::string netns_, dir_, socket_, hostIf_;
  pid_t birdPid_ = 0;
};

}  // namespace lab
