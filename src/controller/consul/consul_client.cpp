// The HTTP client of the Consul link: libcurl (loaded by the first client) with one easy
// handle per request, so every thread may call Get at the same time without sharing any
// curl state. The ACL token and the TLS files come from the environment variables Consul's
// own CLI reads.

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "controller/consul/consul.h"
#include "controller/consul/curl_library.h"

namespace controller {
namespace {

// An answer larger than this is refused instead of held in memory; Consul's answers for one
// node or one service are far smaller.
constexpr std::size_t kMaxBody = 64u << 20;

struct Body {
  std::string data;
  bool tooLarge = false;
};

std::size_t appendBody(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  std::size_t n = size * nmemb;
  if (body->data.size() + n > kMaxBody) {
    body->tooLarge = true;
    return 0;  // makes curl abort the transfer with CURLE_WRITE_ERROR
  }
  body->data.append(ptr, n);
  return n;
}

// Only http and https are spoken; without a scheme curl would guess one, and the link's
// contract is that such an address fails.
bool hasHttpScheme(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

// The deleters run only for handles the loaded library made.
struct EasyDeleter {
  void operator()(CURL* h) const { (*Curl())->easy_cleanup(h); }
};

struct MultiDeleter {
  void operator()(CURLM* m) const { (*Curl())->multi_cleanup(m); }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { (*Curl())->slist_free_all(l); }
};

// No program the agent starts inherits a Consul connection.
int closeOnExec(void*, curl_socket_t fd, curlsocktype) {
  base::SetCloseOnExec(fd);
  return CURL_SOCKOPT_OK;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "https://HOST:PORT/..." -> HOST and PORT (443 when absent), for CONSUL_TLS_SERVER_NAME.
struct Authority {
  std::string host, port;
  std::size_t begin = 0, end = 0;  // of HOST[:PORT] in the URL
};
std::optional<Authority> authorityOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  Authority a;
  a.begin = scheme + 3;
  a.end = url.find_first_of("/?#", a.begin);
  if (a.end == std::string_view::npos) a.end = url.size();
  std::string_view hp = url.substr(a.begin, a.end - a.begin);
  if (hp.find('@') != std::string_view::npos) return std::nullopt;
  std::size_t colon = hp.starts_with('[') ? hp.find("]:") : hp.rfind(':');
  if (colon != std::string_view::npos && hp.starts_with('[')) ++colon;
  if (colon == std::string_view::npos) {
    a.host = hp;
    a.port = url.starts_with("https") ? "443" : "80";
  } else {
    a.host = hp.substr(0, colon);
    a.port = hp.substr(colon + 1);
  }
  return a;
}

}  // namespace

base::Result<ConsulSettings> ConsulSettingsFromEnv() {
  ConsulSettings s;
  // As Consul's CLI: the token itself wins over a file that holds one.
  s.token = env("CONSUL_HTTP_TOKEN");
  if (std::string file = env("CONSUL_HTTP_TOKEN_FILE"); s.token.empty() && !file.empty()) {
    std::ifstream in(file);
    if (!in) return base::Fail("Unable to read CONSUL_HTTP_TOKEN_FILE {}", file);
    std::stringstream text;
    text << in.rdbuf();
    s.token = text.str();
    while (!s.token.empty() && std::isspace(static_cast<unsigned char>(s.token.back())))
      s.token.pop_back();
    while (!s.token.empty() && std::isspace(static_cast<unsigned char>(s.token.front())))
      s.token.erase(0, 1);
  }
  if (s.token.find_first_of("\r\n") != std::string::npos)
    return base::Fail("The Consul ACL token holds a line break");
  s.caFile = env("CONSUL_CACERT");
  s.caPath = env("CONSUL_CAPATH");
  s.clientCert = env("CONSUL_CLIENT_CERT");
  s.clientKey = env("CONSUL_CLIENT_KEY");
  s.serverName = env("CONSUL_TLS_SERVER_NAME");
  return s;
}

namespace {

class CurlClient final : public Clienter {
 public:
  CurlClient(std::chrono::milliseconds timeout, base::Result<ConsulSettings> settings)
      : timeout_(timeout), settings_(std::move(settings)), curl_(Curl()) {}

