#pragma once
// libcurl, loaded when the first Consul client is made instead of at start: an agent that
// does not use Consul never maps it, nor the TLS, Kerberos, LDAP and compression libraries
// it pulls in (about 5 MiB of every agent's resident memory).
#include <curl/curl.h>

#include "base/error.h"

namespace controller {

// The libcurl functions the Consul client calls; curl_global_init has run.
struct CurlLibrary {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
};

// Loads libcurl on the first call (every later call answers the same); an error names the
// library and what the loader said. Safe from any thread.
base::Result<const CurlLibrary*> Curl();

}  // namespace controller
