/*
 * Speaks rtnetlink to the kernel: adds and deletes interface addresses in batches, and dumps
 * kernel tables message by message. AddressSocket::Apply encodes the requests into one buffer,
 * sends it and matches the acknowledgements to requests by sequence number before it sends more.
 * RouteDump sends a single request and passes the answers, cut apart by SplitMessages, to a
 * callback, which can read attributes with ForEachAttr or FindAttr. The parsing helpers copy no
 * payload: their spans point into the receive buffer and hold only as long as its contents do.
 */
#include "controller/host/rtnetlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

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
  // The padding puts the next attribute on a 4-byte boundary but is not counted in rta_len. The
  // label "lo:1" with its terminator is 5 bytes, so rta_len is 9 and 3 zero bytes follow.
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
  // NLM_F_ACK makes the kernel answer successes as well as failures; Apply waits for one answer
  // per request and would otherwise run into the receive timeout.
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  // With NLM_F_EXCL, adding an address the interface already has is reported as an error, so the
  // caller can tell it from a fresh add.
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
  // Both attributes carry the same address because this is no point-to-point setup; IFA_ADDRESS
  // would differ only to name a peer.
  PutAttr(msg, IFA_LOCAL, bytes.data(), len);
  PutAttr(msg, IFA_ADDRESS, bytes.data(), len);
  if (v4 && r.op == AddressRequest::Op::Add && !r.label.empty()) {
    // IFNAMSIZ is 16 and includes the terminating zero, so a label may have at most 15 characters.
    if (r.label.size() >= IFNAMSIZ) return base::Fail("label {} is too long", r.label);
    PutAttr(msg, IFA_LABEL, r.label.c_str(), r.label.size() + 1);
  }
  // PutAttr may have reallocated the vector, which leaves h and ifa dangling, so the header is
  // located again. The length is known only now; it is a multiple of 4, which lets Apply lay
  // messages end to end.
  reinterpret_cast<nlmsghdr*>(msg.data())->nlmsg_len = static_cast<std::uint32_t>(msg.size());
  return msg;
}

}  // namespace

base::Result<AddressSocket> AddressSocket::Open() {
  // Large batches are acknowledged one message each; make room for all of them.
  auto fd = OpenRouteSocket(0, 1 << 20);
  if (!fd) return base::Fail(fd.error());
  return AddressSocket(std::move(*fd));
}

base::Result<std::vector<base::Result<void>>> AddressSocket::Apply(
    const std::vector<AddressRequest>& reqs) {
  // A placeholder until a local error or the kernel's answer replaces it; the indexes match those
  // of reqs.
  std::vector<base::Result<void>> results(reqs.size(), base::Fail("no answer from the kernel"));
  std::map<std::uint32_t, std::size_t> pending;  // sequence number -> request index
  std::vector<std::uint8_t> batch;
  // Batches of at most this many bytes, so the acknowledgements never overflow the socket.
  constexpr std::size_t kBatchBytes = 64 * 1024;

  // Sends the collected batch and reads until no request in it is unanswered. A failure here is
  // one of the exchange itself and makes Apply return an error in place of the per-request
  // results, even though the kernel may have carried out some requests.
  auto flush = [&]() -> base::Result<void> {
    if (batch.empty()) return base::Ok();
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), batch.data(), batch.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0)
      return base::Fail("netlink send: {}", base::ErrnoText(errno));
    batch.clear();
    std::array<std::uint8_t, 64 * 1024> buf{};
    // One datagram may answer one request or several, so the loop counts down pending and not
    // datagrams. The socket's receive timeout ends the wait if an answer does not come.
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
        // The kernel acknowledges with an error message too: code 0 means done, a failure is a
        // negative errno, for example -EEXIST, hence the sign change below.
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
    // The counter runs on across calls, so a late answer to an Apply that failed midway finds no
    // entry in pending and is skipped.
    const std::uint32_t seq = seq_++;
    const auto index = indexOf(reqs[i].device);
    if (!index) {
      results[i] = base::Fail(index.error());
      continue;
    }
    // A request that cannot be encoded fails alone: it enters neither the batch nor pending, and
    // the others still go out.
    auto msg = Encode(reqs[i], *index, seq);
    if (!msg) {
      results[i] = base::Fail(msg.error());
      continue;
    }
    // An unlabelled IPv4 request takes 40 bytes, 24 for the headers and 8 for each of two
    // attributes, so 1638 of them fit before a flush.
    if (batch.size() + msg->size() > kBatchBytes) {
      if (auto r = flush(); !r) return base::Fail(r.error());
    }
    batch.insert(batch.end(), msg->begin(), msg->end());
    pending.emplace(seq, i);
  }
  // Sends the last, partly filled batch; with nothing collected it returns at once.
  if (auto r = flush(); !r) return base::Fail(r.error());
  return results;
}

