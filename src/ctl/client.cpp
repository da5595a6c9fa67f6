/*
 * Settles the agent's address once, then sends GET requests to it through libcurl and returns
 * status code and body. Clients come from Make, which stores either a TCP base URL worked out by
 * BaseUrl or a socket path; Get only reads them. Each Get uses a curl handle of its own, so no
 * connection is carried from call to call. An HTTP error status is an ordinary answer here, left
 * for the caller to judge.
 */
#include "ctl/client.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace ctl {
namespace {

// libcurl may deliver a body in several pieces, none of them NUL-terminated, so each is appended
// by its length. Returning a different count would make libcurl abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The base URL of a TCP listen address as a client reaches it: the wildcard becomes loopback.
// "http://host:port" is taken as it is, without a trailing path.
base::Result<std::string> BaseUrl(std::string addr) {
  if (addr.starts_with("http://")) {
    addr.erase(0, 7);
    if (auto slash = addr.find('/'); slash != std::string::npos) addr.resize(slash);
    if (addr.empty()) return base::Fail("no host in the address http://");
  } else if (addr.find("://") != std::string::npos) {
    return base::Fail("cannot use the address {}: want host:port, http://host:port or unix:/path",
                      addr);
  }
  // The last colon splits host from port unless a bracket closes after it: "[::1]" has no port and
  // gets 80, while "[::]:8080" splits into "[::]" and "8080" and ends as host [::1], port 8080.
  auto colon = addr.rfind(':');
  if (colon != std::string::npos && addr.find(']', colon) != std::string::npos)
    colon = std::string::npos;  // "[v6]" without a port
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? "80" : addr.substr(colon + 1);
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  if (port.empty()) port = "80";
  return fmt::format("http://{}:{}", host, port);
}

}  // namespace

base::Result<ApiClient> ApiClient::Make(const std::string& addr, std::string token) {
  ApiClient c;
  c.token_ = std::move(token);
  if (addr.starts_with("unix:")) {
    c.unixPath_ = addr.substr(5);
    if (c.unixPath_.empty()) return base::Fail("no path in the address unix:");
    // The URL still needs a host, but the connection goes to the socket path.
    c.base_ = "http://localhost";
    c.where_ = addr;
    return c;
  }
  auto base = BaseUrl(addr);
  if (!base) return base::Fail(base.error());
  c.base_ = *base;
  c.where_ = c.base_;
  return c;
}

base::Result<Answer> ApiClient::Get(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return base::Fail("cannot start an HTTP client");
  std::string url = base_ + path;
  // Names and values are escaped separately, so an "&" or "=" inside a value cannot split it into
  // further fields.
  for (std::size_t i = 0; i < query.size(); ++i) {
    std::unique_ptr<char, decltype(&curl_free)> k(
        curl_easy_escape(curl.get(), query[i].first.c_str(), int(query[i].first.size())),
        &curl_free);
    std::unique_ptr<char, decltype(&curl_free)> v(
        curl_easy_escape(curl.get(), query[i].second.c_str(), int(query[i].second.size())),
        &curl_free);
    url += fmt::format("{}{}={}", i == 0 ? "?" : "&", k.get(), v.get());
  }
  Answer a;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &a.body);
  if (!unixPath_.empty()) curl_easy_setopt(curl.get(), CURLOPT_UNIX_SOCKET_PATH, unixPath_.c_str());
  // libcurl keeps only a pointer to this list, so it has to live until curl_easy_perform returns;
  // the list holds its own copy of the header text.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  if (!token_.empty()) {
    std::string auth = "Authorization: Bearer " + token_;
    headers.reset(curl_slist_append(nullptr, auth.c_str()));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  }
  if (CURLcode rc = curl_easy_perform(curl.get()); rc != CURLE_OK)
    return base::Fail("cannot reach the agent at {}: {}", where_, curl_easy_strerror(rc));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &a.status);
  return a;
}

}  // namespace ctl
