#include "controller/consul/curl_library.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace controller {
namespace {

// The name of the library's ABI since 2006 (what Debian's libcurl4 package installs).
constexpr const char* kLibrary = "libcurl.so.4";

base::Result<const CurlLibrary*> load() {
  // Never unloaded: clients on any thread hold its functions until the agent exits.
  void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return base::Fail("cannot load {}: {}", kLibrary, ::dlerror());
  static CurlLibrary lib{};
  std::string missing;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
    if (fn == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
  };
  bind(lib.easy_init, "curl_easy_init");
  bind(lib.easy_cleanup, "curl_easy_cleanup");
  bind(lib.easy_setopt, "curl_easy_setopt");
  bind(lib.easy_getinfo, "curl_easy_getinfo");
  bind(lib.easy_strerror, "curl_easy_strerror");
  bind(lib.slist_append, "curl_slist_append");
  bind(lib.slist_free_all, "curl_slist_free_all");
  bind(lib.multi_init, "curl_multi_init");
  bind(lib.multi_cleanup, "curl_multi_cleanup");
  bind(lib.multi_add_handle, "curl_multi_add_handle");
  bind(lib.multi_remove_handle, "curl_multi_remove_handle");
  bind(lib.multi_perform, "curl_multi_perform");
  bind(lib.multi_info_read, "curl_multi_info_read");
  bind(lib.multi_poll, "curl_multi_poll");
  bind(lib.multi_wakeup, "curl_multi_wakeup");
  decltype(&curl_global_init) globalInit = nullptr;
  bind(globalInit, "curl_global_init");
  if (!missing.empty()) return base::Fail("{} lacks {}", kLibrary, missing);
  // Not thread-safe in itself; runs once, inside the static initialisation below.
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return base::Fail("{}: curl_global_init failed with code {}", kLibrary, int(rc));
  return &lib;
}

}  // namespace

base::Result<const CurlLibrary*> Curl() {
  static const base::Result<const CurlLibrary*> lib = load();
  return lib;
}

}  // namespace controller
