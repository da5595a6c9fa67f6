#include "speaker/wire/update.h"

#include <algorithm>
#include <bitset>

#include <fmt/format.h>

#include "speaker/wire/bytes.h"
#include "speaker/wire/message.h"

namespace speaker::wire {
namespace {

using namespace attr_flag;

constexpr std::uint8_t kWellKnown = kTransitive;  // O=0 T=1
constexpr std::uint8_t kOptionalTransitive = kOptional | kTransitive;
constexpr std::uint8_t kOptionalNonTransitive = kOptional;

// Flags (1) | Type (1) | Length (1 or 2) | Value; Extended Length only when needed.
void WriteAttribute(ByteWriter& w, std::uint8_t flags, AttrType type,
                    std::span<const std::uint8_t> value) {
  flags &= std::uint8_t(~kExtendedLength);
  if (value.size() > 255) flags |= kExtendedLength;
  w.u8(flags);
  w.u8(std::uint8_t(type));
  if (flags & kExtendedLength) {
    w.u16(std::uint16_t(value.size()));
  } else {
    w.u8(std::uint8_t(value.size()));
  }
  w.bytes(value);
}

void WriteSegments(ByteWriter& w, const std::vector<AsPathSegment>& segs, bool fourOctet) {
  for (const auto& s : segs) {
    // A segment holds at most 255 ASNs; longer lists are split into several segments.
    for (std::size_t i = 0; i < s.asns.size() || (i == 0 && s.asns.empty()); i += 255) {
      std::size_t n = std::min<std::size_t>(255, s.asns.size() - i);
      if (n == 0) break;
      w.u8(std::uint8_t(s.type));
      w.u8(std::uint8_t(n));
      for (std::size_t k = i; k < i + n; ++k) {
        if (fourOctet) {
          w.u32(s.asns[k]);
        } else {
          w.u16(s.asns[k] > 0xffff ? kAsTrans : std::uint16_t(s.asns[k]));
        }
      }
    }
  }
}

bool NeedsAs4Path(const std::vector<AsPathSegment>& segs) {
  for (const auto& s : segs) {
    for (auto a : s.asns) {
      if (a > 0xffff) return true;
    }
  }
  return false;
}

void WriteMpFamily(ByteWriter& w, Family f) {
  w.u16(f.afi);
  w.u8(f.safi);
}

// RFC 7606 bookkeeping while decoding one UPDATE.
class Problems {
 public:
  void Note(UpdateAction a, std::string what) {
    action_ = std::max(action_, a);
    if (a == UpdateAction::TreatAsWithdraw && !withdrawReason_) withdrawReason_ = what;
    list_.push_back(std::move(what));
  }
  UpdateAction action() const { return action_; }
  const std::optional<std::string>& withdrawReason() const { return withdrawReason_; }
  std::vector<std::string> take() { return std::move(list_); }

