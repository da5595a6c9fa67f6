#include "controller/host/rtnetlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/errno_text.h"

namespace controller {
namespace {

// Appends one rtattr (type, payload) to the message, padded to the attribute alignment.
void PutAttr(std::vector<std::uint8_t>& msg, std::uint16_t type, const void* data,
             std::size_t len) {
  rtattr rta{};
  rta.rta_type = type;
  rta.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  const auto* head = reinterpret_cast<const std::uint8_t*>(&rta);
  msg.insert(msg.end(), head, head + sizeof(rta));
  const auto* body = static_cast<const std::uint8_t*>(data);
  msg.insert(msg.end(), body, body + len);
  msg.resize(msg.size() + (RTA_SPACE(len) - RTA_LENGTH(len)));
}

// One RTM_NEWADDR or RTM_DELADDR, as `ip address add|delete` sends it.
base::Result<std::vector<std::uint8_t>> Encode(const AddressRequest& r, unsigned index,
                                               std::uint32_t seq) {
  const base::IPAddr& addr = r.prefix.Addr();
  if (!addr.IsSet()) return base::Fail("invalid address {}", addr.String());

  std::vector<std::uint8_t> msg(NLMSG_SPACE(sizeof(ifaddrmsg)), 0);
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  h->nlmsg_type = r.op == AddressRequest::Op::Add ? RTM_NEWADDR : RTM_DELADDR;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  if (r.op == AddressRequest::Op::Add) h->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
  h->nlmsg_seq = seq;
  auto* ifa = reinterpret_cast<ifaddrmsg*>(NLMSG_DATA(h));
  const bool v4 = addr.Is4();
  ifa->ifa_family = v4 ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = static_cast<unsigned char>(r.prefix.PrefixLen());
  ifa->ifa_index = index;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;

  std::array<std::uint8_t, 16> bytes{};
  std::size_t len = 16;
  if (v4) {
    auto b4 = *addr.To4();
    std::memcpy(bytes.data(), b4.data(), 4);
    len = 4;
  } else {
    bytes = addr.To16();
  }
  PutAttr(msg, IFA_LOCAL, bytes.data(), len);
  PutAttr(msg, IFA_ADDRESS, bytes.data(), len);
  if (v4 && r.op == AddressRequest::Op::Add && !r.label.empty()) {
    if (r.label.size() >= IFNAMSIZ) return base::Fail("label {} is too long", r.label);
    PutAttr(msg, IFA_LABEL, r.label.c_str(), r.label.size() + 1);
  }
  reinterpret_cast<nlmsghdr*>(msg.data())->nlmsg_len = static_cast<std::uint32_t>(msg.size());
  return msg;
}

}  // namespace

base::Result<AddressSocket> AddressSocket::Open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Fail("netlink socket: {}", base::ErrnoText(errno));
  base::UniqueFd owned(fd);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
    return base::Fail("netlink bind: {}", base::ErrnoText(errno));
  // Large batches are acknowledged one message each; make room for all of them.
  int rcvbuf = 1 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  // The kernel answers at once; a wait beyond this means something is badly wrong.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return AddressSocket(std::move(owned));
}

base::Result<std::vector<base::Result<void>>> AddressSocket::Apply(
    const std::vector<AddressRequest>& reqs) {
  std::vector<base::Result<void>> results(reqs.size(), base::Fail("no answer from the kernel"));
  std::map<std::uint32_t, std::size_t> pending;  // sequence number -> request index
  std::vector<std::uint8_t> batch;
  // Batches of at most this many bytes, so the acknowledgements never overflow the socket.
  constexpr std::size_t kBatchBytes = 64 * 1024;

  auto flush = [&]() -> base::Result<void> {
    if (batch.empty()) return base::Ok();
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), batch.data(), batch.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0)
      return base::Fail("netlink send: {}", base::ErrnoText(errno));
    batch.clear();
    std::array<std::uint8_t, 64 * 1024> buf{};
    while (!pending.empty()) {
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail("netlink receive: {}", base::ErrnoText(errno));
      }
      // Walk the answers with the kernel's own bounds checks.
      auto len = static_cast<unsigned>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        auto it = pending.find(h->nlmsg_seq);
        if (it == pending.end() || h->nlmsg_type != NLMSG_ERROR) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) continue;
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) {
          results[it->second] = base::Ok();
        } else {
          results[it->second] = base::Fail("{}", base::ErrnoText(-e->error));
        }
        pending.erase(it);
      }
    }
    return base::Ok();
  };

  // Every request names lo, whose index never changes: a lookup is a socket and an ioctl of
  // its own, so a device found is not looked up again. One not found is tried again.
  auto indexOf = [&](const std::string& device) -> base::Result<unsigned> {
    if (auto it = indexes_.find(device); it != indexes_.end()) return it->second;
    const unsigned index = ::if_nametoindex(device.c_str());
    if (index == 0) return base::Fail("device {}: {}", device, base::ErrnoText(errno));
    indexes_.emplace(device, index);
    return index;
  };
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const std::uint32_t seq = seq_++;
    const auto index = indexOf(reqs[i].device);
    if (!index) {
      results[i] = base::Fail(index.error());
      continue;
    }
    auto msg = Encode(reqs[i], *index, seq);
    if (!msg) {
      results[i] = base::Fail(msg.error());
      continue;
    }
    if (batch.size() + msg->size() > kBatchBytes) {
      if (auto r = flush(); !r) return base::Fail(r.error());
    }
    batch.insert(batch.end(), msg->begin(), msg->end());
    pending.emplace(seq, i);
  }
  if (auto r = flush(); !r) return base::Fail(r.error());
  return results;
}

}  // namespace controller