  base::Result<HttpResponse> Get(const std::string& url) override {
    if (!hasHttpScheme(url)) return base::Fail("Get \"{}\": unsupported protocol scheme", url);
    if (!settings_) return base::Fail("Get \"{}\": {}", url, settings_.error());
    if (!curl_) return base::Fail("Get \"{}\": {}", url, curl_.error());
    const CurlLibrary& curl = **curl_;
    std::unique_ptr<CURL, EasyDeleter> h(curl.easy_init());
    if (!h) return base::Fail("Get \"{}\": cannot create a curl handle", url);

    Body body;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = h.get();
    curl.easy_setopt(c, CURLOPT_URL, url.c_str());
    curl.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // The whole request, connecting, redirects and body included, counts against the limit.
    curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    // Time-outs through signals do not work with threads.
    curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
    curl.easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl.easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, closeOnExec);
    const ConsulSettings& set = *settings_;
    // The token travels in a header only, never in a URL or a message.
    std::string tokenHeader;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (!set.token.empty()) {
      tokenHeader = "X-Consul-Token: " + set.token;
      headers.reset(curl.slist_append(nullptr, tokenHeader.c_str()));
      curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }
    if (!set.caFile.empty()) curl.easy_setopt(c, CURLOPT_CAINFO, set.caFile.c_str());
    if (!set.caPath.empty()) curl.easy_setopt(c, CURLOPT_CAPATH, set.caPath.c_str());
    if (!set.clientCert.empty()) curl.easy_setopt(c, CURLOPT_SSLCERT, set.clientCert.c_str());
    if (!set.clientKey.empty()) curl.easy_setopt(c, CURLOPT_SSLKEY, set.clientKey.c_str());
    // The server's certificate is checked against (and SNI names) the given name while the
    // connection goes to the address of the URL.
    std::string target = url;
    std::unique_ptr<curl_slist, SlistDeleter> connectTo;
    if (!set.serverName.empty()) {
      if (auto a = authorityOf(url)) {
        target = url.substr(0, a->begin) + set.serverName + ":" + a->port + url.substr(a->end);
        connectTo.reset(curl.slist_append(
            nullptr,
            fmt::format("{}:{}:{}:{}", set.serverName, a->port, a->host, a->port).c_str()));
        curl.easy_setopt(c, CURLOPT_URL, target.c_str());
        curl.easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
      }
    }

    CURLcode rc = perform(curl, c);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return base::Fail("Get \"{}\": cancelled", url);
    if (body.tooLarge) return base::Fail("Get \"{}\": answer larger than {} bytes", url, kMaxBody);
    if (rc != CURLE_OK) {
      std::string_view why = errbuf[0] != '\0' ? std::string_view(errbuf) : curl.easy_strerror(rc);
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.remove_suffix(1);
      return base::Fail("Get \"{}\": {}", url, why);
    }
    HttpResponse resp;
    curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    resp.body = std::move(body.data);
    return resp;
  }

  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    for (CURLM* m : running_) (*curl_)->multi_wakeup(m);
  }

 private:
  // curl_easy_perform's work through a multi handle of its own, so Cancel can wake the wait
  // and end the request at once instead of at its time-out.
  CURLcode perform(const CurlLibrary& curl, CURL* c) {
    std::unique_ptr<CURLM, MultiDeleter> m(curl.multi_init());
    if (!m) return CURLE_OUT_OF_MEMORY;
    if (curl.multi_add_handle(m.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
    {
      std::lock_guard lock(mu_);
      if (cancelled_) {
        curl.multi_remove_handle(m.get(), c);
        return CURLE_ABORTED_BY_CALLBACK;
      }
      running_.insert(m.get());
    }
    CURLcode rc = CURLE_OK;
    for (int still = 1;;) {
      if (curl.multi_perform(m.get(), &still) != CURLM_OK) {
        rc = CURLE_RECV_ERROR;
        break;
      }
      if (still == 0) {
        int left = 0;
        rc = CURLE_RECV_ERROR;
        while (CURLMsg* msg = curl.multi_info_read(m.get(), &left))
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        break;
      }
      curl.multi_poll(m.get(), nullptr, 0, 1000, nullptr);
      std::lock_guard lock(mu_);
      if (cancelled_) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
    }
    {
      std::lock_guard lock(mu_);
      running_.erase(m.get());
    }
    curl.multi_remove_handle(m.get(), c);
    return rc;
  }

  std::chrono::milliseconds timeout_;
  base::Result<ConsulSettings> settings_;
  base::Result<const CurlLibrary*> curl_;
  std::mutex mu_;
  bool cancelled_ = false;    // mu_
  std::set<CURLM*> running_;  // mu_: the requests in progress, to wake on Cancel
};

}  // namespace

std::unique_ptr<Clienter> NewHttpClient(std::chrono::milliseconds timeout) {
  return NewHttpClient(timeout, ConsulSettingsFromEnv());
}

std::unique_ptr<Clienter> NewHttpClient(std::chrono::milliseconds timeout,
                                        base::Result<ConsulSettings> settings) {
  return std::make_unique<CurlClient>(timeout, std::move(settings));
}

}  // namespace controller
