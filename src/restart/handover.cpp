/*
 * Carries state and open descriptors across an exec of the same process. WriteHandover encodes a
 * Handover as JSON into a sealed memfd; ReleaseForExec then lets that memfd and the descriptors it
 * names survive the exec and puts the memfd's number in the environment. In the new image
 * TakeHandover follows the variable, checks the memfd and decodes the record. When the exec fails,
 * RestoreAfterFailedExec undoes the release. Encode and Decode must change together, with
 * kHandoverVersion marking the layout.
 */
#include "restart/handover.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "base/errno_text.h"

namespace restart {

namespace {

using Json = nlohmann::json;

// Strict readers: the field must be there with exactly this type.
base::Result<const Json*> Field(const Json& j, const char* key, Json::value_t type) {
  auto it = j.find(key);
  if (it == j.end()) return base::Fail("handover record: {} is missing", key);
  // The parser stores non-negative integers as unsigned, so 7 arrives as number_unsigned and -1 as
  // number_integer; both count as integers here.
  const bool ok = it->type() == type || (type == Json::value_t::number_integer &&
                                         it->type() == Json::value_t::number_unsigned);
  if (!ok) return base::Fail("handover record: {} has the wrong type", key);
  return &*it;
}

base::Result<std::string> Text(const Json& j, const char* key) {
  auto f = Field(j, key, Json::value_t::string);
  if (!f) return base::Fail(f.error());
  return (*f)->get<std::string>();
}

base::Result<std::int64_t> Int(const Json& j, const char* key) {
  auto f = Field(j, key, Json::value_t::number_integer);
  if (!f) return base::Fail(f.error());
  // Without this check a value of 2^63 or more would wrap to a negative number in the conversion
  // below.
  if ((*f)->is_number_unsigned() && (*f)->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
    return base::Fail("handover record: {} is out of range", key);
  return (*f)->get<std::int64_t>();
}

base::Result<const Json*> Array(const Json& j, const char* key) {
  return Field(j, key, Json::value_t::array);
}

base::Result<int> Descriptor(std::int64_t n, const char* what) {
  // 0 to 2 are the standard streams, so a record naming one of them is refused, as is a number
  // that does not fit an int.
  if (n < 3 || n > INT_MAX)
    return base::Fail("handover record: {} {} is not a descriptor", what, n);
  return int(n);
}

// Text fields are stored as hex so that any bytes survive JSON, which wants UTF-8.
std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * s.size());
  // The bytes are taken as unsigned so that one above 127 still gives table indexes from 0 to 15:
  // byte 255 becomes ff.
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

base::Result<std::string> Unhex(const Json& j, const char* key) {
  auto hex = Text(j, key);
  if (!hex) return hex;
  if (hex->size() % 2) return base::Fail("handover record: {} is not hex", key);
  // Two digits make one byte, so "6170" gives "ap". The odd-length check above keeps each pair
  // inside the string.
  std::string out(hex->size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex->data() + 2 * i, hex->data() + 2 * i + 2, v, 16);
    // Both digits must be consumed: for "6x" from_chars succeeds but stops after the 6, and only
    // the pointer shows it.
    if (ec != std::errc() || p != hex->data() + 2 * i + 2)
      return base::Fail("handover record: {} is not hex", key);
    out[i] = char(v);
  }
  return out;
}

}  // namespace

// The one list of descriptors that must cross the exec: ReleaseForExec and RestoreAfterFailedExec
// walk it, and Decode checks it for duplicates. A new descriptor field has to be added here, or it
// is closed by the exec. Negative numbers mean absent and are left out.
std::vector<int> Handover::Descriptors() const {
  std::vector<int> out;
  if (apiListener >= 0) out.push_back(apiListener);
  out.insert(out.end(), bfdFds.begin(), bfdFds.end());
  if (replacedBinary >= 0) out.push_back(replacedBinary);
  return out;
}

std::string Encode(const Handover& h) {
  Json j = Json::object();
  j["version"] = kHandoverVersion;
  j["restarted_at_ms"] = h.restartedAtMs;
  j["api_listener"] = h.apiListener;
  j["api_listen_addr"] = Hex(h.apiListenAddr);
  j["bfd_state"] = Hex(h.bfdState);
  j["bfd_fds"] = h.bfdFds;
  Json apps = Json::array();
  for (const auto& a : h.apps) apps.push_back({{"name", Hex(a.name)}, {"query", Hex(a.query)}});
  j["apps"] = std::move(apps);
  for (auto [key, names] :
       {std::pair{"awaited_apps", &h.awaitedApps}, std::pair{"drain_requests", &h.drainRequests}}) {
    Json list = Json::array();
    for (const auto& name : *names) list.push_back(Hex(name));
    j[key] = std::move(list);
  }
  Json peers = Json::array();
  // Addresses and families go in as plain strings, not hex, so they must be valid UTF-8 or dump
  // throws.
  for (const auto& p : h.peers) peers.push_back({{"address", p.address}, {"families", p.families}});
  j["peers"] = std::move(peers);
  // Left out when there is none; Decode takes a missing key as absent and refuses a negative
  // number.
  if (h.replacedBinary >= 0) j["replaced_binary"] = h.replacedBinary;
  return j.dump();
}

