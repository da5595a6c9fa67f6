/*
 * Packs routes and prefixes into encoded UPDATE messages that one session can carry. For
 * announcements, routes are grouped by attribute set, a template of each set is encoded without
 * NLRI to measure the room left, and prefixes are added until the next would not fit. Withdrawals
 * are packed the same way, once per family of the session. No state outlives a call, so the output
 * depends only on the arguments.
 */
#include "speaker/update_builder.h"

#include <map>
#include <tuple>

#include "speaker/wire/message.h"
#include "speaker/wire/update.h"

namespace speaker {
namespace {

using wire::Prefix;

// The attributes of one route, with no NLRI yet; nullopt when the session cannot carry it.
std::optional<wire::Update> Template(const Route& r, const wire::Negotiated& f) {
  wire::Update u;
  auto& a = u.attrs;
  a.origin = r.origin;
  // Set even when it stays empty: WriteAsPath leaves out an absent path, but sends an empty one,
  // which internal peers get, with length 0.
  a.asPath = std::vector<wire::AsPathSegment>{};
  if (!f.internal) a.asPath->push_back({wire::AsPathSegmentType::Sequence, {f.localAs}});
  if (f.internal) a.localPref = r.localPref.value_or(100);
  if (!r.communities.empty()) a.communities = r.communities;
  if (!r.largeCommunities.empty()) a.largeCommunities = r.largeCommunities;
  const Family family = r.family();
  if (family == kIPv4Unicast && r.nextHop.Is4()) {
    a.nextHop = r.nextHop;
    return u;
  }
  if (family == kIPv4Unicast && !f.extendedNextHop) return std::nullopt;
  auto nh = r.nextHop.To16();  // an IPv4 next hop of an IPv6 route goes IPv4-mapped
  a.mpReach = wire::MpReach{family, {nh.begin(), nh.end()}, {}};
  return u;
}

void AddPrefix(wire::Update& u, const Prefix& p) {
  if (u.attrs.mpReach) {
    u.attrs.mpReach->nlri.push_back(p);
  } else {
    u.nlri.push_back(p);
  }
}

}  // namespace

std::vector<std::vector<std::uint8_t>> BuildAnnouncements(std::span<const Route> routes,
                                                          const wire::Negotiated& session) {
  // One MP_REACH carries one family: the family is part of the attribute set.
  using Key = std::tuple<std::uint16_t, std::uint8_t, std::array<std::uint8_t, 16>,
                         std::vector<std::uint32_t>, std::vector<base::LargeCommunity>,
                         std::optional<std::uint32_t>>;
  std::map<Key, std::vector<const Route*>> groups;
  std::vector<Key> order;  // first-seen order of attribute sets
  for (const auto& r : routes) {
    if (!session.Carries(r.family())) continue;
    Key k(r.family().afi, r.origin, r.nextHop.To16(), r.communities, r.largeCommunities,
          r.localPref);
    auto [it, fresh] = groups.try_emplace(k);
    if (fresh) order.push_back(k);
    it->second.push_back(&r);
  }
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& k : order) {
    const auto& members = groups[k];
    // All members share the key, so the first one's attributes stand for the group; a null
    // template drops the whole group.
    auto base = Template(*members.front(), session);
    if (!base) continue;
    // Room for NLRI: the message without any, less one octet for an extended length field.
    std::size_t fixed = wire::EncodeUpdate(*base, session).size() + 1;
    // If the template encodes to 43 octets, fixed is 44 and room 4052: 1013 prefixes of 4 octets
    // each (a /24) fill a message.
    std::size_t room = wire::kMaxMessageLength - fixed;
    wire::Update u = *base;
    std::size_t used = 0;
    for (const Route* r : members) {
      std::size_t n = wire::EncodedSize(r->prefix);
      if (used + n > room) {
        out.push_back(wire::EncodeUpdate(u, session));
        u = *base;
        used = 0;
      }
      AddPrefix(u, r->prefix);
      used += n;
    }
    out.push_back(wire::EncodeUpdate(u, session));
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> BuildWithdrawals(std::span<const Prefix> prefixes,
                                                        const wire::Negotiated& session) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const Family& family : session.families) {
    wire::Update base;
    bool mp = family != kIPv4Unicast;
    // The empty attribute belongs in base, so that its header is measured and each u = base brings
    // it back for the next message.
    if (mp) base.attrs.mpUnreach = wire::MpUnreach{family, {}};
    std::size_t room = wire::kMaxMessageLength - wire::EncodeUpdate(base, session).size() - 1;
    wire::Update u = base;
    std::size_t used = 0;
    bool any = false;
    for (const auto& p : prefixes) {
      if ((p.afi == wire::Afi::IPv4) != (family == kIPv4Unicast)) continue;
      std::size_t n = wire::EncodedSize(p);
      if (used + n > room) {
        out.push_back(wire::EncodeUpdate(u, session));
        u = base;
        used = 0;
      }
      (mp ? u.attrs.mpUnreach->withdrawn : u.withdrawn).push_back(p);
      used += n;
      any = true;
    }
    // Without this test a family with no matching prefix would send an UPDATE with nothing in it,
    // which a peer reads as End-of-RIB [RFC 4724 2].
    if (any) out.push_back(wire::EncodeUpdate(u, session));
  }
  return out;
}

}  // namespace speaker
