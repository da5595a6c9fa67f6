#include "controller/host/host_networks.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/errno_text.h"
#include "controller/host/rtnetlink.h"
#include "logging/logging.h"

namespace controller {
namespace {

constexpr int kDumpTries = 5;

template <typename T>
std::optional<T> Header(std::span<const std::uint8_t> body) {
  if (body.size() < sizeof(T)) return std::nullopt;
  T h{};
  std::memcpy(&h, body.data(), sizeof h);
  return h;
}

std::span<const std::uint8_t> AttrsAfter(std::span<const std::uint8_t> body, std::size_t fixed) {
  const std::size_t at = NLMSG_ALIGN(fixed);
  return at <= body.size() ? body.subspan(at) : std::span<const std::uint8_t>{};
}

// An address attribute of the family; unset when its length is not the family's.
base::IPAddr AddrOf(int family, std::optional<std::span<const std::uint8_t>> bytes) {
  if (!bytes) return {};
  if ((family == AF_INET && bytes->size() == 4) || (family == AF_INET6 && bytes->size() == 16))
    return base::IPAddr::FromBytes(*bytes);
  return {};
}

base::IPAddr ZeroOf(int family) {
  return family == AF_INET ? base::IPAddr::V4({}) : base::IPAddr::V6({});
}

// RTA_VIA: a next hop of either family (an IPv4 route through an IPv6 neighbour).
base::IPAddr ViaOf(std::span<const std::uint8_t> via) {
  std::uint16_t family = 0;
  if (via.size() < sizeof family) return {};
  std::memcpy(&family, via.data(), sizeof family);
  return AddrOf(family, via.subspan(sizeof family));
}

// The gateways a route's attributes name: RTA_GATEWAY, RTA_VIA and each hop of RTA_MULTIPATH.
void HopsIn(int family, std::span<const std::uint8_t> attrs, std::vector<base::IPAddr>& out) {
  if (auto gw = AddrOf(family, FindAttr(attrs, RTA_GATEWAY)); gw.IsSet()) out.push_back(gw);
  if (auto via = FindAttr(attrs, RTA_VIA))
    if (auto hop = ViaOf(*via); hop.IsSet()) out.push_back(hop);
  auto multi = FindAttr(attrs, RTA_MULTIPATH);
  if (!multi) return;
  std::size_t at = 0;
  while (multi->size() - at >= sizeof(rtnexthop)) {
    rtnexthop nh{};
    std::memcpy(&nh, multi->data() + at, sizeof nh);
    if (nh.rtnh_len < sizeof nh || nh.rtnh_len > multi->size() - at) return;
    auto inner = multi->subspan(at + RTNH_LENGTH(0), nh.rtnh_len - RTNH_LENGTH(0));
    if (auto gw = AddrOf(family, FindAttr(inner, RTA_GATEWAY)); gw.IsSet()) out.push_back(gw);
    if (auto via = FindAttr(inner, RTA_VIA))
      if (auto hop = ViaOf(*via); hop.IsSet()) out.push_back(hop);
    at += std::min<std::size_t>(RTNH_ALIGN(nh.rtnh_len), multi->size() - at);
  }
}

struct ParsedRoute {
  bool mainTable = false;
  bool byKernel = false;  // a connected network's route, made for an address
  base::IPPrefix destination;
  std::vector<base::IPAddr> hops;
};

std::optional<ParsedRoute> ParseRoute(std::span<const std::uint8_t> body) {
  auto rt = Header<rtmsg>(body);
  if (!rt || (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6)) return std::nullopt;
  if (rt->rtm_flags & RTM_F_CLONED) return std::nullopt;  // a cached exception, not a route
  auto attrs = AttrsAfter(body, sizeof(rtmsg));
  std::uint32_t table = rt->rtm_table;
  if (auto t = FindAttr(attrs, RTA_TABLE); t && t->size() == sizeof table)
    std::memcpy(&table, t->data(), sizeof table);
  ParsedRoute r;
  r.mainTable = table == RT_TABLE_MAIN;
  r.byKernel = rt->rtm_protocol == RTPROT_KERNEL;
  base::IPAddr dst = AddrOf(rt->rtm_family, FindAttr(attrs, RTA_DST));
  if (!dst.IsSet()) dst = ZeroOf(rt->rtm_family);
  r.destination = base::IPPrefix::FromLength(dst, rt->rtm_dst_len).Network();
  HopsIn(rt->rtm_family, attrs, r.hops);
  return r;
}

// The interface name a link message carries.
std::optional<std::pair<unsigned, std::string>> ParseLink(std::span<const std::uint8_t> body) {
  auto ifi = Header<ifinfomsg>(body);
  if (!ifi || ifi->ifi_index <= 0) return std::nullopt;
  auto name = FindAttr(AttrsAfter(body, sizeof(ifinfomsg)), IFLA_IFNAME);
  std::string text;
  if (name) text.assign(name->begin(), std::find(name->begin(), name->end(), '\0'));
  return std::pair{unsigned(ifi->ifi_index), std::move(text)};
}

struct ParsedAddress {
  unsigned index = 0;
  base::IPAddr address;
  int length = 0;
  base::IPPrefix network;
  std::string label;
};

std::optional<ParsedAddress> ParseAddress(std::span<const std::uint8_t> body) {
  auto ifa = Header<ifaddrmsg>(body);
  if (!ifa || (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6)) return std::nullopt;
  auto attrs = AttrsAfter(body, sizeof(ifaddrmsg));
  // IFA_LOCAL is the own address; IFA_ADDRESS the peer's on a point-to-point link (else the
  // same). IPv6 gives IFA_ADDRESS alone unless there is a peer.
  base::IPAddr local = AddrOf(ifa->ifa_family, FindAttr(attrs, IFA_LOCAL));
  base::IPAddr address = AddrOf(ifa->ifa_family, FindAttr(attrs, IFA_ADDRESS));
  if (!local.IsSet()) local = address;
  if (!address.IsSet()) address = local;
  if (!local.IsSet()) return std::nullopt;
  ParsedAddress a;
  a.index = ifa->ifa_index;
  a.address = local;
  a.length = ifa->ifa_prefixlen;
  a.network = base::IPPrefix::FromLength(address, ifa->ifa_prefixlen).Network();
  if (auto label = FindAttr(attrs, IFA_LABEL))
    a.label.assign(label->begin(), std::find(label->begin(), label->end(), '\0'));
  return a;
}

// Drops, in the kernel, the notifications of lo's addresses and of the routes the kernel
// makes for addresses (each VIP bound to lo brings a local-table route, and an IPv6 one or
// a shorter IPv4 one a main-table route of protocol kernel besides), so that thousands of VIP
// changes cost the cache nothing and never overflow its socket. Routes of protocol kernel
// are connected networks, never through a gateway. Notifications come one message per
// datagram; the filter reads the first. Loads are big-endian, netlink is host order: hence
// htons/htonl.
base::Result<void> FilterLoopback(int fd, unsigned loIndex) {
  constexpr std::uint32_t kType = offsetof(nlmsghdr, nlmsg_type);
  constexpr std::uint32_t kAddrIndex = NLMSG_HDRLEN + offsetof(ifaddrmsg, ifa_index);
  constexpr std::uint32_t kRouteTable = NLMSG_HDRLEN + offsetof(rtmsg, rtm_table);
  constexpr std::uint32_t kRouteProtocol = NLMSG_HDRLEN + offsetof(rtmsg, rtm_protocol);
  sock_filter code[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kType),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_NEWADDR), 1, 0),
      /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_DELADDR), 0, 2),
      /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kAddrIndex),
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(loIndex), 7, 6),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_NEWROUTE), 1, 0),
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_DELROUTE), 0, 4),
      /* 7 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kRouteTable),
      /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RT_TABLE_LOCAL, 3, 0),
      /* 9 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kRouteProtocol),
      /* 10 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RTPROT_KERNEL, 1, 0),
      /* 11 */ BPF_STMT(BPF_RET | BPF_K, 0xffffffff),  // keep
      /* 12 */ BPF_STMT(BPF_RET | BPF_K, 0),           // drop
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
    return base::Fail("netlink filter: {}", base::ErrnoText(errno));
  return base::Ok();
}

