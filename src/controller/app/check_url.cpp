/*
 * Turns the text of an http, https or dns monitor into a checked HttpCheck or DnsCheck, and turns
 * those back into URLs and header text. Both parsers take the same path: the scheme is matched,
 * Split cuts the rest into authority, path and fragment, ParseAuthority demands a literal address,
 * and ParseOptions yields decoded pairs that the parser then interprets by name. Rules that tie
 * two options together are tested after that loop, since options come in any order. Parsing stops
 * at the first error, which is returned as a sentence naming the kind of monitor.
 */
#include "controller/app/check_url.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

#include "base/quote.h"

namespace controller {
namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kDns = "dns://";

// Longest option value and host name taken; far beyond any real one.
constexpr std::size_t kMaxValue = 1024;
constexpr std::size_t kMaxHostName = 253;
constexpr auto kMaxTimeout = std::chrono::hours(1);

// The array size must match the rows: a spare slot would be filled with an empty name and code 0,
// and a lookup of an empty name would then find it.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 9> kTypes{{
    {"A", 1},
    {"NS", 2},
    {"CNAME", 5},
    {"SOA", 6},
    {"PTR", 12},
    {"MX", 15},
    {"TXT", 16},
    {"AAAA", 28},
    {"SRV", 33},
}};
constexpr std::array<std::pair<std::string_view, int>, 6> kRcodes{{
    {"NOERROR", 0},
    {"FORMERR", 1},
    {"SERVFAIL", 2},
    {"NXDOMAIN", 3},
    {"NOTIMP", 4},
    {"REFUSED", 5},
}};

