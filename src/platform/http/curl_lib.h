#pragma once
// libcurl, loaded with dlopen while something uses it and unloaded after the last user.
//
// `up` runs for hours as a local proxy but needs libcurl only for a few requests at start;
// linked in, libcurl and the libraries it pulls in would stay mapped (and counted in the
// resident memory) for the whole run. Here "libcurl.so.4" is loaded on the first Acquire,
// curl_global_init runs once per load, and when the last CurlLib goes, curl_global_cleanup runs
// and the library is closed. The headers still give the types and constants.
//
// Users never set CURLOPT_QUICK_EXIT: without it libcurl waits for its resolver threads when a
// handle is cleaned up, so no thread runs libcurl's code once the last CurlLib is gone.
//
// Thread-safe: Acquire and the copying and destruction of CurlLib objects may happen on any
// number of threads at once; a load and an unload never overlap.
#include <utility>

#include <curl/curl.h>

#include "base/result.h"

namespace platform::http {

// The libcurl functions this tree calls, resolved from the loaded library. Named without the
// "curl_" prefix, since libcurl's headers define some of those names as macros.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// One reference to the loaded library; a copy is another reference, and a move leaves the
// source empty. Everything obtained through it (handles, lists, strings) must be released before
// the last reference goes.
class CurlLib {
 public:
  CurlLib(const CurlLib& other);
  CurlLib(CurlLib&& other) noexcept : api_(std::exchange(other.api_, nullptr)) {}
  CurlLib& operator=(CurlLib other) noexcept {
    std::swap(api_, other.api_);
    return *this;
  }
  ~CurlLib();

  // REQUIRES: not moved from.
  const CurlApi* operator->() const { return api_; }
  const CurlApi& operator*() const { return *api_; }

 private:
  friend base::Result<CurlLib> AcquireCurl();
  // Takes over a reference already counted.
  explicit CurlLib(const CurlApi* api) : api_(api) {}
  const CurlApi* api_;  // null once moved from
};

// A reference to libcurl, loading it first when nothing holds it. Errors: the library or one
// of its functions cannot be found ("cannot load libcurl.so.4: <reason>", "libcurl.so.4 has no
// curl_url: <reason>"), or curl_global_init fails ("cannot initialise libcurl").
base::Result<CurlLib> AcquireCurl();

// Deleters for what libcurl hands out, each with the library it came from.
template <typename T, auto Release>
struct CurlDeleter {
  const CurlApi* curl;
  void operator()(T* p) const { (curl->*Release)(p); }
};
using CurlEasyDeleter = CurlDeleter<CURL, &CurlApi::easy_cleanup>;
using CurlSlistDeleter = CurlDeleter<curl_slist, &CurlApi::slist_free_all>;
using CurlUrlDeleter = CurlDeleter<CURLU, &CurlApi::url_cleanup>;
using CurlFreeDeleter = CurlDeleter<char, &CurlApi::free>;

}  // namespace platform::http