// A dump request's family header, all zero but for the fields given.
template <typename T>
std::vector<std::uint8_t> Request(const T& header) {
  std::vector<std::uint8_t> out(sizeof header);
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<HostNetworkCache>> HostNetworkCache::Start(int eventBuffer) {
  std::unique_ptr<HostNetworkCache> c(new HostNetworkCache());
  c->loIndex_ = ::if_nametoindex("lo");
  // Subscribed before the first dump: what changes during it arrives afterwards and is
  // applied on top, so the tables never miss a change.
  auto events = OpenRouteSocket(
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
      eventBuffer);
  if (!events) return base::Fail(events.error());
  c->events_ = std::move(*events);
  // Without the filter lo's notifications are still skipped one by one, at a cost per VIP.
  if (auto f = FilterLoopback(c->events_.get(), c->loIndex_); !f)
    LOG_WARNING("Host network notifications: {}", f.error());
  auto dumps = OpenRouteSocket(0, 1 << 20);
  if (!dumps) return base::Fail(dumps.error());
  c->dumps_ = std::move(*dumps);
  // Dumps filtered by the kernel where it can (the main table only); older kernels ignore
  // the filter and the parser skips what does not belong.
  int on = 1;
  (void)::setsockopt(c->dumps_.get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
  c->wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c->wake_) return base::Fail("eventfd: {}", base::ErrnoText(errno));
  if (auto r = c->dumpAll(); !r) return base::Fail(r.error());
  c->publish();
  c->thread_ = std::thread([p = c.get()] { p->run(); });
  return c;
}

HostNetworkCache::~HostNetworkCache() {
  stop_ = true;
  std::uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void HostNetworkCache::OnChange(ChangeHook hook) {
  std::lock_guard lock(hookMu_);
  hook_ = std::move(hook);
}

base::Result<void> HostNetworkCache::dumpLinks() {
  ifinfomsg req{};
  req.ifi_family = AF_UNSPEC;
  std::map<unsigned, std::string> links;
  auto r = RouteDump(dumps_.get(), RTM_GETLINK, seq_++, Request(req), [&](const NetlinkMessage& m) {
    if (m.type != RTM_NEWLINK) return;
    if (auto link = ParseLink(m.body)) links[link->first] = std::move(link->second);
  });
  if (!r) return r;
  links_ = std::move(links);
  return base::Ok();
}

base::Result<void> HostNetworkCache::dumpAddresses() {
  ifaddrmsg req{};
  req.ifa_family = AF_UNSPEC;
  std::map<AddressKey, HostAddress> addresses;
  auto r = RouteDump(dumps_.get(), RTM_GETADDR, seq_++, Request(req), [&](const NetlinkMessage& m) {
    if (m.type != RTM_NEWADDR) return;
    auto a = ParseAddress(m.body);
    if (!a || a->index == loIndex_) return;
    addresses[{a->index, a->address, a->length}] = {a->label, a->address, a->network};
  });
  ++addressDumps_;
  if (!r) return r;
  addresses_ = std::move(addresses);
  return base::Ok();
}

base::Result<void> HostNetworkCache::dumpRoutes() {
  rtmsg req{};
  req.rtm_family = AF_UNSPEC;
  req.rtm_table = RT_TABLE_MAIN;
  std::vector<RouteHop> hops;
  auto r =
      RouteDump(dumps_.get(), RTM_GETROUTE, seq_++, Request(req), [&](const NetlinkMessage& m) {
        if (m.type != RTM_NEWROUTE) return;
        auto route = ParseRoute(m.body);
        if (!route || !route->mainTable) return;
        for (const auto& hop : route->hops) hops.push_back({route->destination, hop});
      });
  ++routeDumps_;
  if (!r) return r;
  hops_ = std::move(hops);
  return base::Ok();
}

base::Result<void> HostNetworkCache::dumpAll() {
  for (auto dump : {&HostNetworkCache::dumpLinks, &HostNetworkCache::dumpAddresses,
                    &HostNetworkCache::dumpRoutes}) {
    base::Result<void> r = base::Fail("not tried");
    for (int i = 0; i < kDumpTries && !r; ++i) r = (this->*dump)();
    if (!r) return r;
  }
  return base::Ok();
}

void HostNetworkCache::apply(std::uint16_t type, std::span<const std::uint8_t> body, bool& changed,
                             bool& routesStale) {
  switch (type) {
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      auto a = ParseAddress(body);
      // lo's addresses are the VIPs themselves: each costs this test and nothing more.
      if (!a || a->index == loIndex_) return;
      const AddressKey key{a->index, a->address, a->length};
      if (type == RTM_NEWADDR) {
        addresses_[key] = {a->label, a->address, a->network};
      } else {
        addresses_.erase(key);
        routesStale = true;  // IPv4 drops the routes through the network without a word
      }
      changed = true;
      return;
    }
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      auto link = ParseLink(body);
      if (!link || link->first == loIndex_) return;
      if (type == RTM_NEWLINK) {
        links_[link->first] = std::move(link->second);
      } else {
        links_.erase(link->first);
        std::erase_if(addresses_,
                      [&](const auto& e) { return std::get<0>(e.first) == link->first; });
      }
      changed = true;
      routesStale = true;  // a link going down takes its IPv4 routes along silently
      return;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      // A route through a gateway: the next hops are read again. One without (not made by
      // the kernel for an address) holds no next hop but may change the way to a peer, so
      // a new snapshot tells the snapshot's readers; the kernel's own never matter here.
      auto route = ParseRoute(body);
      if (!route || !route->mainTable) return;
      if (!route->hops.empty()) {
        routesStale = true;
      } else if (!route->byKernel) {
        changed = true;
      }
      return;
    }
    default:
      return;
  }
}

