#pragma once
// Interface addresses through rtnetlink: one socket, requests batched into one exchange, the
// kernel's answer to each request as its result.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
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

// One netlink message of a datagram: its header fields and the bytes after the header.
struct NetlinkMessage {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t seq = 0;
  std::span<const std::uint8_t> body;
};

// The messages of a datagram in order; a truncated message and everything after it are
// dropped.
std::vector<NetlinkMessage> SplitMessages(std::span<const std::uint8_t> datagram);

// The payload of the first attribute of `type` in `attrs` (a run of rtattr records); none when
// absent or when a record's length runs past the end.
std::optional<std::span<const std::uint8_t>> FindAttr(std::span<const std::uint8_t> attrs,
                                                      std::uint16_t type);

// Every attribute of a run in order, checked as FindAttr checks them.
void ForEachAttr(std::span<const std::uint8_t> attrs,
                 const std::function<void(std::uint16_t type, std::span<const std::uint8_t>)>& fn);

// A NETLINK_ROUTE socket bound to `groups` (RTMGRP_* bits; 0: none), close-on-exec, with a
// receive buffer of at least `rcvbuf` bytes and a receive time limit of 10 s.
base::Result<base::UniqueFd> OpenRouteSocket(std::uint32_t groups, int rcvbuf);

// Sends a dump request (`request` holds the family header after the netlink header) and hands
// each answer to `each` until the kernel's end of the dump. An interrupted dump (the tables
// changed while it ran) fails with "dump interrupted" so that the caller can ask again.
base::Result<void> RouteDump(int fd, std::uint16_t type, std::uint32_t seq,
                             std::span<const std::uint8_t> request,
                             const std::function<void(const NetlinkMessage&)>& each);

}  // namespace controller