// `why` must read on from "KIND monitor": Invalid("dns", "needs a host") gives "Invalid monitor
// specified: dns monitor needs a host".
base::Error Invalid(std::string_view kind, std::string_view why) {
  return base::Error(fmt::format("Invalid monitor specified: {} monitor {}", kind, why));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A printable ASCII byte that may stand in a request line unencoded.
bool UrlByte(unsigned char c) {
  // Leaves out space, control bytes, DEL and everything from 0x80 up; a space or line break would
  // end the target early in a request line.
  return c > 0x20 && c < 0x7f && c != '#';
}

// Percent-decoding of an option value; "+" stays "+".
base::Result<std::string> Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 makes it a cut escape,
    // while "%41" passes. The message is a phrase that ParseOptions completes with "option NAME
    // has".
    if (i + 2 >= s.size()) return base::Fail("a cut %-escape");
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return base::Fail("a bad %-escape");
    // "%2F" gives 2 * 16 + 15 = 47, which is "/". The loop's own ++i steps past the "%", so only
    // the two digits are skipped here.
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<int> Number(std::string_view s, int lo, int hi) {
  // Five digits are enough for the largest bound used, 65535, and cannot overflow an int. A
  // leading zero is refused, so "080" is no port.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first byte it cannot use, so it must also have reached the end of the
  // text: "80x" yields 80 but is refused.
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// A DNS host name: labels of letters, digits, "-" and "_", 1-63 bytes each.
bool HostName(std::string_view s) {
  if (s.empty() || s.size() > kMaxHostName) return false;
  std::size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      // A dot may only close a label that has bytes, which refuses ".a" and "a..b".
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label != 0;  // no empty last label ("a..", "a.")
}

// `port` stays empty when the text names none, so each parser can put in the default of its own
// scheme.
struct Authority {
  base::IPAddr addr;
  std::optional<std::uint16_t> port;
};

base::Result<Authority> ParseAuthority(std::string_view kind, std::string_view a) {
  if (a.empty()) return base::Fail(Invalid(kind, "needs a host"));
  if (a.find('@') != std::string_view::npos)
    return base::Fail(Invalid(kind, "takes no user or password"));
  Authority out;
  std::string_view host = a, port;
  if (a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return base::Fail(Invalid(kind, "has an unclosed ["));
    host = a.substr(1, close - 1);
    auto rest = a.substr(close + 1);
    // "[::1]" leaves nothing here, so the port stays unset; "[::1]:8080" leaves ":8080".
    if (!rest.empty()) {
      if (rest.front() != ':') return base::Fail(Invalid(kind, "has text after its address"));
      port = rest.substr(1);
      if (port.empty()) return base::Fail(Invalid(kind, "has an empty port"));
    }
    out.addr = base::ParseIP(host);
    if (!out.addr.Is6()) return base::Fail(Invalid(kind, "needs an IPv6 address in brackets"));
  } else {
    // The last colon starts the port. An IPv6 address without brackets is cut there too:
    // "2001:db8::1" becomes host "2001:db8:" and port "1", and fails the address test below.
    if (auto colon = a.rfind(':'); colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      if (port.empty()) return base::Fail(Invalid(kind, "has an empty port"));
    }
    if (host.empty()) return base::Fail(Invalid(kind, "needs a host"));
    out.addr = base::ParseIP(host);
    if (!out.addr.IsSet() || !out.addr.Is4()) {
      // A well-formed name gets its own message, which points to the host option; other text is
      // reported as a bad host.
      if (HostName(host))
        return base::Fail(
            Invalid(kind, fmt::format("needs an address, not the name {} (name the host in "
                                      "#host=NAME)",
                                      base::GoQuote(host))));
      return base::Fail(Invalid(kind, fmt::format("has a bad host {}", base::GoQuote(host))));
    }
  }
  // Empty here means that no port was written, since a colon with nothing after it was refused
  // above.
  if (!port.empty()) {
    auto p = Number(port, 1, 65535);
    if (!p) return base::Fail(Invalid(kind, fmt::format("has a bad port {}", base::GoQuote(port))));
    out.port = std::uint16_t(*p);
  }
  return out;
}

// The options of a fragment, in order; a bare name has an empty value and `bare` set.
struct Option {
  std::string name, value;
  bool bare = false;
};

// Splits at "&" before decoding, so "%26" puts an "&" into a value without ending it. Names are
// taken as written, not decoded. An empty fragment gives no options, but an empty item, as in
// "a=1&&b=2" or after a trailing "&", is an error.
base::Result<std::vector<Option>> ParseOptions(std::string_view kind, std::string_view fragment) {
  std::vector<Option> out;
  if (fragment.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    auto amp = fragment.find('&', start);
    auto item = fragment.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (item.empty()) return base::Fail(Invalid(kind, "has an empty option"));
    Option o;
    // The first "=" splits, so a value may hold more of them: "body=a=b" gives the value "a=b".
    auto eq = item.find('=');
    o.bare = eq == std::string_view::npos;
    o.name = std::string(item.substr(0, eq));
    if (!o.bare) {
      auto v = Decode(item.substr(eq + 1));
      if (!v) return base::Fail(Invalid(kind, fmt::format("option {} has {}", o.name, v.error())));
      // The limit counts decoded bytes, so "%41" is one.
      if (v->size() > kMaxValue)
        return base::Fail(
            Invalid(kind, fmt::format("option {} is longer than {} bytes", o.name, kMaxValue)));
      o.value = std::move(*v);
    }
    // A repeated name is refused instead of the last one winning, so the parsers' loops see each
    // name at most once.
    for (const auto& seen : out)
      if (seen.name == o.name)
        return base::Fail(Invalid(kind, fmt::format("has option '{}' twice", o.name)));
    out.push_back(std::move(o));
    if (amp == std::string_view::npos) return out;
    start = amp + 1;
  }
}

// Reads a list such as "200-299,301" into {200, 299} and {301, 301}. Ranges keep the order given
// and may overlap.
base::Result<std::vector<StatusRange>> ParseStatuses(std::string_view kind, std::string_view s) {
  std::vector<StatusRange> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = s.find(',', start);
    auto item = s.substr(start, comma == std::string_view::npos ? comma : comma - start);
    auto dash = item.find('-');
    auto lo = Number(item.substr(0, dash), 100, 599);
    // A single code is a range of one. "200-" leaves an empty upper bound, which Number refuses,
    // as it does the empty item in "200,,301".
    auto hi = dash == std::string_view::npos ? lo : Number(item.substr(dash + 1), 100, 599);
    if (!lo || !hi || *hi < *lo)
      return base::Fail(Invalid(kind, fmt::format("has a bad status {} (100-599, or a range "
                                                  "such as 200-299)",
                                                  base::GoQuote(item))));
    out.push_back({*lo, *hi});
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

base::Result<base::Duration> ParseTimeout(std::string_view kind, const std::string& s) {
  auto d = base::ParseDuration(s);
  // The failed parse is tested first, because *d may only be read when there is a value.
  if (!d || *d <= base::Duration::zero() || *d > kMaxTimeout)
    return base::Fail(
        Invalid(kind, fmt::format("has a bad timeout {} (above 0, at most 1h)", base::GoQuote(s))));
  return *d;
}

base::Error Unknown(std::string_view kind, std::string_view name) {
  return base::Error(fmt::format("unknown option '{}' in {} monitor", name, kind));
}

base::Error NeedsValue(std::string_view kind, std::string_view name) {
  return Invalid(kind, fmt::format("option {} needs a value", name));
}

// Splits "AUTHORITY/PATH#FRAGMENT" after the scheme.
struct Parts {
  std::string_view authority, path, fragment;
};

Parts Split(std::string_view rest) {
  Parts p;
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  auto slash = rest.find_first_of("/?");
  p.authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) p.path = rest.substr(slash);
  return p;
}

// The brackets keep the colons of an IPv6 address apart from the one before a port.
std::string AddressText(const base::IPAddr& a) {
  return a.Is6() ? fmt::format("[{}]", a.String()) : a.String();
}

}  // namespace

bool IsCheckUrl(std::string_view text) {
  return text.starts_with(kHttp) || text.starts_with(kHttps) || text.starts_with(kDns);
}

// The port is left out only when it is the scheme's own: 443 is dropped for https but shown for
// http. `target` is appended as it is, so it must begin with "/", as ParseHttpCheck ensures.
std::string HttpCheck::Url() const {
  const std::uint16_t standard = tls ? 443 : 80;
  std::string out = fmt::format("{}{}", tls ? kHttps : kHttp, AddressText(addr));
  if (port != standard) out += fmt::format(":{}", port);
  return out + target;
}

std::string HttpCheck::HostHeader() const {
  if (!host.empty()) return host;
  const std::uint16_t standard = tls ? 443 : 80;
  if (port == standard) return AddressText(addr);
  return fmt::format("{}:{}", AddressText(addr), port);
}

bool HttpCheck::StatusPasses(int status) const {
  // Both ends of a range count and one match is enough; an empty list passes nothing.
  for (const auto& r : statuses)
    if (status >= r.lo && status <= r.hi) return true;
  return false;
}

std::string DnsCheck::Url() const {
  std::string out = fmt::format("{}{}", kDns, AddressText(addr));
  if (port != 53) out += fmt::format(":{}", port);
  return fmt::format("{}/{}", out, name);
}

base::Result<HttpCheck> ParseHttpCheck(std::string_view text) {
  HttpCheck c;
  // Settled first, since `kind`, the length of the scheme and the default port follow from it.
  // Text with neither scheme leaves it false and is refused below as http.
  c.tls = text.starts_with(kHttps);
  const std::string_view kind = c.tls ? "https" : "http";
  if (!c.tls && !text.starts_with(kHttp)) return base::Fail(Invalid("http", "needs http://"));
  auto parts = Split(text.substr(c.tls ? kHttps.size() : kHttp.size()));
  auto auth = ParseAuthority(kind, parts.authority);
  if (!auth) return base::Fail(auth.error());
  c.addr = auth->addr;
  c.port = auth->port.value_or(c.tls ? 443 : 80);
  if (!parts.path.empty()) {
    for (unsigned char ch : parts.path)
      if (!UrlByte(ch))
        return base::Fail(Invalid(kind,
                                  "has a path with a space or control byte: "
                                  "percent-encode it"));
    // A query without a path still needs a "/" in front: "?x=1" becomes "/?x=1". With neither,
    // `target` keeps its default "/".
    c.target = parts.path.front() == '/' ? std::string(parts.path) : fmt::format("/{}", parts.path);
  }
  auto options = ParseOptions(kind, parts.fragment);
  if (!options) return base::Fail(options.error());
  for (const auto& o : *options) {
    // Handled before the value test below because `insecure` is the one option written bare. `ca`
    // goes on to that test once the scheme is known to fit.
    if (o.name == "insecure" || o.name == "ca") {
      if (!c.tls)
        return base::Fail(
            Invalid(kind, fmt::format("takes no option {}: it is for https", o.name)));
      if (o.name == "insecure") {
        if (!o.bare) return base::Fail(Invalid(kind, "option insecure takes no value"));
        c.insecure = true;
        continue;
      }
    }
    if (o.bare || o.value.empty()) return base::Fail(NeedsValue(kind, o.name));
    if (o.name == "status") {
      auto s = ParseStatuses(kind, o.value);
      if (!s) return base::Fail(s.error());
      // Replaces the default list: with status=301 alone, a 200 no longer passes.
      c.statuses = std::move(*s);
    } else if (o.name == "body") {
      c.body = o.value;
    } else if (o.name == "host") {
      if (!HostName(o.value))
        return base::Fail(
            Invalid(kind, fmt::format("has a bad host name {}", base::GoQuote(o.value))));
      c.host = o.value;
    } else if (o.name == "timeout") {
      auto d = ParseTimeout(kind, o.value);
      if (!d) return base::Fail(d.error());
      c.timeout = *d;
    } else if (o.name == "ca") {
      if (o.value.front() != '/')
        return base::Fail(Invalid(kind, "option ca needs an absolute path"));
      c.caFile = o.value;
    } else {
      return base::Fail(Unknown(kind, o.name));
    }
  }
  // Can only be judged after the loop, as either option may come first.
  if (c.insecure && !c.caFile.empty())
    return base::Fail(Invalid(kind, "takes either ca or insecure, not both"));
  return c;
}

base::Result<DnsCheck> ParseDnsCheck(std::string_view text) {
  constexpr std::string_view kind = "dns";
  if (!text.starts_with(kDns)) return base::Fail(Invalid(kind, "needs dns://"));
  auto parts = Split(text.substr(kDns.size()));
  DnsCheck c;
  auto auth = ParseAuthority(kind, parts.authority);
  if (!auth) return base::Fail(auth.error());
  c.addr = auth->addr;
  c.port = auth->port.value_or(53);
  std::string_view name = parts.path.empty() ? parts.path : parts.path.substr(1);
  if (parts.path.starts_with("?")) name = {};
  // HostName refuses an empty last label, so one trailing dot is removed first: "example.com." is
  // stored as "example.com", while "a.." still fails.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (!HostName(name))
    return base::Fail(Invalid(kind, "needs the name to query as its path: dns://ADDRESS/NAME"));
  c.name = std::string(name);
  auto options = ParseOptions(kind, parts.fragment);
  if (!options) return base::Fail(options.error());
  for (const auto& o : *options) {
    if (o.bare || o.value.empty()) {
      // A name that is not known is reported as such, not as lacking a value. A new option must be
      // added to this list as well as to the chain below.
      if (o.name != "type" && o.name != "rcode" && o.name != "answer" && o.name != "timeout")
        return base::Fail(Unknown(kind, o.name));
      return base::Fail(NeedsValue(kind, o.name));
    }
    if (o.name == "type") {
      auto t = DnsTypeCode(o.value);
      if (!t)
        return base::Fail(
            Invalid(kind, fmt::format("has an unknown record type {}", base::GoQuote(o.value))));
      c.type = *t;
    } else if (o.name == "rcode") {
      auto r = DnsRcodeCode(o.value);
      if (!r)
        return base::Fail(
            Invalid(kind, fmt::format("has an unknown rcode {}", base::GoQuote(o.value))));
      c.rcode = *r;
    } else if (o.name == "answer") {
      auto a = base::ParseIP(o.value);
      if (!a.IsSet())
        return base::Fail(
            Invalid(kind, fmt::format("has a bad answer address {}", base::GoQuote(o.value))));
      c.answer = a;
    } else if (o.name == "timeout") {
      auto d = ParseTimeout(kind, o.value);
      if (!d) return base::Fail(d.error());
      c.timeout = *d;
    } else {
      return base::Fail(Unknown(kind, o.name));
    }
  }
  // Waits for the end of the loop because `type` may follow `answer`. The type defaults to A (1),
  // so an IPv6 answer passes only with type=AAAA (28).
  if (c.answer && !((c.type == 1 && c.answer->Is4()) || (c.type == 28 && c.answer->Is6())))
    return base::Fail(
        Invalid(kind, "takes an answer address only for type A (IPv4) or AAAA (IPv6)"));
  return c;
}

// Names match by exact case: "AAAA" gives 28, "aaaa" gives nothing.
std::optional<std::uint16_t> DnsTypeCode(std::string_view name) {
  for (const auto& [n, code] : kTypes)
    if (n == name) return code;
  return std::nullopt;
}

// A number outside the table still gets a readable name: 65 gives "TYPE65".
std::string DnsTypeName(std::uint16_t type) {
  for (const auto& [n, code] : kTypes)
    if (code == type) return std::string(n);
  return fmt::format("TYPE{}", type);
}

std::optional<int> DnsRcodeCode(std::string_view name) {
  for (const auto& [n, code] : kRcodes)
    if (n == name) return code;
  return std::nullopt;
}

std::string DnsRcodeName(int rcode) {
  for (const auto& [n, code] : kRcodes)
    if (code == rcode) return std::string(n);
  return fmt::format("RCODE{}", rcode);
}

}  // namespace controller
