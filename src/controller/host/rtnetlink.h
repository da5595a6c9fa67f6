#pragma once
// Interface addresses through rtnetlink: one socket, requests batched into one exchange, the
// kernel's answer to each request as its result.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/ip.h"

namespace controller {

struct AddressRequest {
  enum class Op { Add, Delete };
  Op op = Op::Add;
  base::IPPrefix prefix;  // the address (as given, host bits kept) and its length
  std::string device;     // interface name
  std::string label;      // IPv4 only; empty: none
};

class AddressSocket {
 public:
  // A NETLINK_ROUTE socket, close-on-exec.
  static base::Result<AddressSocket> Open();

  // Sends every request in one message batch and reads the kernel's acknowledgements; the
  // result of request i is element i: ok or the kernel's error text ("file exists"). A
  // device's index is looked up once per socket.
  base::Result<std::vector<base::Result<void>>> Apply(const std::vector<AddressRequest>& reqs);

 private:
  explicit AddressSocket(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
  std::uint32_t seq_ = 1;
  std::map<std::string, unsigned, std::less<>> indexes_;  // devices found
};

}  // namespace controller
