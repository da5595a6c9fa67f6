#pragma once
// Stops running probes at shutdown: an event descriptor that, once set, stays readable, so an
// exec probe polling it kills its command's process group at once, and every later probe
// returns without starting one.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "base/fd.h"

namespace controller {

class ProbeCancel {
 public:
  ProbeCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void Cancel() {
    cancelled_ = true;
    std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }
  bool Cancelled() const { return cancelled_; }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace controller