bool HostNetworkCache::drain() {
  std::vector<std::uint8_t> buf(64 * 1024);
  bool changed = false;
  bool routesStale = false;
  bool lost = false;
  bool any = false;
  // A burst is read whole before one snapshot is published; bounded all the same.
  for (int datagrams = 0; datagrams < 100'000; ++datagrams) {
    ssize_t n = ::recv(events_.get(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        lost = true;
        continue;
      }
      break;  // EAGAIN: all read
    }
    any = true;
    if (std::size_t(n) > buf.size()) {
      lost = true;
      continue;
    }
    for (const auto& m : SplitMessages(std::span(buf.data(), std::size_t(n)))) {
      ++notifications_;
      apply(m.type, m.body, changed, routesStale);
    }
  }
  if (lost) {
    LOG_WARNING("Host network notifications were lost; reading the host's networks again");
    if (auto r = dumpAll(); !r) LOG_ERROR("Unable to read the host's networks: {}", r.error());
    changed = true;
  } else if (routesStale) {
    base::Result<void> r = base::Fail("not tried");
    for (int i = 0; i < kDumpTries && !r; ++i) r = dumpRoutes();
    if (!r) LOG_ERROR("Unable to read the host's routes: {}", r.error());
    changed = true;
  }
  if (changed) publish();
  return any || lost;
}

