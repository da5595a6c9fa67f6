// The HTTP client of the Consul link: libcurl with one easy handle per request, so every
// thread may call Get at the same time without sharing any curl state.
#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "controller/consul/consul.h"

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

// curl_global_init is not thread-safe; every client shares one initialisation.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

class CurlClient final : public Clienter {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) { initCurlOnce(); }

  base::Result<HttpResponse> Get(const std::string& url) override {
    if (!hasHttpScheme(url)) return base::Fail("Get \"{}\": unsupported protocol scheme", url);
    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) return base::Fail("Get \"{}\": cannot create a curl handle", url);

    Body body;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // The whole request, connecting, redirects and body included, counts against the limit.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    // Time-outs through signals do not work with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    if (body.tooLarge) return base::Fail("Get \"{}\": answer larger than {} bytes", url, kMaxBody);
    if (rc != CURLE_OK) {
      std::string_view why = errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc);
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.remove_suffix(1);
      return base::Fail("Get \"{}\": {}", url, why);
    }
    HttpResponse resp;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    resp.body = std::move(body.data);
    return resp;
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<Clienter> NewHttpClient(std::chrono::milliseconds timeout) {
  return std::make_unique<CurlClient>(timeout);
}

}  // namespace controller
