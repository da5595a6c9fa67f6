// The peer information document: the speaker's peer record as one compact JSON object with
// keys in a fixed order, zero values left out, enumerations as numbers and bytes as base64.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "controller/bgp/capability_any.h"
#include "controller/bgp/peer_document.h"

namespace controller {
namespace {

// Takes three bytes at a time as one 24-bit number and writes it as four 6-bit digits. Empty input
// gives an empty string.
std::string Base64(std::span<const std::uint8_t> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 0x3f];
  }
  // One or two leftover bytes still fill a group of four: absent bits count as zero and "=" stands
  // for each absent byte. The single byte 0x4d gives "TQ==".
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 0x3f];
    out += kAlphabet[(v >> 12) & 0x3f];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when it is invalid.
std::size_t Utf8At(std::string_view s, std::size_t i, char32_t& cp) {
  // Goes through unsigned char because a plain char may be signed, and bytes from 0x80 up would
  // then fail the range tests.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  // The smallest code point that needs a sequence of this length. A lower result is an overlong
  // form: the bytes C0 AF decode to 0x2f, below 0x80, and are refused at the end.
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; returning here also keeps the loop below
  // inside the view.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Surrogates (0xd800-0xdfff) and values above 0x10ffff are not characters, even when their bytes
  // are well formed.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// A JSON string the way the HTTP answers write texts: "<", ">" and "&" escaped so the
// document is safe inside HTML, line separators escaped, invalid UTF-8 replaced.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = Utf8At(s, i, cp);
    if (n == 0) {
      // Only one byte is skipped, so a broken lead byte cannot swallow a valid character behind
      // it. Two bad bytes in a row give two replacements.
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xf];
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

// Streams one JSON value with commas placed by nesting level. The *If helpers leave out a
// key whose value is zero; Begin/End of an object always write it, so an object that is
// present but empty comes out as {}.
class Json {
 public:
  Json& Begin(std::string_view key = {}) { return Open(key, '{'); }
  Json& End() { return Close('}'); }
  Json& BeginArray(std::string_view key = {}) { return Open(key, '['); }
  Json& EndArray() { return Close(']'); }
  Json& Empty(std::string_view key) { return Begin(key).End(); }

  // Unlike UintIf, this writes a zero too.
  Json& Uint(std::string_view key, std::uint64_t v) {
    Key(key);
    out_ += std::to_string(v);
    return *this;
  }
  Json& UintIf(std::string_view key, std::uint64_t v) { return v ? Uint(key, v) : *this; }
  Json& IntIf(std::string_view key, std::int64_t v) {
    if (v == 0) return *this;
    Key(key);
    out_ += std::to_string(v);
    return *this;
  }
  Json& TrueIf(std::string_view key, bool v) {
    if (!v) return *this;
    Key(key);
    out_ += "true";
    return *this;
  }
  Json& TextIf(std::string_view key, std::string_view v) {
    if (v.empty()) return *this;
    Key(key);
    AppendQuoted(out_, v);
    return *this;
  }
  Json& BytesIf(std::string_view key, std::span<const std::uint8_t> v) {
    if (v.empty()) return *this;
    Key(key);
    // The Base64 alphabet holds nothing that JSON escapes, so the text can skip AppendQuoted.
    out_ += '"' + Base64(v) + '"';
    return *this;
  }

  // The text is moved out, so this is the last call on a writer, made once each Begin has met its
  // End; the class does not track which levels are open.
  std::string Take() { return std::move(out_); }

 private:
  // Runs before each value, keyed or not, and puts in the comma that separates it from the one
  // before. The *If helpers must test their value first, since a key written here cannot be taken
  // back.
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    // Array elements and the outermost object have no key and write the value alone.
    if (!key.empty()) {
      AppendQuoted(out_, key);
      out_ += ':';
    }
  }
  Json& Open(std::string_view key, char c) {
    Key(key);
    out_ += c;
    // The first member of the new level takes no comma.
    first_ = true;
    return *this;
  }
  Json& Close(char c) {
    out_ += c;
    // The closed value is itself a member of the level around it, so whatever follows there needs
    // a comma. That is why one flag serves every depth without a stack: after {"a":{} the next key
    // comes out as ,"b".
    first_ = false;
    return *this;
  }

  std::string out_;
  // True while the current level has no member yet.
  bool first_ = true;
};