void HostNetworkCache::publish() {
  auto next = std::make_shared<HostNetworks>();
  next->addresses.reserve(addresses_.size());
  for (const auto& [key, a] : addresses_) {
    HostAddress copy = a;
    if (copy.device.empty())
      if (auto it = links_.find(std::get<0>(key)); it != links_.end()) copy.device = it->second;
    next->addresses.push_back(std::move(copy));
  }
  next->hops = hops_;
  HostNetworksPtr published = std::move(next);
  {
    std::lock_guard lock(snapshotMu_);
    snapshot_ = published;
  }
  // Called under the hook's lock, so that a hook removed by OnChange(nullptr) is never called
  // after that returns (its owner may be going away).
  std::lock_guard lock(hookMu_);
  if (hook_) hook_(published);
}

void HostNetworkCache::run() {
  while (!stop_) {
    pollfd fds[2] = {{events_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // Woken by a notification or the stop; the time limit only bounds the wait.
    int n = ::poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) {
      LOG_ERROR("Host network notifications: poll: {}", base::ErrnoText(errno));
      return;
    }
    if (stop_) return;
    if (n > 0 && (fds[0].revents & (POLLIN | POLLERR))) drain();
  }
}

base::Result<HostNetworksPtr> ReadHostNetworks() {
  auto cache = HostNetworkCache::Start();
  if (!cache) return base::Fail(cache.error());
  return (*cache)->Snapshot();
}

}  // namespace controller