std::vector<NetlinkMessage> SplitMessages(std::span<const std::uint8_t> datagram) {
  std::vector<NetlinkMessage> out;
  std::size_t at = 0;
  while (datagram.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr h{};
    // Copied out because the span may start at an address not aligned for the struct.
    std::memcpy(&h, datagram.data() + at, sizeof h);
    // A length below the header size would stall or misplace the walk, and one beyond the
    // remaining bytes would read past the datagram.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > datagram.size() - at) break;
    out.push_back({h.nlmsg_type, h.nlmsg_flags, h.nlmsg_seq,
                   datagram.subspan(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN)});
    // The last message may come without its padding. With 18 bytes left and a length of 18, the
    // aligned step of 20 is cut to 18, so at never passes the size and the unsigned subtraction in
    // the loop condition cannot wrap.
    at += std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), datagram.size() - at);
  }
  return out;
}

void ForEachAttr(std::span<const std::uint8_t> attrs,
                 const std::function<void(std::uint16_t type, std::span<const std::uint8_t>)>& fn) {
  std::size_t at = 0;
  while (attrs.size() - at >= sizeof(rtattr)) {
    rtattr a{};
    std::memcpy(&a, attrs.data() + at, sizeof a);
    // Attributes before the malformed one have already been passed to fn; only the rest is
    // dropped.
    if (a.rta_len < sizeof a || a.rta_len > attrs.size() - at) return;
    fn(a.rta_type, attrs.subspan(at + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    at += std::min<std::size_t>(RTA_ALIGN(a.rta_len), attrs.size() - at);
  }
}

std::optional<std::span<const std::uint8_t>> FindAttr(std::span<const std::uint8_t> attrs,
                                                      std::uint16_t type) {
  std::optional<std::span<const std::uint8_t>> found;
  ForEachAttr(attrs, [&](std::uint16_t t, std::span<const std::uint8_t> payload) {
    // Keeps the first match when a type is repeated. The walk cannot be stopped early, so later
    // records are still visited, and a malformed one among them does not undo the match.
    if (!found && t == type) found = payload;
  });
  return found;
}

base::Result<base::UniqueFd> OpenRouteSocket(std::uint32_t groups, int rcvbuf) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Fail("netlink socket: {}", base::ErrnoText(errno));
  base::UniqueFd owned(fd);
  // As root the buffer may pass the system's limit; otherwise the limit applies.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  // The kernel answers at once; a wait beyond this means something is badly wrong.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  // The port id stays 0, so the kernel assigns a unique one at bind and several such sockets can
  // be open in one process.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
    return base::Fail("netlink bind: {}", base::ErrnoText(errno));
  return owned;
}

base::Result<void> RouteDump(int fd, std::uint16_t type, std::uint32_t seq,
                             std::span<const std::uint8_t> request,
                             const std::function<void(const NetlinkMessage&)>& each) {
  std::vector<std::uint8_t> msg(NLMSG_SPACE(request.size()), 0);
  nlmsghdr h{};
  // The length leaves out the trailing padding that NLMSG_SPACE reserved in the buffer.
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(request.size()));
  h.nlmsg_type = type;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  h.nlmsg_seq = seq;
  std::memcpy(msg.data(), &h, sizeof h);
  std::memcpy(msg.data() + NLMSG_HDRLEN, request.data(), request.size());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0)
    return base::Fail("netlink send: {}", base::ErrnoText(errno));
  std::vector<std::uint8_t> buf(64 * 1024);
  bool interrupted = false;
  // Every answer is a datagram of many messages; a dump of millions of entries ends long
  // before this many.
  for (int datagrams = 0; datagrams < (1 << 22); ++datagrams) {
    // With MSG_TRUNC recv returns the datagram's full length even when it exceeds the buffer,
    // which is how the check below notices a cut answer.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("netlink receive: {}", base::ErrnoText(errno));
    }
    if (std::size_t(n) > buf.size()) return base::Fail("netlink receive: answer truncated");
    for (const auto& m : SplitMessages(std::span(buf.data(), std::size_t(n)))) {
      if (m.seq != seq) continue;  // an earlier request's late answer
      // The flag may appear on any message of the dump, so it is remembered until the end. By then
      // the callback has seen entries, and a caller that asks again must discard what it
      // collected.
      if (m.flags & NLM_F_DUMP_INTR) interrupted = true;
      if (m.type == NLMSG_DONE) {
        if (interrupted) return base::Fail("dump interrupted");
        return base::Ok();
      }
      if (m.type == NLMSG_ERROR) {
        nlmsgerr e{};
        if (m.body.size() < sizeof e) return base::Fail("netlink: short error message");
        std::memcpy(&e, m.body.data(), sizeof e);
        if (e.error == 0) return base::Ok();
        return base::Fail("netlink dump: {}", base::ErrnoText(-e.error));
      }
      // The message body lies in buf, which the next recv overwrites, so the callback must copy
      // what it wants to keep.
      each(m);
    }
  }
  return base::Fail("netlink dump: no end");
}

}  // namespace controller