void Family(Json& j, const speaker::Family& f) {
  j.Begin("family").UintIf("afi", f.afi).UintIf("safi", f.safi).End();
}

// No policies are assigned to the agent's peer: only the directions are set.
void ApplyPolicy(Json& j) {
  j.Begin("apply_policy");
  j.Begin("export_policy").Uint("direction", 2).End();
  j.Begin("import_policy").Uint("direction", 1).End();
  j.End();
}

void Counters(Json& j, std::string_view key, const speaker::MessageCounters& m, bool received) {
  j.Begin(key)
      .UintIf("notification", m.notification)
      .UintIf("update", m.update)
      .UintIf("open", m.open)
      .UintIf("keepalive", m.keepalive)
      .UintIf("refresh", m.refresh)
      .UintIf("discarded", m.discarded)
      .UintIf("total", m.total);
  // The sent object never carries the withdraw counts, even if the record has them set.
  if (received)
    j.UintIf("withdraw_update", m.withdraw_update).UintIf("withdraw_prefix", m.withdraw_prefix);
  j.End();
}

// An empty list leaves the key out altogether, where an empty object would still show as {}.
void Capabilities(Json& j, std::string_view key, const std::vector<speaker::Capability>& caps) {
  if (caps.empty()) return;
  j.BeginArray(key);
  for (const auto& c : caps) {
    auto packed = PackCapability(c);
    j.Begin().TextIf("type_url", packed.typeUrl).BytesIf("value", packed.value).End();
  }
  j.EndArray();
}

// Zero seconds still writes the object, so a downtime of 0 shows as "downtime":{}.
void Timestamp(Json& j, std::string_view key, std::int64_t seconds) {
  j.Begin(key).IntIf("seconds", seconds).End();
}

// Writes one element of the afi_safis array. The option objects are fixed and empty; only the
// family, the enabled flag and the two route counts come from the record, and a family that is not
// enabled has no state object.
void AfiSafi(Json& j, const speaker::AfiSafiState& a) {
  j.Begin();
  j.Begin("mp_graceful_restart").Empty("config").Empty("state").End();
  j.Begin("config");
  Family(j, a.family);
  j.TrueIf("enabled", a.enabled).End();
  if (a.enabled) {
    j.Begin("state");
    Family(j, a.family);
    j.TrueIf("enabled", a.enabled)
        .UintIf("received", a.received)
        .UintIf("accepted", a.accepted)
        .End();  // the advertised count stays out of the document, as its listing has none
  }
  ApplyPolicy(j);
  j.Begin("route_selection_options").Empty("config").End();
  j.Begin("use_multiple_paths").Empty("config");
  j.Begin("ebgp").Empty("config").End();
  j.Begin("ibgp").Empty("config").End();
  j.End();
  j.Begin("route_target_membership").Empty("config").End();
  j.Begin("long_lived_graceful_restart").Empty("config").End();
  j.Begin("add_paths").Empty("config").End();
  j.End();
}

}  // namespace