base::Result<Handover> Decode(std::string_view text) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next line turns
  // into an error.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("handover record: not a JSON object");
  auto version = Int(j, "version");
  if (!version) return base::Fail(version.error());
  // Only an exact match is read; there is no conversion from another layout, so any other version
  // makes the whole record fail.
  if (*version != kHandoverVersion)
    return base::Fail("handover record: version {} is not {}", *version, kHandoverVersion);
  Handover h;
  auto at = Int(j, "restarted_at_ms");
  if (!at) return base::Fail(at.error());
  h.restartedAtMs = *at;
  auto api = Int(j, "api_listener");
  if (!api) return base::Fail(api.error());
  // -1 is what Encode writes when there is no listener; any other value must pass as a descriptor.
  if (*api != -1) {
    auto fd = Descriptor(*api, "api_listener");
    if (!fd) return base::Fail(fd.error());
    h.apiListener = *fd;
  }
  auto addr = Unhex(j, "api_listen_addr");
  if (!addr) return base::Fail(addr.error());
  h.apiListenAddr = std::move(*addr);
  auto bfd = Unhex(j, "bfd_state");
  if (!bfd) return base::Fail(bfd.error());
  h.bfdState = std::move(*bfd);
  auto fds = Array(j, "bfd_fds");
  if (!fds) return base::Fail(fds.error());
  for (const auto& v : **fds) {
    if (!v.is_number_integer()) return base::Fail("handover record: bfd_fds holds a non-number");
    // An unsigned value too large for int64 turns negative here, and Descriptor refuses it.
    auto fd = Descriptor(v.get<std::int64_t>(), "bfd_fds");
    if (!fd) return base::Fail(fd.error());
    h.bfdFds.push_back(*fd);
  }
  auto apps = Array(j, "apps");
  if (!apps) return base::Fail(apps.error());
  for (const auto& a : **apps) {
    if (!a.is_object()) return base::Fail("handover record: apps holds a non-object");
    ApiApp app;
    auto name = Unhex(a, "name");
    if (!name) return base::Fail(name.error());
    auto query = Unhex(a, "query");
    if (!query) return base::Fail(query.error());
    if (name->empty()) return base::Fail("handover record: an app without a name");
    h.apps.push_back({std::move(*name), std::move(*query)});
  }
  for (auto [key, names] :
       {std::pair{"awaited_apps", &h.awaitedApps}, std::pair{"drain_requests", &h.drainRequests}}) {
    auto list = Array(j, key);
    if (!list) return base::Fail(list.error());
    for (const auto& a : **list) {
      // Unhex reads a field of an object, so the bare list element is wrapped in one. An element
      // that is not a string then fails the type check there.
      Json holder = {{"name", a}};
      auto name = Unhex(holder, "name");
      if (!name || name->empty()) return base::Fail("handover record: {} holds a bad name", key);
      names->push_back(std::move(*name));
    }
  }
  auto peers = Array(j, "peers");
  if (!peers) return base::Fail(peers.error());
  for (const auto& p : **peers) {
    if (!p.is_object()) return base::Fail("handover record: peers holds a non-object");
    PeerKept kept;
    auto address = Text(p, "address");
    if (!address) return base::Fail(address.error());
    kept.address = std::move(*address);
    auto families = Array(p, "families");
    if (!families) return base::Fail(families.error());
    for (const auto& f : **families) {
      if (!f.is_string() || (f != "ipv4" && f != "ipv6"))
        return base::Fail("handover record: a family other than ipv4 and ipv6");
      kept.families.push_back(f.get<std::string>());
    }
    h.peers.push_back(std::move(kept));
  }
  if (j.contains("replaced_binary")) {
    auto n = Int(j, "replaced_binary");
    if (!n) return base::Fail(n.error());
    auto fd = Descriptor(*n, "replaced_binary");
    if (!fd) return base::Fail(fd.error());
    h.replacedBinary = *fd;
  }
  // One number in two roles would let closing or using it for one role disturb the other:
  // api_listener 7 with bfd_fds [7] is refused.
  std::set<int> seen;
  for (int fd : h.Descriptors())
    if (!seen.insert(fd).second)
      return base::Fail("handover record: descriptor {} is named twice", fd);
  return h;
}

