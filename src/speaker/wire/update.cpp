#include "speaker/wire/update.h"

#include <algorithm>
#include <bitset>

#include <fmt/format.h>

#include "base/bytes.h"
#include "speaker/wire/attribute_table.h"
#include "speaker/wire/message.h"

namespace speaker::wire {

using base::ByteReader;
using base::ByteWriter;
using base::ReadResult;
using base::ShortRead;

namespace {

using namespace attr_flag;
using enum UpdateAction;
using enum UpdateSubcode;

// Flags (1) | Type (1) | Length (1 or 2) | Value; Extended Length only when needed.
void WriteAttribute(ByteWriter& w, std::uint8_t flags, AttrType type,
                    std::span<const std::uint8_t> value) {
  // The bit is cleared and then derived from the size, because the flags of an unknown attribute
  // are the received ones and may carry it. A 300-octet value gets a two-octet length, a 3-octet
  // value a single octet.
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

// The attribute of a row, when `a` holds it, with the row's flags. `value` is scratch space
// that one UPDATE's rows share.
void WriteRow(ByteWriter& w, ByteWriter& value, const AttributeRule& row, const PathAttributes& a,
              const Negotiated& session) {
  value.clear();
  if (!row.encode || !row.encode(a, session, value)) return;
  WriteAttribute(w, row.flags, row.type, value.data());
}

DecodeError UpdateError(UpdateSubcode sub, std::string why) {
  return Problem(SessionReset, sub, std::move(why), {}).error;
}

// RFC 7606 bookkeeping while decoding one UPDATE: the strongest action, every problem, and the
// NOTIFICATION of the first treat-as-withdraw, which escalates when nothing is left to
// withdraw.
class Outcome {
 public:
  // The maximum relies on UpdateAction being declared weakest first: a discard, a withdraw and
  // another discard leave TreatAsWithdraw. The notice has to be copied before the problem is moved
  // into the list.
  void Add(UpdateProblem p) {
    action_ = std::max(action_, p.action);
    if (p.action == TreatAsWithdraw && !withdrawNotice_) withdrawNotice_ = p.error;
    problems_.push_back(std::move(p));
  }
  UpdateAction action() const { return action_; }
  const std::optional<DecodeError>& withdrawNotice() const { return withdrawNotice_; }
  // Moves the list out, so it is meant to be called once, at the end; the action and the notice
  // stay readable.
  std::vector<UpdateProblem> take() { return std::move(problems_); }

 private:
  UpdateAction action_ = None;
  std::optional<DecodeError> withdrawNotice_;
  std::vector<UpdateProblem> problems_;
};

// The rule is null for a type that has no row in the table.
const char* NameOf(const AttributeRule* rule) {
  return rule ? rule->name : "attribute";
}

// The checks every row shares, in order: the session it counts on, its flags, its fixed
// length; then its decoder.
std::optional<UpdateProblem> ReadKnown(const AttributeRule& rule, std::uint8_t flags,
                                       AttributeValue v, PathAttributes& out) {
  // The scope checks come first, so an attribute that does not belong on this session is merely
  // discarded, even when its flags or length are wrong too.
  if (rule.scope == Scope::Internal && !v.session.internal) {
    return Discard(fmt::format("{} from an external peer", rule.name));
  }
  if (rule.scope == Scope::TwoOctetAs && v.session.fourOctetAs) {
    return Discard(fmt::format("{} on a 4-octet AS session", rule.name));
  }
  // Only the Optional and Transitive bits are compared; Partial and Extended Length may be set
  // either way without causing a mismatch.
  if ((flags & (kOptional | kTransitive)) != rule.flags) {
    return Problem(rule.onBadHeader, AttributeFlagsError,
                   fmt::format("{} flags {:#04x}", rule.name, flags), v.raw);
  }
  if (rule.length && v.value.remaining() != rule.length->For(v.session)) {
    return Problem(rule.onBadHeader, AttributeLengthError,
                   fmt::format("{} length {}", rule.name, v.value.remaining()), v.raw);
  }
  // A row without a decoder accepts the attribute but stores nothing in `out`.
  return rule.decode ? rule.decode(v, out) : std::nullopt;
}

// A type this speaker does not interpret: kept when optional [RFC 4271 9], else a reset.
std::optional<UpdateProblem> ReadUnknown(std::uint8_t flags, std::uint8_t type, AttributeValue v,
                                         PathAttributes& out) {
  if (!(flags & kOptional)) {
    return Problem(SessionReset, UnrecognizedWellKnownAttribute,
                   fmt::format("unrecognized well-known attribute {}", type), v.raw);
  }
  auto val = v.value.rest();
  // The value is copied into its own vector, so the attribute does not depend on the received
  // buffer. The flags are kept as received.
  out.unknown.push_back({flags, type, {val.begin(), val.end()}});
  return std::nullopt;
}

// What the walk over the path attributes found.
struct Walk {
  Outcome outcome;
  // Indexed by type code; 256 bits cover every value of the one-octet type, so no range check is
  // needed.
  std::bitset<256> seen;
  bool otherThanUnreach = false;  // an attribute besides MP_UNREACH_NLRI [RFC 7606 5.2]
};

// Every attribute through the checks of its row (or as unknown), into `out`. Duplicates keep
// the first; a reset ends the walk at once, a broken header after recording its withdraw.
std::expected<Walk, DecodeError> ReadAttributes(ByteReader attrs, const Negotiated& session,
                                                PathAttributes& out) {
  Walk walk;
  while (!attrs.empty()) {
    std::size_t start = attrs.offset();
    auto flags = attrs.u8();
    auto type = attrs.u8();
    // The loop runs only while octets remain, so the flags octet is there and only the type can be
    // missing.
    if (!type) {
      walk.outcome.Add(
          Problem(TreatAsWithdraw, MalformedAttributeList, "truncated attribute header", {}));
      break;
    }
    const AttributeRule* rule = FindAttribute(*type);
    bool carriesNlri = rule && rule->carriesNlri;
    auto len = attrs.uint(*flags & kExtendedLength ? 2 : 1);
    // A missing length octet is turned into the same failure as a value that is too short, so one
    // branch below handles both.
    auto value = len ? attrs.take(*len) : ReadResult<ByteReader>(std::unexpected(ShortRead{}));
    if (!value) {
      std::string why =
          fmt::format("{} ({}) length overruns the path attributes", NameOf(rule), *type);
      // With a broken length the prefixes inside cannot be determined, so there is no list to
      // treat as withdrawn and the session is reset.
      if (carriesNlri) return std::unexpected(UpdateError(MalformedAttributeList, why));
      walk.otherThanUnreach = true;
      walk.outcome.Add(Problem(TreatAsWithdraw, AttributeLengthError, why, {}));
      break;
    }
    // Set before the duplicate and content checks, so an attribute that is later discarded still
    // counts.
    if (*type != std::uint8_t(AttrType::MpUnreachNlri)) walk.otherThanUnreach = true;
    if (walk.seen[*type]) {
      std::string why = fmt::format("duplicate {} ({})", NameOf(rule), *type);
      if (carriesNlri) return std::unexpected(UpdateError(MalformedAttributeList, why));
      walk.outcome.Add(Discard(why));
      continue;
    }
    // Marked before decoding, so a malformed attribute counts as present: CheckMandatory does not
    // report it as missing, and a later copy cannot take its place.
    walk.seen[*type] = true;

    // The raw span reaches from the flags octet to the end of the value, since the take above
    // already moved the offset past it. A one-octet value with a short header gives four octets.
    AttributeValue v{*value, attrs.all().subspan(start, attrs.offset() - start), session};
    auto problem = rule ? ReadKnown(*rule, *flags, v, out) : ReadUnknown(*flags, *type, v, out);
    if (!problem) continue;
    if (problem->action == SessionReset) return std::unexpected(std::move(problem->error));
    walk.outcome.Add(std::move(*problem));
  }
  return walk;
}

// Mandatory attributes, checked once from the table's rows [RFC 7606 3(d)]. One that arrived
// malformed has its own problem already.
void CheckMandatory(const Update& u, Walk& walk) {
  // An UPDATE that only withdraws needs no attributes. One with NLRI only in MP_REACH needs the
  // WithNlri rows, but not the WithIPv4Nlri ones.
  bool v4Nlri = !u.nlri.empty();
  bool mpNlri = u.attrs.mpReach && !u.attrs.mpReach->nlri.empty();
  for (const auto& row : AttributeTable()) {
    bool needed = row.required == Required::WithNlri
                      ? v4Nlri || mpNlri
                      : row.required == Required::WithIPv4Nlri && v4Nlri;
    std::uint8_t code = std::uint8_t(row.type);
    if (!needed || walk.seen[code]) continue;
    // The evidence is the one-octet type code of the missing attribute.
    walk.outcome.Add(Problem(TreatAsWithdraw, MissingWellKnownAttribute,
                             fmt::format("missing {}", row.name), {&code, 1}));
  }
}

}  // namespace

std::vector<std::uint8_t> EncodeUpdate(const Update& u, const Negotiated& session) {
  ByteWriter w;
  std::size_t wlen = w.reserve16();
  for (const auto& p : u.withdrawn) EncodePrefix(w, p);
  w.patch16(wlen);

  std::size_t alen = w.reserve16();
  const PathAttributes& a = u.attrs;
  // MP_REACH_NLRI and MP_UNREACH_NLRI first, then the others by type code.
  ByteWriter value;
  for (const auto& row : AttributeTable()) {
    if (row.carriesNlri) WriteRow(w, value, row, a, session);
  }
  for (const auto& row : AttributeTable()) {
    if (!row.carriesNlri) WriteRow(w, value, row, a, session);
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
  // The default session will do, because the negotiated AS width matters only when there is an
  // AS_PATH. For IPv4 unicast the body is just the two zero length fields, four octets.
  return EncodeUpdate(u, {});
}

bool IsEndOfRib(const Update& u) {
  if (!u.withdrawn.empty() || !u.nlri.empty()) return false;
  const auto& a = u.attrs;
  bool onlyUnreach = !a.mpReach && !a.origin && !a.asPath && !a.nextHop && !a.med && !a.localPref &&
                     !a.communities && !a.as4Path && !a.largeCommunities && a.unknown.empty();
  if (!onlyUnreach) return false;
  return !a.mpUnreach || a.mpUnreach->withdrawn.empty();
}

std::expected<DecodedUpdate, DecodeError> DecodeUpdate(std::span<const std::uint8_t> body,
                                                       const Negotiated& session) {
  ByteReader r(body);
  auto wlen = r.u16();
  if (!wlen) return std::unexpected(UpdateError(MalformedAttributeList, "empty UPDATE"));
  auto wr = r.take(*wlen);
  auto alen = r.u16();
  // Both failures mean the withdrawn length is too large. In a 6-octet body, a length of 5
  // overruns outright, while 4 fits but leaves no room for the attribute length.
  if (!wr || !alen) {
    return std::unexpected(
        UpdateError(MalformedAttributeList,
                    fmt::format("withdrawn routes length {} overruns the message", *wlen)));
  }
  auto ar = r.take(*alen);
  if (!ar) {
    return std::unexpected(
        UpdateError(MalformedAttributeList,
                    fmt::format("path attribute length {} overruns the message", *alen)));
  }

  DecodedUpdate out;
  Update& u = out.update;
  auto withdrawn = DecodePrefixes(*wr, Afi::IPv4);
  if (!withdrawn) {
    return std::unexpected(
        UpdateError(InvalidNetworkField, "withdrawn routes: " + withdrawn.error().what));
  }
  u.withdrawn = std::move(*withdrawn);
  // Both earlier sections have been taken from the reader, so whatever remains is NLRI. It must be
  // decoded before CheckMandatory, which looks at whether it is empty.
  auto nlri = DecodePrefixes(r, Afi::IPv4);
  if (!nlri) return std::unexpected(UpdateError(InvalidNetworkField, "NLRI: " + nlri.error().what));
  u.nlri = std::move(*nlri);

  auto walk = ReadAttributes(*ar, session, u.attrs);
  if (!walk) return std::unexpected(std::move(walk.error()));
  // Has to run before the action is read, as a missing attribute can raise it to TreatAsWithdraw.
  CheckMandatory(u, *walk);
  bool announces = !u.nlri.empty() || (u.attrs.mpReach && !u.attrs.mpReach->nlri.empty());
  Outcome& outcome = walk->outcome;
  // Without reachable NLRI a withdraw has nothing to act on: reset instead [RFC 7606 5.2].
  if (outcome.action() == TreatAsWithdraw && !announces && walk->otherThanUnreach) {
    // The notice is set here, because Add stores one with the first TreatAsWithdraw.
    return std::unexpected(*outcome.withdrawNotice());
  }
  // The decoded announcements stay in the update even under TreatAsWithdraw, so the caller must
  // look at the action before using them.
  out.action = outcome.action();
  out.problems = outcome.take();
  return out;
}

}  // namespace speaker::wire
