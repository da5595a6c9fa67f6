#include "controller/host/loopback.h"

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

// Runs the requests; a socket that cannot be used fails every one of them alike.
std::vector<base::Result<void>> Run(const std::vector<AddressRequest>& reqs) {
  auto sock = AddressSocket::Open();
  if (!sock) return std::vector<base::Result<void>>(reqs.size(), base::Fail(sock.error()));
  auto results = sock->Apply(reqs);
  if (!results) return std::vector<base::Result<void>>(reqs.size(), base::Fail(results.error()));
  return std::move(*results);
}

}  // namespace

std::string loopbackLabel(const std::string& name) {
  std::string label = "lo:" + name;
  if (label.size() > 15) label.resize(15);  // bytes, so a multi-byte character may be cut
  return label;
}

namespace {

// The adds, each preceded by a delete that clears an earlier binding of the prefix under
// whatever label it had (the delete's own answer does not matter) when `deleteFirst`.
std::vector<base::Result<void>> Add(
    const std::vector<std::pair<std::string, base::IPPrefix>>& items, bool deleteFirst) {
  const std::size_t step = deleteFirst ? 2 : 1;
  std::vector<AddressRequest> reqs;
  reqs.reserve(items.size() * step);
  for (const auto& [name, prefix] : items) {
    if (deleteFirst) reqs.push_back(Request(AddressRequest::Op::Delete, prefix));
    reqs.push_back(Request(AddressRequest::Op::Add, prefix, loopbackLabel(name)));
  }
  auto answers = Run(reqs);
  std::vector<base::Result<void>> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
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

}  // namespace

std::vector<base::Result<void>> addLoopbacks(
    const std::vector<std::pair<std::string, base::IPPrefix>>& items) {
  return Add(items, true);
}

std::vector<base::Result<void>> addUnboundLoopbacks(
    const std::vector<std::pair<std::string, base::IPPrefix>>& items) {
  return Add(items, false);
}

std::vector<base::Result<void>> deleteLoopbacks(const std::vector<base::IPPrefix>& addrs) {
  std::vector<AddressRequest> reqs;
  reqs.reserve(addrs.size());
  for (const auto& p : addrs) reqs.push_back(Request(AddressRequest::Op::Delete, p));
  auto answers = Run(reqs);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (!answers[i])
      answers[i] = base::Fail("Failed to delete loopback command: {}: {}", DeleteText(addrs[i]),
                              answers[i].error());
  }
  return answers;
}

base::Result<void> addLoopback(const std::string& name, const base::IPPrefix& addr) {
  return addLoopbacks({{name, addr}}).front();
}

base::Result<void> deleteLoopback(const base::IPPrefix& addr) {
  return deleteLoopbacks({addr}).front();
}

base::Result<void> addUnboundLoopback(const std::string& name, const base::IPPrefix& addr) {
  return addUnboundLoopbacks({{name, addr}}).front();
}

}  // namespace controller
