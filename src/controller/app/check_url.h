#pragma once
// The grammar of monitors written as URLs: HTTP and HTTPS checks, and DNS checks.
//
//   http://ADDRESS[:PORT][/PATH[?QUERY]][#OPTIONS]
//   https://ADDRESS[:PORT][/PATH[?QUERY]][#OPTIONS]
//   dns://ADDRESS[:PORT]/NAME[#OPTIONS]
//
// ADDRESS is an IPv4 address or an IPv6 address in brackets: a check never resolves a name (a
// lookup would block, and what it answers could send the check anywhere). OPTIONS are
// NAME=VALUE pairs joined by "&", percent-encoded like a query, never sent:
//   http, https: status=200-299,301  body=TEXT  host=NAME  timeout=2s
//   https only:  ca=/path/ca.pem  insecure
//   dns:         type=A  rcode=NOERROR  answer=ADDRESS  timeout=2s
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/ip.h"

namespace controller {

// A check's first 64 kB of body are searched for its `body` text; the rest is not read.
inline constexpr std::size_t kHttpBodyWindow = 64 * 1024;

struct StatusRange {
  int lo = 200, hi = 299;
  bool operator==(const StatusRange&) const = default;
};

struct HttpCheck {
  bool tls = false;
  base::IPAddr addr;
  std::uint16_t port = 0;
  std::string target = "/";               // the path and query, as the request line sends them
  std::vector<StatusRange> statuses{{}};  // default: 200-299
  std::optional<std::string> body;        // passes only when the body contains it
  std::string host;                       // Host header and TLS server name; empty: the address
  std::optional<base::Duration> timeout;
  std::string caFile;  // https: trust these instead of the system's authorities
  bool insecure = false;
  bool operator==(const HttpCheck&) const = default;

  // The URL without its options, as reasons name it.
  std::string Url() const;
  // The name the request's Host header carries.
  std::string HostHeader() const;
  bool StatusPasses(int status) const;
};

struct DnsCheck {
  base::IPAddr addr;
  std::uint16_t port = 53;
  std::string name;        // the query name, without its trailing dot
  std::uint16_t type = 1;  // A
  int rcode = 0;           // NOERROR
  std::optional<base::IPAddr> answer;
  std::optional<base::Duration> timeout;
  bool operator==(const DnsCheck&) const = default;

  std::string Url() const;
};

// True for texts that start with a scheme this grammar knows ("http://", "https://", "dns://").
bool IsCheckUrl(std::string_view text);

base::Result<HttpCheck> ParseHttpCheck(std::string_view text);
base::Result<DnsCheck> ParseDnsCheck(std::string_view text);

// Record type and response code names and numbers (A, AAAA, CNAME, MX, NS, PTR, SOA, SRV, TXT;
// NOERROR, FORMERR, SERVFAIL, NXDOMAIN, NOTIMP, REFUSED).
std::optional<std::uint16_t> DnsTypeCode(std::string_view name);
std::string DnsTypeName(std::uint16_t type);
std::optional<int> DnsRcodeCode(std::string_view name);
std::string DnsRcodeName(int rcode);

}  // namespace controller
