/*
 * Writes the state of BFD receivers and sessions as text, one record per line, and reads it back.
 * The first line carries a magic word, the version and the time of saving; a fault there fails the
 * whole parse, while a faulty record line is only listed as skipped. Each line goes through
 * Fields, which splits it into key=value views, and the record parsers then take typed,
 * range-checked values from it. Writer and parsers share the key names, so a key must change in
 * both.
 */
#include "bfd/handover.h"

#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace bfd {

namespace {

constexpr std::string_view kMagic = "bfd-handover";
// The largest 32-bit count of microseconds, about 4295 seconds.
constexpr std::int64_t kMaxInterval = 0xffffffffLL;

std::string_view HopText(Hop h) {
  return h == Hop::Single ? "single" : "multi";
}

std::string AddrText(const base::IPAddr& a) {
  return a.IsSet() ? a.String() : "-";
}

// Unset and zero stay apart: no value gives "-", a value of 0 gives "0".
std::string OptionalMicros(const std::optional<Micros>& m) {
  return m ? fmt::format("{}", m->count()) : "-";
}

// The key=value fields of one line after its kind.
class Fields {
 public:
  // Splits at single spaces and then at the first '='. A token without '=' is ignored, which
  // covers doubled spaces and the bare version number in the header's tail.
  explicit Fields(std::string_view line) {
    while (!line.empty()) {
      auto sp = line.find(' ');
      std::string_view tok = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
      auto eq = tok.find('=');
      if (eq == std::string_view::npos) continue;
      // emplace keeps the first of two equal keys: "fd=7 fd=9" reads as 7.
      values_.emplace(tok.substr(0, eq), tok.substr(eq + 1));
    }
  }

  base::Result<std::string_view> Text(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return base::Fail("no {}", key);
    return it->second;
  }

  // The bounds are inclusive. The number must fill the whole value: "12x", "+5" and an empty value
  // are refused, and so is one too large for 64 bits, which is also reported as not a number.
  base::Result<std::int64_t> Int(std::string_view key, std::int64_t lo, std::int64_t hi) const {
    auto t = Text(key);
    if (!t) return base::Fail(t.error());
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
    if (ec != std::errc{} || end != t->data() + t->size())
      return base::Fail("{} {:?} is not a number", key, std::string(*t));
    if (v < lo || v > hi) return base::Fail("{} {} is outside {}-{}", key, v, lo, hi);
    return v;
  }

  base::Result<bool> Bool(std::string_view key) const {
    auto v = Int(key, 0, 1);
    if (!v) return base::Fail(v.error());
    return *v == 1;
  }

  // Callers pass 1 as `lo` for this side's intervals, which may not be zero, and 0 for those the
  // remote announced.
  base::Result<Micros> Interval(std::string_view key, std::int64_t lo) const {
    auto v = Int(key, lo, kMaxInterval);
    if (!v) return base::Fail(v.error());
    return Micros{*v};
  }

  base::Result<std::optional<Micros>> OptionalInterval(std::string_view key) const {
    auto t = Text(key);
    if (!t) return base::Fail(t.error());
    // Tested before Int, which would refuse a lone "-" as not a number.
    if (*t == "-") return std::optional<Micros>{};
    auto v = Int(key, 0, kMaxInterval);
    if (!v) return base::Fail(v.error());
    return std::optional<Micros>{Micros{*v}};
  }

  // "-" is unset.
  base::Result<base::IPAddr> Addr(std::string_view key) const {
    auto t = Text(key);
    if (!t) return base::Fail(t.error());
    if (*t == "-") return base::IPAddr{};
    base::IPAddr a = base::ParseIP(*t);
    if (!a.IsSet()) return base::Fail("{} {:?} is not an address", key, std::string(*t));
    return a;
  }

  base::Result<Hop> HopOf(std::string_view key) const {
    auto t = Text(key);
    if (!t) return base::Fail(t.error());
    if (*t == "single") return Hop::Single;
    if (*t == "multi") return Hop::Multi;
    return base::Fail("{} {:?} is not single or multi", key, std::string(*t));
  }

  // States travel as their enum numbers, so renumbering State changes the meaning of text already
  // written.
  base::Result<State> StateOf(std::string_view key) const {
    auto v = Int(key, 0, 3);
    if (!v) return base::Fail(v.error());
    return State(*v);
  }

  base::Result<Diagnostic> DiagnosticOf(std::string_view key) const {
    auto v = Int(key, 0, 31);  // the field's 5 bits
    if (!v) return base::Fail(v.error());
    return Diagnostic(*v);
  }