// Writes the document in one pass through a single Json, so the order of the calls is the order of
// the keys. Each section must close what it opened before the next one starts, or later keys land
// inside the wrong object.
std::string PeerDocument(const speaker::PeerRecord& rec) {
  // An internal peer is 0, which UintIf leaves out, so peer_type shows up only as 1.
  const std::uint64_t peerType = rec.external ? 1 : 0;
  Json j;
  j.Begin();
  ApplyPolicy(j);

  j.Begin("conf")
      .UintIf("local_as", rec.localAs)
      .TextIf("neighbor_address", rec.neighborAddress)
      .UintIf("peer_as", rec.peerAs)
      .UintIf("peer_type", peerType)
      .End();

  j.Begin("ebgp_multihop")
      .TrueIf("enabled", rec.multihopEnabled)
      .UintIf("multihop_ttl", rec.multihopTtl)
      .End();
  j.Empty("route_reflector");

  j.Begin("state");
  j.Begin("messages");
  Counters(j, "received", rec.received, true);
  Counters(j, "sent", rec.sent, false);
  j.End();
  j.TextIf("neighbor_address", rec.neighborAddress)
      .UintIf("peer_as", rec.peerAs)
      .UintIf("peer_type", peerType)
      .Empty("queues")
      .IntIf("session_state", static_cast<int>(rec.sessionState))
      .IntIf("admin_state", rec.adminState);
  // An unset list and an empty one look the same in the document: both leave remote_cap out.
  if (rec.remoteCap) Capabilities(j, "remote_cap", *rec.remoteCap);
  Capabilities(j, "local_cap", rec.localCap);
  // In other session states the key is left out even if the record still holds a router ID.
  if (rec.sessionState == speaker::SessionState::Established) j.TextIf("router_id", rec.routerId);
  j.End();

  j.Begin("timers");
  j.Begin("config")
      .UintIf("connect_retry", rec.connectRetry)
      .UintIf("hold_time", rec.holdTime)
      .UintIf("keepalive_interval", rec.keepaliveInterval)
      .UintIf("idle_hold_time_after_reset", rec.idleHoldTimeAfterReset)
      .End();
  j.Begin("state")
      .UintIf("keepalive_interval", rec.keepaliveInUse)
      .UintIf("negotiated_hold_time", rec.negotiatedHoldTime);
  // Without an uptime the key is missing, while downtime is written in either case.
  if (rec.uptime) Timestamp(j, "uptime", *rec.uptime);
  Timestamp(j, "downtime", rec.downtime);
  j.End();
  j.End();

  j.Begin("transport").TextIf("local_address", rec.localAddress).End();
  j.Empty("route_server");
  if (rec.gracefulRestart) {
    // Ours as configured; the state once the peer's OPEN told whether it takes part.
    const speaker::GracefulRestartStatus& g = *rec.gracefulRestart;
    j.Begin("graceful_restart")
        .Begin("config")
        .TrueIf("enabled", true)
        .UintIf("restart_time", g.restartTime)
        .End();
    // restart_time repeats the configured value, while enabled follows the peer's offer, so it can
    // be missing here although config has it.
    j.Begin("state")
        .TrueIf("enabled", g.peerOffered)
        .UintIf("restart_time", g.restartTime)
        .UintIf("peer_restart_time", g.peerRestartTime)
        .TrueIf("peer_restarting", g.peerRestarting)
        .TrueIf("notification_enabled", g.peerNotification)
        .TrueIf("local_restarting", g.restarting);
    if (!g.forwardingKept.empty()) {
      // The families whose forwarding state our OPEN says was kept through the restart (F).
      j.BeginArray("forwarding_state_kept");
      for (const auto& f : g.forwardingKept) {
        j.Begin();
        Family(j, f);
        j.End();
      }
      j.EndArray();
    }
    // The first End closes state, the second graceful_restart.
    j.End().End();
  } else {
    j.Empty("graceful_restart");
  }

  if (!rec.afiSafis.empty()) {
    j.BeginArray("afi_safis");
    for (const auto& a : rec.afiSafis) AfiSafi(j, a);
    j.EndArray();
  }
  // One hop gives a lowest TTL of 255, two hops give 254. Zero hops means no limit, and the key
  // then holds an empty object.
  if (rec.ttlSecurityHops > 0) {
    // The lowest TTL a packet from the peer may arrive with.
    j.Begin("ttl_security")
        .Begin("config")
        .TrueIf("enabled", true)
        .UintIf("ttl_min", 256u - rec.ttlSecurityHops)
        .End()
        .End();
  } else {
    j.Empty("ttl_security");
  }
  // Unlike the two sections above, this key is missing altogether when the record has no BFD
  // status.
  if (rec.bfd) {
    const speaker::BfdStatus& b = *rec.bfd;
    j.Begin("bfd")
        .TextIf("state", b.state)
        .TextIf("remote_state", b.remoteState)
        .TrueIf("multihop", b.multihop)
        .UintIf("local_discriminator", b.localDiscriminator)
        .UintIf("remote_discriminator", b.remoteDiscriminator)
        .UintIf("tx_interval_us", b.txIntervalUs)
        .UintIf("rx_interval_us", b.rxIntervalUs)
        .UintIf("detection_time_us", b.detectionTimeUs)
        .TextIf("diagnostic", b.diagnostic)
        .End();
  }
  j.End();
  return j.Take();
}

}  // namespace controller
