/*
 * Adds and removes addresses on lo in batches. Each public call builds a list of requests, run
 * sends it over the one shared netlink socket, and the answers are matched to the items by
 * position. The single calls are batches of one, so both forms give the same messages.
 */
#include "controller/host/loopback.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "controller/host/rtnetlink.h"

namespace controller {
namespace {

constexpr const char* kDevice = "lo";

std::string PrefixArg(const base::IPPrefix& p) {
  return fmt::format("{}/{}", p.Addr().String(), p.PrefixLen());
}

// The messages name the equivalent ip command, so an operator can run it by hand.
std::string AddText(const std::string& name, const base::IPPrefix& p) {
  return fmt::format("ip address add {} dev {} label {}", PrefixArg(p), kDevice,
                     loopbackLabel(name));
}
std::string DeleteText(const base::IPPrefix& p) {
  return fmt::format("ip address delete {} dev {}", PrefixArg(p), kDevice);
}

AddressRequest Request(AddressRequest::Op op, const base::IPPrefix& p, std::string label = {}) {
  return AddressRequest{.op = op, .prefix = p, .device = kDevice, .label = std::move(label)};
}

}  // namespace

std::string loopbackLabel(const std::string& name) {
  // "web-frontend-01" becomes "lo:web-frontend": 3 bytes of prefix and 12 of the name. Names that
  // share their first 12 bytes therefore get the same label.
  std::string label = "lo:" + name;
  if (label.size() > 15) label.resize(15);  // bytes, so a multi-byte character may be cut
  return label;
}

// Defined here so that the header needs no rtnetlink types.
struct LoopbackAddresses::Socket {
  std::mutex mu;
  std::optional<AddressSocket> open;  // mu; none until the first call and after an error
};

LoopbackAddresses::LoopbackAddresses() : sock_(std::make_unique<Socket>()) {}
// Must stay in this file, after Socket's definition: unique_ptr cannot delete an incomplete type.
LoopbackAddresses::~LoopbackAddresses() = default;

std::vector<base::Result<void>> LoopbackAddresses::run(const std::vector<AddressRequest>& reqs) {
  // Held over the whole exchange, so that two threads never mix their requests and answers on the
  // one socket.
  std::lock_guard lock(sock_->mu);
  if (!sock_->open) {
    auto opened = AddressSocket::Open();
    // Nothing is stored on failure, so the next call tries to open the socket again.
    if (!opened) return std::vector<base::Result<void>>(reqs.size(), base::Fail(opened.error()));
    sock_->open.emplace(std::move(*opened));
  }
  // Failure has two levels: the outer result is the exchange as a whole, the inner ones are the
  // single requests. Only an outer failure discards the socket.
  auto results = sock_->open->Apply(reqs);
  if (!results) {
    sock_->open.reset();  // a socket that failed its exchange may hold a half-read answer
    return std::vector<base::Result<void>>(reqs.size(), base::Fail(results.error()));
  }
  return std::move(*results);
}

std::vector<base::Result<void>> LoopbackAddresses::add(
    const std::vector<std::pair<std::string, base::IPPrefix>>& items, bool deleteFirst) {
  const std::size_t step = deleteFirst ? 2 : 1;
  std::vector<AddressRequest> reqs;
  reqs.reserve(items.size() * step);
  for (const auto& [name, prefix] : items) {
    // Directly before its own add, so each item takes two neighbouring places in the list.
    if (deleteFirst) reqs.push_back(Request(AddressRequest::Op::Delete, prefix));
    reqs.push_back(Request(AddressRequest::Op::Add, prefix, loopbackLabel(name)));
  }
  auto answers = run(reqs);
  std::vector<base::Result<void>> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Picks the add's answer and passes over the delete's. For item 1 that is index 2*1+2-1 = 3
    // with deletes, and 1*1+1-1 = 1 without.
    const auto& added = answers[step * i + step - 1];
    if (added) {
      out.push_back(base::Ok());
    } else {
      out.push_back(base::Fail("Failed to Add loopback command: {}: {}",
                               AddText(items[i].first, items[i].second), added.error()));
    }
  }
  return out;
}

std::vector<base::Result<void>> LoopbackAddresses::AddAll(
    const std::vector<std::pair<std::string, base::IPPrefix>>& items) {
  return add(items, true);
}

std::vector<base::Result<void>> LoopbackAddresses::AddAllUnbound(
    const std::vector<std::pair<std::string, base::IPPrefix>>& items) {
  return add(items, false);
}

std::vector<base::Result<void>> LoopbackAddresses::DeleteAll(
    const std::vector<base::IPPrefix>& addrs) {
  std::vector<AddressRequest> reqs;
  reqs.reserve(addrs.size());
  for (const auto& p : addrs) reqs.push_back(Request(AddressRequest::Op::Delete, p));
  auto answers = run(reqs);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    // One request per address, so the answers already line up with `addrs`; only the failed ones
    // are replaced, to add the command to the error.
    if (!answers[i])
      answers[i] = base::Fail("Failed to delete loopback command: {}: {}", DeleteText(addrs[i]),
                              answers[i].error());
  }
  return answers;
}

base::Result<void> LoopbackAddresses::Add(const std::string& name, const base::IPPrefix& addr) {
  // One item in gives one result out, also when the socket fails, so front() has an element.
  return AddAll({{name, addr}}).front();
}

base::Result<void> LoopbackAddresses::Delete(const base::IPPrefix& addr) {
  return DeleteAll({addr}).front();
}

base::Result<void> LoopbackAddresses::AddUnbound(const std::string& name,
                                                 const base::IPPrefix& addr) {
  return AddAllUnbound({{name, addr}}).front();
}

}  // namespace controller