 private:
  UpdateAction action_ = UpdateAction::None;
  std::optional<std::string> withdrawReason_;
  std::vector<std::string> list_;
};

DecodeError UpdateError(UpdateSubcode sub, std::string why, std::vector<std::uint8_t> data = {}) {
  return {MakeNotification(ErrorCode::UpdateMessage, sub, std::move(data)), std::move(why)};
}

// Segments of AS_PATH or AS4_PATH with ASNs of `width` octets.
std::optional<std::vector<AsPathSegment>> ReadSegments(ByteReader r, int width, std::string& why) {
  std::vector<AsPathSegment> out;
  while (!r.empty()) {
    auto type = r.u8();
    auto count = r.u8();
    if (!count) {
      why = "a single trailing octet";
      return std::nullopt;
    }
    if (*type < 1 || *type > 4) {
      why = fmt::format("segment type {}", *type);
      return std::nullopt;
    }
    if (*count == 0) {
      why = "segment with count 0";
      return std::nullopt;
    }
    AsPathSegment seg{AsPathSegmentType(*type), {}};
    for (int i = 0; i < *count; ++i) {
      auto as = r.uint(width);
      if (!as) {
        why = fmt::format("segment of {} ASNs overruns the attribute", int(*count));
        return std::nullopt;
      }
      seg.asns.push_back(*as);
    }
    out.push_back(std::move(seg));
  }
  return out;
}

bool ValidNextHopLength(Family f, std::size_t n) {
  if (f.afi == std::uint16_t(Afi::IPv6)) return n == 16 || n == 32;
  return n == 4 || n == 16 || n == 32;
}

std::optional<Afi> UnicastAfi(Family f) {
  if (f == kIPv4Unicast) return Afi::IPv4;
  if (f == kIPv6Unicast) return Afi::IPv6;
  return std::nullopt;
}

const char* AttrName(std::uint8_t type) {
  switch (AttrType(type)) {
    case AttrType::Origin:
      return "ORIGIN";
    case AttrType::AsPath:
      return "AS_PATH";
    case AttrType::NextHop:
      return "NEXT_HOP";
    case AttrType::MultiExitDisc:
      return "MULTI_EXIT_DISC";
    case AttrType::LocalPref:
      return "LOCAL_PREF";
    case AttrType::AtomicAggregate:
      return "ATOMIC_AGGREGATE";
    case AttrType::Aggregator:
      return "AGGREGATOR";
    case AttrType::Communities:
      return "COMMUNITIES";
    case AttrType::MpReachNlri:
      return "MP_REACH_NLRI";
    case AttrType::MpUnreachNlri:
      return "MP_UNREACH_NLRI";
    case AttrType::As4Path:
      return "AS4_PATH";
    case AttrType::As4Aggregator:
      return "AS4_AGGREGATOR";
  }
  return "attribute";
}

}  // namespace

std::vector<std::uint8_t> EncodeUpdate(const Update& u, const CodecContext& ctx) {
  ByteWriter w;
  std::size_t wlen = w.reserve16();
  for (const auto& p : u.withdrawn) EncodePrefix(w, p);
  w.patch16(wlen);

  std::size_t alen = w.reserve16();
  const PathAttributes& a = u.attrs;
  if (a.mpReach) {
    ByteWriter v;
    WriteMpFamily(v, a.mpReach->family);
    v.u8(std::uint8_t(a.mpReach->nextHop.size()));
    v.bytes(a.mpReach->nextHop);
    v.u8(0);  // reserved
    for (const auto& p : a.mpReach->nlri) EncodePrefix(v, p);
    WriteAttribute(w, kOptionalNonTransitive, AttrType::MpReachNlri, v.data());
  }
  if (a.mpUnreach) {
    ByteWriter v;
    WriteMpFamily(v, a.mpUnreach->family);
    for (const auto& p : a.mpUnreach->withdrawn) EncodePrefix(v, p);
    WriteAttribute(w, kOptionalNonTransitive, AttrType::MpUnreachNlri, v.data());
  }
  if (a.origin) {
    std::uint8_t v = *a.origin;
    WriteAttribute(w, kWellKnown, AttrType::Origin, {&v, 1});
  }
  if (a.asPath) {
    ByteWriter v;
    WriteSegments(v, *a.asPath, ctx.fourOctetAs);
    WriteAttribute(w, kWellKnown, AttrType::AsPath, v.data());
  }
  if (a.nextHop) {
    auto v4 = a.nextHop->To4();
    std::array<std::uint8_t, 4> v = v4 ? *v4 : std::array<std::uint8_t, 4>{};
    WriteAttribute(w, kWellKnown, AttrType::NextHop, v);
  }
  if (a.med) {
    ByteWriter v;
    v.u32(*a.med);
    WriteAttribute(w, kOptionalNonTransitive, AttrType::MultiExitDisc, v.data());
  }
  if (a.localPref) {
    ByteWriter v;
    v.u32(*a.localPref);
    WriteAttribute(w, kWellKnown, AttrType::LocalPref, v.data());
  }
  if (a.communities && !a.communities->empty()) {
    ByteWriter v;
    for (auto c : *a.communities) v.u32(c);
    WriteAttribute(w, kOptionalTransitive, AttrType::Communities, v.data());
  }
  // AS4_PATH only towards a 2-octet peer, and only when some AS was replaced [RFC 6793 4.2.2].
  if (a.asPath && !ctx.fourOctetAs && NeedsAs4Path(*a.asPath)) {
    ByteWriter v;
    WriteSegments(v, *a.asPath, true);
    WriteAttribute(w, kOptionalTransitive, AttrType::As4Path, v.data());
  }
  for (const auto& raw : a.unknown) WriteAttribute(w, raw.flags, AttrType(raw.type), raw.value);
  w.patch16(alen);

  for (const auto& p : u.nlri) EncodePrefix(w, p);

  std::vector<std::uint8_t> out;
  BeginMessage(out, MessageType::Update);
  out.insert(out.end(), w.data().begin(), w.data().end());
  FinishMessage(out);
  return out;
}

std::vector<std::uint8_t> EncodeEndOfRib(Family f) {
  Update u;
  if (f != kIPv4Unicast) u.attrs.mpUnreach = MpUnreach{f, {}};
  return EncodeUpdate(u, {});
}

bool IsEndOfRib(const Update& u) {
  if (!u.withdrawn.empty() || !u.nlri.empty()) return false;
  const auto& a = u.attrs;
  bool onlyUnreach = !a.mpReach && !a.origin && !a.asPath && !a.nextHop && !a.med && !a.localPref &&
                     !a.communities && !a.as4Path && a.unknown.empty();
  if (!onlyUnreach) return false;
  return !a.mpUnreach || a.mpUnreach->withdrawn.empty();
}

std::expected<DecodedUpdate, DecodeError> DecodeUpdate(std::span<const std::uint8_t> body,
                                                       const CodecContext& ctx) {
  ByteReader r(body);
  auto wlen = r.u16();
  if (!wlen)
    return std::unexpected(UpdateError(UpdateSubcode::MalformedAttributeList, "empty UPDATE"));
  auto wr = r.take(*wlen);
  auto alen = r.u16();
  if (!wr || !alen) {
    return std::unexpected(
        UpdateError(UpdateSubcode::MalformedAttributeList,
                    fmt::format("withdrawn routes length {} overruns the message", *wlen)));
  }
  auto ar = r.take(*alen);
  if (!ar) {
    return std::unexpected(
        UpdateError(UpdateSubcode::MalformedAttributeList,
                    fmt::format("path attribute length {} overruns the message", *alen)));
  }

  DecodedUpdate out;
  Update& u = out.update;
  auto withdrawn = DecodePrefixes(*wr, Afi::IPv4);
  if (!withdrawn) {
    return std::unexpected(UpdateError(UpdateSubcode::InvalidNetworkField,
                                       "withdrawn routes: " + withdrawn.error().what));
  }
  u.withdrawn = std::move(*withdrawn);
  auto nlri = DecodePrefixes(r, Afi::IPv4);
  if (!nlri) {
    return std::unexpected(
        UpdateError(UpdateSubcode::InvalidNetworkField, "NLRI: " + nlri.error().what));
  }
  u.nlri = std::move(*nlri);

  Problems problems;
  std::optional<DecodeError> withdrawNotice;  // the NOTIFICATION if a withdraw must escalate
  auto withdraw = [&](UpdateSubcode sub, std::string why, std::span<const std::uint8_t> raw) {
    if (!withdrawNotice) withdrawNotice = UpdateError(sub, why, {raw.begin(), raw.end()});
    problems.Note(UpdateAction::TreatAsWithdraw, std::move(why));
  };
  auto discard = [&](std::string why) {
    problems.Note(UpdateAction::AttributeDiscard, std::move(why));
  };

  std::bitset<256> seen;
  bool otherThanUnreach = false;
  ByteReader& attrs = *ar;
  while (!attrs.empty()) {
    std::size_t start = attrs.offset();
    auto flags = attrs.u8();
    auto type = attrs.u8();
    if (!type) {
      withdraw(UpdateSubcode::MalformedAttributeList, "truncated attribute header", {});
      break;
    }
    bool ext = *flags & kExtendedLength;
    auto len = attrs.uint(ext ? 2 : 1);
    auto value = len ? attrs.take(*len) : ReadResult<ByteReader>(std::unexpected(ShortRead{}));
    if (!value) {
      std::string why =
          fmt::format("{} ({}) length overruns the path attributes", AttrName(*type), *type);
      // Without a whole MP attribute the NLRI cannot be found [RFC 7606 3(j)].
      if (*type == std::uint8_t(AttrType::MpReachNlri) ||
          *type == std::uint8_t(AttrType::MpUnreachNlri)) {
        return std::unexpected(UpdateError(UpdateSubcode::MalformedAttributeList, why));
      }
      otherThanUnreach = true;
      withdraw(UpdateSubcode::AttributeLengthError, why, {});
      break;
    }
    auto raw = attrs.all().subspan(start, attrs.offset() - start);
    ByteReader v = *value;
    std::uint8_t ot = *flags & (kOptional | kTransitive);
    AttrType t = AttrType(*type);
    if (t != AttrType::MpUnreachNlri) otherThanUnreach = true;

    if (seen[*type]) {
      if (t == AttrType::MpReachNlri || t == AttrType::MpUnreachNlri) {
        return std::unexpected(UpdateError(UpdateSubcode::MalformedAttributeList,
                                           fmt::format("duplicate {}", AttrName(*type))));
      }
      discard(fmt::format("duplicate {} ({})", AttrName(*type), *type));
      continue;
    }
    seen[*type] = true;

    auto flagsWrong = [&](std::uint8_t want) { return ot != want; };
    std::string name = AttrName(*type);
    switch (t) {
      case AttrType::Origin: {
        if (flagsWrong(kWellKnown)) {
          withdraw(UpdateSubcode::AttributeFlagsError, "ORIGIN flags", raw);
        } else if (v.remaining() != 1) {
          withdraw(UpdateSubcode::AttributeLengthError,
                   fmt::format("ORIGIN length {}", v.remaining()), raw);
        } else if (std::uint8_t o = *v.u8(); o > 2) {
          withdraw(UpdateSubcode::InvalidOriginAttribute, fmt::format("ORIGIN value {}", o), raw);
        } else {
          u.attrs.origin = o;
        }
        break;
      }
      case AttrType::AsPath: {
        std::string why;
        if (flagsWrong(kWellKnown)) {
          withdraw(UpdateSubcode::AttributeFlagsError, "AS_PATH flags", raw);
        } else if (auto segs = ReadSegments(v, ctx.fourOctetAs ? 4 : 2, why); !segs) {
          withdraw(UpdateSubcode::MalformedAsPath, "AS_PATH: " + why, raw);
        } else {
          bool sets = std::any_of(segs->begin(), segs->end(), [](const AsPathSegment& s) {
            return s.type == AsPathSegmentType::Set || s.type == AsPathSegmentType::ConfedSet;
          });
          if (sets) {
            withdraw(UpdateSubcode::MalformedAsPath, "AS_PATH holds an AS_SET", raw);  // RFC 9774
          } else {
            u.attrs.asPath = std::move(*segs);
          }
        }
        break;
      }
      case AttrType::NextHop: {
        if (flagsWrong(kWellKnown)) {
          withdraw(UpdateSubcode::AttributeFlagsError, "NEXT_HOP flags", raw);
        } else if (v.remaining() != 4) {
          withdraw(UpdateSubcode::AttributeLengthError,
                   fmt::format("NEXT_HOP length {}", v.remaining()), raw);
        } else {
          auto b = *v.bytes(4);
          u.attrs.nextHop = base::IPAddr::V4({b[0], b[1], b[2], b[3]});
        }
        break;
      }
      case AttrType::MultiExitDisc: {
        if (flagsWrong(kOptionalNonTransitive)) {
          withdraw(UpdateSubcode::AttributeFlagsError, "MULTI_EXIT_DISC flags", raw);
        } else if (v.remaining() != 4) {
          withdraw(UpdateSubcode::AttributeLengthError,
                   fmt::format("MULTI_EXIT_DISC length {}", v.remaining()), raw);
        } else {
          u.attrs.med = *v.u32();
        }
        break;
      }
      case AttrType::LocalPref: {
        if (!ctx.internal) {
          discard("LOCAL_PREF from an external peer");
        } else if (flagsWrong(kWellKnown)) {
          withdraw(UpdateSubcode::AttributeFlagsError, "LOCAL_PREF flags", raw);
        } else if (v.remaining() != 4) {
          withdraw(UpdateSubcode::AttributeLengthError,
                   fmt::format("LOCAL_PREF length {}", v.remaining()), raw);
        } else {
          u.attrs.localPref = *v.u32();
        }
        break;
      }
      case AttrType::AtomicAggregate:
        if (flagsWrong(kWellKnown) || v.remaining() != 0) {
          discard(fmt::format("ATOMIC_AGGREGATE length {}", v.remaining()));
        }
        break;
      case AttrType::Aggregator: {
        std::size_t want = ctx.fourOctetAs ? 8 : 6;
        if (flagsWrong(kOptionalTransitive) || v.remaining() != want) {
          discard(fmt::format("AGGREGATOR length {}", v.remaining()));
        }
        break;
      }
      case AttrType::Communities: {
        if (flagsWrong(kOptionalTransitive)) {
          withdraw(UpdateSubcode::AttributeFlagsError, "COMMUNITIES flags", raw);
        } else if (v.remaining() == 0 || v.remaining() % 4 != 0) {
          withdraw(UpdateSubcode::OptionalAttributeError,
                   fmt::format("COMMUNITIES length {}", v.remaining()), raw);
        } else {
          std::vector<std::uint32_t> cs;
          while (!v.empty()) cs.push_back(*v.u32());
          u.attrs.communities = std::move(cs);
        }
        break;
      }
      case AttrType::MpReachNlri: {
        auto fail = [&](UpdateSubcode sub, std::string why) {
          return std::unexpected(
              UpdateError(sub, "MP_REACH_NLRI: " + why, {raw.begin(), raw.end()}));
        };
        if (flagsWrong(kOptionalNonTransitive))
          return fail(UpdateSubcode::AttributeFlagsError, "flags");
        auto afi = v.u16();
        auto safi = v.u8();
        auto nhlen = v.u8();
        if (!nhlen) return fail(UpdateSubcode::OptionalAttributeError, "shorter than 5 octets");
        auto nh = v.bytes(*nhlen);
        auto reserved = v.u8();
        if (!nh || !reserved) {
          return fail(UpdateSubcode::OptionalAttributeError,
                      fmt::format("next hop of {} octets overruns the attribute", *nhlen));
        }
        MpReach mp{{*afi, *safi}, {nh->begin(), nh->end()}, {}};
        if (auto family = UnicastAfi(mp.family)) {
          if (!ValidNextHopLength(mp.family, nh->size())) {
            return fail(UpdateSubcode::OptionalAttributeError,
                        fmt::format("next hop length {} for AFI {}", nh->size(), *afi));
          }
          auto prefixes = DecodePrefixes(v, *family);
          if (!prefixes) return fail(UpdateSubcode::OptionalAttributeError, prefixes.error().what);
          mp.nlri = std::move(*prefixes);
        }
        // Families this speaker does not know are kept without their NLRI.
        u.attrs.mpReach = std::move(mp);
        break;
      }
      case AttrType::MpUnreachNlri: {
        auto fail = [&](UpdateSubcode sub, std::string why) {
          return std::unexpected(
              UpdateError(sub, "MP_UNREACH_NLRI: " + why, {raw.begin(), raw.end()}));
        };
        if (flagsWrong(kOptionalNonTransitive))
          return fail(UpdateSubcode::AttributeFlagsError, "flags");
        auto afi = v.u16();
        auto safi = v.u8();
        if (!safi) return fail(UpdateSubcode::OptionalAttributeError, "shorter than 3 octets");
        MpUnreach mp{{*afi, *safi}, {}};
        if (auto family = UnicastAfi(mp.family)) {
          auto prefixes = DecodePrefixes(v, *family);
          if (!prefixes) return fail(UpdateSubcode::OptionalAttributeError, prefixes.error().what);
          mp.withdrawn = std::move(*prefixes);
        }
        u.attrs.mpUnreach = std::move(mp);
        break;
      }
      case AttrType::As4Path: {
        // Errors in AS4_PATH are attribute discard [RFC 6793 6]; a NEW peer must not send it.
        std::string why;
        if (ctx.fourOctetAs) {
          discard("AS4_PATH on a 4-octet AS session");
        } else if (flagsWrong(kOptionalTransitive)) {
          discard("AS4_PATH flags");
        } else if (auto segs = ReadSegments(v, 4, why); !segs) {
          discard("AS4_PATH: " + why);
        } else {
          u.attrs.as4Path = std::move(*segs);
        }
        break;
      }
      case AttrType::As4Aggregator:
        if (ctx.fourOctetAs || flagsWrong(kOptionalTransitive) || v.remaining() != 8) {
          discard(fmt::format("AS4_AGGREGATOR length {}", v.remaining()));
        }
        break;
      default: {
        if (!(*flags & kOptional)) {
          return std::unexpected(
              UpdateError(UpdateSubcode::UnrecognizedWellKnownAttribute,
                          fmt::format("unrecognized well-known attribute {}", *type),
                          {raw.begin(), raw.end()}));
        }
        auto val = v.rest();
        u.attrs.unknown.push_back({*flags, *type, {val.begin(), val.end()}});
        break;
      }
    }
  }

  // Mandatory attributes, checked once [RFC 7606 3(d)].
  bool mpNlri = u.attrs.mpReach && !u.attrs.mpReach->nlri.empty();
  if (!u.nlri.empty() || mpNlri) {
    std::vector<std::string> missing;
    if (!u.attrs.origin && !seen[std::uint8_t(AttrType::Origin)]) missing.push_back("ORIGIN");
    if (!u.attrs.asPath && !seen[std::uint8_t(AttrType::AsPath)]) missing.push_back("AS_PATH");
    if (!u.nlri.empty() && !u.attrs.nextHop && !seen[std::uint8_t(AttrType::NextHop)]) {
      missing.push_back("NEXT_HOP");
    }
    for (const auto& m : missing) {
      std::uint8_t code = m == "ORIGIN" ? 1 : m == "AS_PATH" ? 2 : 3;
      std::uint8_t data = code;
      withdraw(UpdateSubcode::MissingWellKnownAttribute, "missing " + m, {&data, 1});
    }
  }
  // Without reachable NLRI a withdraw has nothing to act on: reset instead [RFC 7606 5.2].
  if (problems.action() == UpdateAction::TreatAsWithdraw && u.nlri.empty() && !mpNlri &&
      otherThanUnreach) {
    return std::unexpected(*withdrawNotice);
  }
  out.action = problems.action();
  out.problems = problems.take();
  return out;
}

}  // namespace speaker::wire