// The caller owns the returned memfd; on an error return UniqueFd closes it. It stays
// close-on-exec until ReleaseForExec.
base::Result<base::UniqueFd> WriteHandover(const Handover& h) {
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would be refused.
  base::UniqueFd fd(::memfd_create("vipagent-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return base::Fail("memfd_create: {}", base::ErrnoText(errno));
  const std::string text = Encode(h);
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from done until all of it is in.
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("writing the handover record: {}", base::ErrnoText(errno));
    done += std::size_t(n);
  }
  // Sealed: the new process reads exactly what was written.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return base::Fail("sealing the handover record: {}", base::ErrnoText(errno));
  return fd;
}

// Call this just before the exec: from here on, any child the process starts would inherit these
// descriptors too. If the exec returns, RestoreAfterFailedExec must follow with the same
// arguments.
base::Result<void> ReleaseForExec(int memfd, const Handover& h) {
  base::SetCloseOnExec(memfd, false);
  for (int fd : h.Descriptors()) base::SetCloseOnExec(fd, false);
  if (::setenv(kHandoverVariable, std::to_string(memfd).c_str(), 1) != 0) {
    RestoreAfterFailedExec(memfd, h);
    return base::Fail("setenv: {}", base::ErrnoText(errno));
  }
  return base::Ok();
}

void RestoreAfterFailedExec(int memfd, const Handover& h) {
  ::unsetenv(kHandoverVariable);
  // The flags go back on so that programs started later do not inherit the memfd or the
  // descriptors.
  base::SetCloseOnExec(memfd, true);
  for (int fd : h.Descriptors()) base::SetCloseOnExec(fd, true);
}

// Has three outcomes: no variable gives an empty optional, an ordinary start; a usable record
// gives a Handover; anything else is an error. The variable is removed in the last two cases, so a
// second call finds nothing.
base::Result<std::optional<Handover>> TakeHandover() {
  const char* value = std::getenv(kHandoverVariable);
  if (!value) return std::optional<Handover>{};
  // Copied because the pointer from getenv may not be used after unsetenv.
  const std::string text = value;
  ::unsetenv(kHandoverVariable);  // no check or child sees it
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // The whole text must be the number, so "7x" is refused, and so are the standard streams.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || fd < 3)
    return base::Fail("{}={:?} is not a descriptor number", kHandoverVariable, text);
  // Only our own sealed memfd: a descriptor of anything else is not read, nor closed.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // F_GET_SEALS fails on descriptors that do not support seals, such as sockets. Requiring the
  // write seal means the contents can no longer change while they are read.
  if (seals < 0 || (seals & F_SEAL_WRITE) == 0)
    return base::Fail("{}={} is not a sealed handover record", kHandoverVariable, text);
  // Ownership starts only after the seal check; from here every return closes the memfd.
  base::UniqueFd owned(fd);
  base::SetCloseOnExec(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return base::Fail("{}={}: not a regular memory file", kHandoverVariable, text);
  // Checked before the buffer is allocated, so the size of the file cannot force a huge
  // allocation.
  if (std::size_t(st.st_size) > kMaxHandoverBytes)
    return base::Fail("{}={}: {} bytes is more than a handover record holds", kHandoverVariable,
                      text, st.st_size);
  std::string record(std::size_t(st.st_size), '\0');
  std::size_t done = 0;
  while (done < record.size()) {
    // The writer left the shared file offset at the end of the record, and it survives the exec;
    // pread gives its own offset and so starts at byte 0.
    ssize_t n = ::pread(fd, record.data() + done, record.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("reading the handover record: {}", base::ErrnoText(errno));
    done += std::size_t(n);
  }
  auto h = Decode(record);
  if (!h) return base::Fail(h.error());
  return std::optional<Handover>{std::move(*h)};
}

// An open descriptor keeps the binary's inode alive even after the file is replaced or deleted. On
// failure the result holds no descriptor.
base::UniqueFd HoldOwnBinary() {
  return base::UniqueFd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
}

void ReleaseReplacedBinary(int fd) {
  struct stat st {};
  // The number is closed only if it refers to a regular file; a socket or pipe under it is left
  // open. A negative number is ignored.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::close(fd);
}

// SO_ACCEPTCONN is 1 only after listen, so a bound or connected socket fails. The type is checked
// as well because SOCK_SEQPACKET sockets can also listen. A descriptor that is no socket fails the
// first getsockopt and gives false.
bool IsListeningSocket(int fd) {
  int accepting = 0;
  socklen_t len = sizeof(accepting);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) return false;
  int type = 0;
  len = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
  return accepting == 1 && type == SOCK_STREAM;
}

}  // namespace restart