 private:
  // Keys and values view the parsed line, so the text must outlive this object.
  std::map<std::string_view, std::string_view, std::less<>> values_;
};

// Assigns `out` from `r`, or returns its error from the enclosing function.
#define HANDOVER_TRY(out, expr)             \
  do {                                      \
    auto r_ = (expr);                       \
    if (!r_) return base::Fail(r_.error()); \
    out = *r_;                              \
  } while (0)

base::Result<ReceiverRecord> ParseReceiver(const Fields& f) {
  ReceiverRecord r;
  HANDOVER_TRY(r.hop, f.HopOf("hop"));
  std::int64_t family = 0;
  HANDOVER_TRY(family, f.Int("family", 4, 6));
  // The range check of 4 to 6 lets 5 through, so it is refused here.
  if (family == 5) return base::Fail("family 5 is not 4 or 6");
  r.ipv6 = family == 6;
  HANDOVER_TRY(r.local, f.Addr("local"));
  // An unset local address has no family to compare; the record's own family field then decides
  // `ipv6` alone.
  if (r.local.IsSet() && r.local.Is6() != r.ipv6)
    return base::Fail("local {} is not of family {}", r.local.String(), family);
  std::int64_t fd = 0;
  HANDOVER_TRY(fd, f.Int("fd", 0, 0x7fffffff));
  r.fd = int(fd);
  return r;
}

// The first missing or bad field ends the parse with an error naming it, so a session is restored
// with all its fields or not at all.
base::Result<SessionRecord> ParseSession(const Fields& f) {
  SessionRecord s;
  // Scratch for values checked at full width before they are narrowed: mult=256 is refused instead
  // of becoming 0 in the 8-bit multiplier.
  std::int64_t v = 0;
  HANDOVER_TRY(v, f.Int("id", 1, 0xffffffffLL));
  s.id = SessionId(v);
  SessionParams& p = s.params;
  HANDOVER_TRY(p.peer, f.Addr("peer"));
  if (!p.peer.IsSet()) return base::Fail("no peer address");
  HANDOVER_TRY(p.local, f.Addr("local"));
  if (p.local.IsSet() && p.local.Is6() != p.peer.Is6())
    return base::Fail("local {} is not of the family of {}", p.local.String(), p.peer.String());
  HANDOVER_TRY(s.hop, f.HopOf("hop"));
  // Derived from the hop rather than stored under a key of its own, so the two cannot disagree.
  p.multihop = s.hop == Hop::Multi;
  HANDOVER_TRY(p.followPeer, f.Bool("follow"));
  HANDOVER_TRY(v, f.Int("min_ttl", 0, 255));
  p.minTtl = int(v);
  HANDOVER_TRY(p.minTx, f.Interval("min_tx_us", 1));
  HANDOVER_TRY(p.minRx, f.Interval("min_rx_us", 1));
  HANDOVER_TRY(v, f.Int("mult", 1, 255));
  p.multiplier = std::uint8_t(v);
  HANDOVER_TRY(v, f.Int("fd", 0, 0x7fffffff));
  s.fd = int(v);
  HANDOVER_TRY(v, f.Int("source_port", kSourcePortMin, kSourcePortMax));
  s.sourcePort = std::uint16_t(v);

  SessionState& st = s.state;
  HANDOVER_TRY(st.state, f.StateOf("state"));
  HANDOVER_TRY(st.remoteState, f.StateOf("remote_state"));
  HANDOVER_TRY(st.localDiagnostic, f.DiagnosticOf("diag"));
  HANDOVER_TRY(st.remoteDiagnostic, f.DiagnosticOf("remote_diag"));
  HANDOVER_TRY(st.lastDiagnostic, f.DiagnosticOf("last_diag"));
  HANDOVER_TRY(st.everUp, f.Bool("ever_up"));
  HANDOVER_TRY(v, f.Int("remote_id", 0, 0xffffffffLL));
  st.remoteDiscriminator = std::uint32_t(v);
  // An Up session must put the remote's discriminator in its packets, since BFD discards an Up
  // packet that carries zero there. In other states 0 is accepted.
  if (st.state == State::Up && st.remoteDiscriminator == 0)
    return base::Fail("Up without the remote's discriminator");
  HANDOVER_TRY(st.desiredMinTx, f.Interval("desired_tx_us", 1));
  HANDOVER_TRY(st.requiredMinRx, f.Interval("required_rx_us", 1));
  HANDOVER_TRY(st.txInUse, f.Interval("tx_in_use_us", 1));
  HANDOVER_TRY(st.rxInUse, f.Interval("rx_in_use_us", 1));
  HANDOVER_TRY(st.pollActive, f.Bool("poll"));
  HANDOVER_TRY(st.remoteMinRx, f.Interval("remote_rx_us", 0));
  HANDOVER_TRY(st.remoteDesiredMinTx, f.Interval("remote_tx_us", 0));
  HANDOVER_TRY(v, f.Int("remote_mult", 0, 255));
  st.remoteDetectMult = std::uint8_t(v);
  HANDOVER_TRY(st.remoteDemand, f.Bool("remote_demand"));
  HANDOVER_TRY(st.sinceReceived, f.OptionalInterval("since_rx_us"));
  return s;
}

#undef HANDOVER_TRY

}  // namespace

