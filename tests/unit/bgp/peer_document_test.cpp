/*
 * Checks the JSON text that PeerDocument makes from a PeerRecord. The tests start from NewPeer(),
 * or from Established() which builds on it, and change single fields. The main cases compare the
 * whole document, so key order and left-out values count too, while the later ones search for
 * fragments. Expected text is put together from shared pieces, and a change in the document's
 * layout usually has to be made in those pieces as well as in the tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/bgp/peer_document.h"

namespace controller {
namespace {

using speaker::Capability;
using speaker::PeerRecord;
using speaker::SessionState;

// The record name is appended directly, so the trailing dot is needed.
const std::string kUrl = "type.googleapis.com/vipagent.speaker.";

// Capabilities as the speaker offers them to an IPv4 or IPv6 peer, host name "host1".
std::vector<Capability> LocalCaps(bool ipv4, std::uint32_t as) {
  // Each entry is a capability code with its raw value, in the order the document must list them.
  // The host name is preceded by its length, 5, and followed by a zero length for an empty domain.
  // The AS number is written high byte first: 65001 becomes 00 00 fd e9.
  std::vector<Capability> caps = {
      {2, {}},
      {73, {5, 'h', 'o', 's', 't', '1', 0}},
      {1, {0, static_cast<std::uint8_t>(ipv4 ? 1 : 2), 0, 1}},
      {65,
       {static_cast<std::uint8_t>(as >> 24), static_cast<std::uint8_t>(as >> 16),
        static_cast<std::uint8_t>(as >> 8), static_cast<std::uint8_t>(as)}},
  };
  // Just the IPv4 peer gets this one: IPv4 unicast routes (0, 1, 0, 1) with an IPv6 next hop (0,
  // 2). The IPv6 expectation therefore ends one entry earlier.
  if (ipv4) caps.push_back({5, {0, 1, 0, 1, 0, 2}});
  return caps;
}

// The same capabilities as the document writes them; record bytes worked out by hand:
// FQDN 08 05 12 05 "host1"; MP 0a 04 08 afi 10 01; AS 65001 08 e9 fb 03;
// extended next hop 0a 0c 0a 04 08 01 10 01 12 04 08 02 10 01.
std::string LocalCapsJson(bool ipv4) {
  // Values are the record bytes in base64: 08 e9 fb 03 becomes "COn7Aw==". The two multiprotocol
  // strings differ in the address family byte alone. Route refresh has an empty record and so no
  // "value" key. The AS is fixed in the text, so this matches LocalCaps() only when that is called
  // with 65001.
  std::string s = "[{\"type_url\":\"" + kUrl + "RouteRefreshCapability\"}," + "{\"type_url\":\"" +
                  kUrl + "FqdnCapability\",\"value\":\"CAUSBWhvc3Qx\"}," + "{\"type_url\":\"" +
                  kUrl + "MultiprotocolCapability\",\"value\":\"" +
                  (ipv4 ? "CgQIARAB" : "CgQIAhAB") + "\"}," + "{\"type_url\":\"" + kUrl +
                  "FourOctetASCapability\",\"value\":\"COn7Aw==\"}";
  if (ipv4)
    s += ",{\"type_url\":\"" + kUrl +
         "ExtendedNextHopCapability\",\"value\":\"CgwKBAgBEAESBAgCEAE=\"}";
  return s + "]";
}

// A BIRD-like OPEN: MP IPv4 unicast, route refresh, extended message (no record of its own),
// graceful restart time 120 without families, 4-octet AS 65000.
std::vector<Capability> RemoteCaps() {
  // Restart time 120 is 0x78 in the low bits of the two-byte value, and fd e8 is 65000.
  return {{1, {0, 1, 0, 1}}, {2, {}}, {6, {}}, {64, {0x00, 0x78}}, {65, {0, 0, 0xfd, 0xe8}}};
}
std::string RemoteCapsJson() {
  // The order follows RemoteCaps(), not the local list. Code 6 comes out as an unknown capability
  // holding just its number, bytes 08 06. The restart time is written as 10 78, and AS 65000 as 08
  // e8 fb 03.
  return "[{\"type_url\":\"" + kUrl + "MultiprotocolCapability\",\"value\":\"CgQIARAB\"}," +
         "{\"type_url\":\"" + kUrl + "RouteRefreshCapability\"}," + "{\"type_url\":\"" + kUrl +
         "UnknownCapability\",\"value\":\"CAY=\"}," + "{\"type_url\":\"" + kUrl +
         "GracefulRestartCapability\",\"value\":\"EHg=\"}," + "{\"type_url\":\"" + kUrl +
         "FourOctetASCapability\",\"value\":\"COj7Aw==\"}]";
}

// Appears twice in a document, at the top level and again inside the address family entry.
const std::string kPolicy =
    R"("apply_policy":{"export_policy":{"direction":2},"import_policy":{"direction":1}})";
// The same in every full comparison here, whatever the record holds. Values agreed with the peer
// go under the timers' "state" instead.
const std::string kTimersConfig =
    R"("config":{"connect_retry":120,"hold_time":90,"keepalive_interval":30,"idle_hold_time_after_reset":30})";

// `counts` is spliced in right after "enabled":true, so it must be empty or begin with a comma, as
// in `,"received":3,"accepted":2`. The text fits an enabled family only; a disabled one has
// neither "enabled" nor "state".
std::string AfiSafi(int afi, const std::string& counts) {
  std::string fam = R"({"afi":)" + std::to_string(afi) + R"(,"safi":1})";
  return R"([{"mp_graceful_restart":{"config":{},"state":{}},"config":{"family":)" + fam +
         R"(,"enabled":true},"state":{"family":)" + fam + R"(,"enabled":true)" + counts + "}," +
         kPolicy +
         R"(,"route_selection_options":{"config":{}},"use_multiple_paths":{"config":{},"ebgp":{"config":{}},"ibgp":{"config":{}}},"route_target_membership":{"config":{}},"long_lived_graceful_restart":{"config":{}},"add_paths":{"config":{}}}])";
}

// The agent's external IPv4 peer right after it was added: never answered.
PeerRecord NewPeer() {
  // Fields not set here keep their defaults and are expected to be missing from the document,
  // among them uptime, router ID and the remote capabilities.
  PeerRecord r;
  r.localAs = 65001;
  r.neighborAddress = "192.0.2.1";
  r.peerAs = 65000;
  r.external = true;
  r.multihopEnabled = true;
  r.multihopTtl = 255;
  r.sessionState = SessionState::Active;
  r.localCap = LocalCaps(true, 65001);
  r.downtime = 1700000000;
  r.localAddress = "0.0.0.0";
  // The three numbers are the received, accepted and advertised route counts.
  r.afiSafis = {{speaker::kIPv4Unicast, true, 0, 0, 0}};
  return r;
}

PeerRecord Established() {
  PeerRecord r = NewPeer();
  r.sessionState = SessionState::Established;
  // The total counts messages: 2 + 1 + 3 = 6. The withdraw counters describe updates already
  // counted and do not add to it.
  r.received = {.update = 2,
                .open = 1,
                .keepalive = 3,
                .total = 6,
                .withdraw_update = 1,
                .withdraw_prefix = 1};
  // Withdraw counters belong to the received side only; a stray value is not written.
  r.sent = {.update = 2,
            .open = 1,
            .keepalive = 4,
            .total = 7,
            .withdraw_update = 9,
            .withdraw_prefix = 9};
  r.remoteCap = RemoteCaps();
  r.routerId = "192.0.2.1";
  r.keepaliveInUse = 30;
  r.negotiatedHoldTime = 90;
  // The downtime of NewPeer() stays in the record, so an established peer is expected to show both
  // times.
  r.uptime = 1700000100;
  r.localAddress = "192.0.2.10";
  r.afiSafis[0].received = 3;
  r.afiSafis[0].accepted = 2;
  return r;
}

// Zero counters leave "received" and "sent" as empty objects, but the objects themselves stay.
// There is no "remote_cap", and the timers' state holds the downtime alone. The external peer has
// "peer_type":1 and session state 3, Active.
TEST(PeerDocument, NeverAnswered) {
  EXPECT_EQ(
      PeerDocument(NewPeer()),
      "{" + kPolicy +
          R"(,"conf":{"local_as":65001,"neighbor_address":"192.0.2.1","peer_as":65000,"peer_type":1})"
          R"(,"ebgp_multihop":{"enabled":true,"multihop_ttl":255},"route_reflector":{})"
          R"(,"state":{"messages":{"received":{},"sent":{}},"neighbor_address":"192.0.2.1","peer_as":65000,"peer_type":1,"queues":{},"session_state":3,"local_cap":)" +
          LocalCapsJson(true) + "},\"timers\":{" + kTimersConfig +
          R"(,"state":{"downtime":{"seconds":1700000000}}},"transport":{"local_address":"0.0.0.0"},"route_server":{},"graceful_restart":{},"afi_safis":)" +
          AfiSafi(1, "") + R"(,"ttl_security":{}})");
}

// Adds what an OPEN from the peer brings: "remote_cap" ahead of "local_cap", then the router ID,
// and the agreed timers before the two times. The sent withdraw counters of 9 must not appear.
TEST(PeerDocument, EstablishedSession) {
  EXPECT_EQ(
      PeerDocument(Established()),
      "{" + kPolicy +
          R"(,"conf":{"local_as":65001,"neighbor_address":"192.0.2.1","peer_as":65000,"peer_type":1})"
          R"(,"ebgp_multihop":{"enabled":true,"multihop_ttl":255},"route_reflector":{})"
          R"(,"state":{"messages":{"received":{"update":2,"open":1,"keepalive":3,"total":6,"withdraw_update":1,"withdraw_prefix":1},"sent":{"update":2,"open":1,"keepalive":4,"total":7}})"
          R"(,"neighbor_address":"192.0.2.1","peer_as":65000,"peer_type":1,"queues":{},"session_state":6,"remote_cap":)" +
          RemoteCapsJson() + ",\"local_cap\":" + LocalCapsJson(true) +
          R"(,"router_id":"192.0.2.1"},"timers":{)" + kTimersConfig +
          R"(,"state":{"keepalive_interval":30,"negotiated_hold_time":90,"uptime":{"seconds":1700000100},"downtime":{"seconds":1700000000}}})"
          R"(,"transport":{"local_address":"192.0.2.10"},"route_server":{},"graceful_restart":{},"afi_safis":)" +
          AfiSafi(1, R"(,"received":3,"accepted":2)") + R"(,"ttl_security":{}})");
}

// After a drop, the remote capabilities, agreed timers and uptime of the last session are still
// written. The router ID goes away and the downtime moves on.
TEST(PeerDocument, SessionDroppedByPeer) {
  PeerRecord r = Established();
  r.sessionState = SessionState::Idle;
  r.received.notification = 1;
  // The notification is one more message, so the total rises from 6 to 7.
  r.received.total = 7;
  r.routerId = "192.0.2.1";  // written only while Established, whatever the record holds
  r.downtime = 1700000200;
  r.localAddress = "0.0.0.0";
  // Zero route counts are left out, which is why the expected family text takes an empty `counts`.
  r.afiSafis[0].received = 0;
  r.afiSafis[0].accepted = 0;
  EXPECT_EQ(
      PeerDocument(r),
      "{" + kPolicy +
          R"(,"conf":{"local_as":65001,"neighbor_address":"192.0.2.1","peer_as":65000,"peer_type":1})"
          R"(,"ebgp_multihop":{"enabled":true,"multihop_ttl":255},"route_reflector":{})"
          R"(,"state":{"messages":{"received":{"notification":1,"update":2,"open":1,"keepalive":3,"total":7,"withdraw_update":1,"withdraw_prefix":1},"sent":{"update":2,"open":1,"keepalive":4,"total":7}})"
          R"(,"neighbor_address":"192.0.2.1","peer_as":65000,"peer_type":1,"queues":{},"session_state":1,"remote_cap":)" +
          RemoteCapsJson() + ",\"local_cap\":" + LocalCapsJson(true) + "},\"timers\":{" +
          kTimersConfig +
          R"(,"state":{"keepalive_interval":30,"negotiated_hold_time":90,"uptime":{"seconds":1700000100},"downtime":{"seconds":1700000200}}})"
          R"(,"transport":{"local_address":"0.0.0.0"},"route_server":{},"graceful_restart":{},"afi_safis":)" +
          AfiSafi(1, "") + R"(,"ttl_security":{}})");
}

// For an internal peer "peer_type" is missing in both "conf" and "state", not written as 0, and
// the multihop object is empty.
TEST(PeerDocument, EqualASNumbers) {
  PeerRecord r = NewPeer();
  r.peerAs = 65001;
  r.external = false;
  r.multihopEnabled = false;
  r.multihopTtl = 0;
  EXPECT_EQ(
      PeerDocument(r),
      "{" + kPolicy +
          R"(,"conf":{"local_as":65001,"neighbor_address":"192.0.2.1","peer_as":65001})"
          R"(,"ebgp_multihop":{},"route_reflector":{})"
          R"(,"state":{"messages":{"received":{},"sent":{}},"neighbor_address":"192.0.2.1","peer_as":65001,"queues":{},"session_state":3,"local_cap":)" +
          LocalCapsJson(true) + "},\"timers\":{" + kTimersConfig +
          R"(,"state":{"downtime":{"seconds":1700000000}}},"transport":{"local_address":"0.0.0.0"},"route_server":{},"graceful_restart":{},"afi_safis":)" +
          AfiSafi(1, "") + R"(,"ttl_security":{}})");
}

// The family number changes to 2 in the capability and in the address family entry, the extended
// next hop is gone, and the unspecified address is written as "::".
TEST(PeerDocument, IPv6Peer) {
  PeerRecord r = NewPeer();
  r.neighborAddress = "2001:db8::1";
  r.sessionState = SessionState::Connect;
  r.sent = {.open = 0, .total = 0};
  r.localCap = LocalCaps(false, 65001);
  r.localAddress = "::";
  r.afiSafis = {{speaker::kIPv6Unicast, true, 0, 0, 0}};
  EXPECT_EQ(
      PeerDocument(r),
      "{" + kPolicy +
          R"(,"conf":{"local_as":65001,"neighbor_address":"2001:db8::1","peer_as":65000,"peer_type":1})"
          R"(,"ebgp_multihop":{"enabled":true,"multihop_ttl":255},"route_reflector":{})"
          R"(,"state":{"messages":{"received":{},"sent":{}},"neighbor_address":"2001:db8::1","peer_as":65000,"peer_type":1,"queues":{},"session_state":2,"local_cap":)" +
          LocalCapsJson(false) + "},\"timers\":{" + kTimersConfig +
          R"(,"state":{"downtime":{"seconds":1700000000}}},"transport":{"local_address":"::"},"route_server":{},"graceful_restart":{},"afi_safis":)" +
          AfiSafi(2, "") + R"(,"ttl_security":{}})");
}

// With ttl_security the peer's document says so, with the lowest TTL its packets may have.
TEST(PeerDocument, TtlSecurity) {
  PeerRecord r = NewPeer();
  // One hop gives a lowest TTL of 255, the largest value the field can hold, so a packet that
  // passed a router falls below it.
  r.ttlSecurityHops = 1;
  const std::string doc = PeerDocument(r);
  EXPECT_NE(doc.find(R"(,"ttl_security":{"config":{"enabled":true,"ttl_min":255}})"),
            std::string::npos)
      << doc;
  // Zero hops means the guard is off; the key stays, with an empty object.
  r.ttlSecurityHops = 0;
  EXPECT_NE(PeerDocument(r).find(R"(,"ttl_security":{})"), std::string::npos);
}

// Keys the agent's peer does not carry in normal running still follow the rules when the
// speaker sets them: admin_state when not up, a disabled family without "state", counters
// in full 64 bits, and an empty remote capability list left out.
TEST(PeerDocument, RarerValues) {
  PeerRecord r = NewPeer();
  r.adminState = 2;
  // A list that is present but empty gives the same document as no list at all: the key is left
  // out.
  r.remoteCap = std::vector<Capability>{};
  // This is 2^64 - 1, which a signed or floating-point conversion on the way to the text would
  // change.
  r.received.update = 18446744073709551615ull;
  r.afiSafis = {{speaker::kIPv4Unicast, false, 0, 0, 0}};
  std::string doc = PeerDocument(r);
  EXPECT_NE(doc.find(R"("received":{"update":18446744073709551615})"), std::string::npos) << doc;
  // The neighbouring keys are part of the search, so the place of "admin_state" between them is
  // checked too.
  EXPECT_NE(doc.find(R"("session_state":3,"admin_state":2,"local_cap":[)"), std::string::npos)
      << doc;
  EXPECT_EQ(doc.find("remote_cap"), std::string::npos) << doc;
  // "apply_policy" follows "config" directly, which shows that "enabled" and "state" are both
  // missing.
  EXPECT_NE(doc.find(R"("config":{"family":{"afi":1,"safi":1}},"apply_policy")"), std::string::npos)
      << doc;
}

// Graceful Restart on: ours under config, the peer's under state once its OPEN came; off: the
// empty object as ever. The advertised count never enters the document.
TEST(PeerDocument, GracefulRestartAndNoAdvertisedCount) {
  PeerRecord r = NewPeer();
  // The advertised count of 7 differs from the other two.
  r.afiSafis = {{speaker::kIPv4Unicast, true, 2, 2, 7}};
  std::string doc = PeerDocument(r);
  EXPECT_NE(doc.find(R"("graceful_restart":{},)"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("advertised"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("received":2,"accepted":2})"), std::string::npos) << doc;

  // An engaged optional is what switches Graceful Restart on. Until the peer has offered it,
  // "state" holds just our own restart time, and "enabled" is found under "config" alone.
  r.gracefulRestart.emplace();
  r.gracefulRestart->restartTime = 60;
  doc = PeerDocument(r);
  EXPECT_NE(doc.find(R"("graceful_restart":{"config":{"enabled":true,"restart_time":60},)"
                     R"("state":{"restart_time":60}},)"),
            std::string::npos)
      << doc;
  // The peer's offer adds "enabled" to the state, and its 120 seconds stand beside our 60 under a
  // key of their own.
  r.gracefulRestart->peerOffered = true;
  r.gracefulRestart->peerRestartTime = 120;
  r.gracefulRestart->peerNotification = true;
  doc = PeerDocument(r);
  EXPECT_NE(doc.find(R"("state":{"enabled":true,"restart_time":60,"peer_restart_time":120,)"
                     R"("notification_enabled":true}},)"),
            std::string::npos)
      << doc;
  // The first session after a restart: R and the families whose forwarding state was kept.
  r.gracefulRestart->restarting = true;
  // The kept families are written as a list of family objects after "local_restarting", and both
  // keys come last in the state.
  r.gracefulRestart->forwardingKept = {speaker::kIPv4Unicast};
  doc = PeerDocument(r);
  EXPECT_NE(doc.find(R"("notification_enabled":true,"local_restarting":true,)"
                     R"("forwarding_state_kept":[{"family":{"afi":1,"safi":1}}]}},)"),
            std::string::npos)
      << doc;
}

TEST(PeerDocument, TextsAreEscaped) {
  PeerRecord r = NewPeer();
  r.neighborAddress = std::string("a<b>&c\"d\\e\nf\x01g\xff h\xe2\x80\xa8i\xc3\xa9");
  std::string doc = PeerDocument(r);
  // Escapes are not read inside a raw string, so the bytes of é and the closing quote come from an
  // ordinary literal joined to it.
  const std::string want =
      R"("neighbor_address":"a\u003cb\u003e\u0026c\"d\\e\nf\u0001g\ufffd h\u2028i)"
      "\xc3\xa9\"";
  // The address is written under "conf" and again under "state"; the leading text ties this match
  // to "conf".
  EXPECT_NE(doc.find(R"("conf":{"local_as":65001,)" + want), std::string::npos) << doc;
  // These two searches cover the whole document, including the second copy of the address.
  EXPECT_EQ(doc.find('<'), std::string::npos);
  EXPECT_EQ(doc.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace controller