// The order of keys is free for the parser, and unknown keys are ignored, but a missing one
// refuses the record. A field added to the parsers therefore has to be written here too.
std::string FormatHandover(const HandoverState& s) {
  std::string out = fmt::format("{} {} saved_at_ns={}\n", kMagic, kHandoverVersion, s.savedAtNs);
  // A single-hop IPv4 receiver with no local address on descriptor 7 gives "receiver hop=single
  // family=4 local=- fd=7".
  for (const auto& r : s.receivers)
    out += fmt::format("receiver hop={} family={} local={} fd={}\n", HopText(r.hop), r.ipv6 ? 6 : 4,
                       AddrText(r.local), r.fd);
  for (const auto& x : s.sessions) {
    const SessionParams& p = x.params;
    const SessionState& st = x.state;
    out += fmt::format(
        "session id={} peer={} local={} hop={} follow={:d} min_ttl={} min_tx_us={} min_rx_us={} "
        "mult={} fd={} source_port={} state={} remote_state={} diag={} remote_diag={} "
        "last_diag={} ever_up={:d} remote_id={} desired_tx_us={} required_rx_us={} "
        "tx_in_use_us={} rx_in_use_us={} poll={:d} remote_rx_us={} remote_tx_us={} "
        "remote_mult={} remote_demand={:d} since_rx_us={}\n",
        x.id, AddrText(p.peer), AddrText(p.local), HopText(x.hop), p.followPeer, p.minTtl,
        p.minTx.count(), p.minRx.count(), p.multiplier, x.fd, x.sourcePort, int(st.state),
        int(st.remoteState), int(st.localDiagnostic), int(st.remoteDiagnostic),
        int(st.lastDiagnostic), st.everUp, st.remoteDiscriminator, st.desiredMinTx.count(),
        st.requiredMinRx.count(), st.txInUse.count(), st.rxInUse.count(), st.pollActive,
        st.remoteMinRx.count(), st.remoteDesiredMinTx.count(), st.remoteDetectMult, st.remoteDemand,
        OptionalMicros(st.sinceReceived));
  }
  return out;
}

base::Result<ParsedHandover> ParseHandover(std::string_view text) {
  auto nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  auto sp = first.find(' ');
  if (first.substr(0, sp) != kMagic) return base::Fail("not a BFD handover");
  std::string_view tail = sp == std::string_view::npos ? std::string_view{} : first.substr(sp + 1);
  std::string_view version = tail.substr(0, tail.find(' '));
  // Compared as text, so only the exact spelling FormatHandover writes is accepted; a leading zero
  // is refused.
  if (version != fmt::format("{}", kHandoverVersion))
    return base::Fail("BFD handover version {:?} is not {}", std::string(version),
                      kHandoverVersion);
  ParsedHandover out;
  auto at = Fields(tail).Int("saved_at_ns", 0, INT64_MAX);
  if (!at) return base::Fail("BFD handover: {}", at.error());
  out.state.savedAtNs = *at;

  int lineNo = 1;
  while (!rest.empty()) {
    ++lineNo;
    nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A final newline leaves `rest` empty and ends the loop without an extra line.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    sp = line.find(' ');
    std::string_view kind = line.substr(0, sp);
    // A line of only a kind gives no fields, so "receiver" alone is skipped with "no hop".
    Fields f(sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1));
    if (kind == "receiver") {
      auto r = ParseReceiver(f);
      if (r) {
        out.state.receivers.push_back(*r);
        continue;
      }
      out.skipped.push_back(fmt::format("line {}: receiver: {}", lineNo, r.error().message()));
    } else if (kind == "session") {
      auto s = ParseSession(f);
      if (s) {
        out.state.sessions.push_back(*s);
        continue;
      }
      out.skipped.push_back(fmt::format("line {}: session: {}", lineNo, s.error().message()));
    } else {
      // At most 32 characters of an unknown kind are quoted, which keeps the message short when a
      // line is one long word.
      out.skipped.push_back(
          fmt::format("line {}: unknown record {:?}", lineNo, std::string(kind.substr(0, 32))));
    }
  }
  return out;
}

}  // namespace bfd
