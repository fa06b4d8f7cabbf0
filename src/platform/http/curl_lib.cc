#include "platform/http/curl_lib.h"

#include <mutex>
#include <string>

#include <dlfcn.h>

namespace platform::http {
namespace {

constexpr char kLibrary[] = "libcurl.so.4";

struct Loaded {
  std::mutex mu;  // guards users, library and api; held through every load and unload
  int users = 0;
  void* library = nullptr;  // from dlopen while users > 0
  CurlApi api{};
};

// Never destroyed: a reference may still be released while the process exits.
Loaded& State() {
  static Loaded& state = *new Loaded;
  return state;
}

std::string LoaderError() {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "unknown error";
}

template <typename F>
base::Result<> Resolve(void* library, const char* name, F& out) {
  dlerror();  // clears an earlier error, so that a null symbol is told apart from a failure
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    return base::Error::Msg(std::string(kLibrary) + " has no " + name + ": " + LoaderError());
  }
  out = reinterpret_cast<F>(symbol);
  return {};
}

base::Result<> ResolveAll(void* library, CurlApi& api) {
  for (base::Result<> r :
       {Resolve(library, "curl_global_init", api.global_init),
        Resolve(library, "curl_global_cleanup", api.global_cleanup),
        Resolve(library, "curl_easy_init", api.easy_init),
        Resolve(library, "curl_easy_setopt", api.easy_setopt),
        Resolve(library, "curl_easy_perform", api.easy_perform),
        Resolve(library, "curl_easy_getinfo", api.easy_getinfo),
        Resolve(library, "curl_easy_cleanup", api.easy_cleanup),
        Resolve(library, "curl_easy_strerror", api.easy_strerror),
        Resolve(library, "curl_slist_append", api.slist_append),
        Resolve(library, "curl_slist_free_all", api.slist_free_all),
        Resolve(library, "curl_url", api.url), Resolve(library, "curl_url_set", api.url_set),
        Resolve(library, "curl_url_get", api.url_get),
        Resolve(library, "curl_url_cleanup", api.url_cleanup),
        Resolve(library, "curl_url_strerror", api.url_strerror),
        Resolve(library, "curl_free", api.free)}) {
    if (!r) return r;
  }
  return {};
}

// REQUIRES: state.mu held and state.users == 0.
base::Result<> Load(Loaded& state) {
  // RTLD_LOCAL keeps libcurl's symbols, and those of the libraries it pulls in, out of the
  // global namespace, so that nothing else binds to them and closing really unloads them.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return base::Error::Msg(std::string("cannot load ") + kLibrary + ": " + LoaderError());
  }
  CurlApi api{};
  if (base::Result<> r = ResolveAll(library, api); !r) {
    dlclose(library);
    return r;
  }
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    dlclose(library);
    return base::Error::Msg("cannot initialise libcurl");
  }
  state.library = library;
  state.api = api;
  return {};
}

void AddUser() {
  Loaded& state = State();
  std::lock_guard lock(state.mu);
  ++state.users;
}

void DropUser() {
  Loaded& state = State();
  std::lock_guard lock(state.mu);
  if (--state.users > 0) return;
  state.api.global_cleanup();
  dlclose(state.library);
  state.library = nullptr;
  state.api = CurlApi{};
}

}  // namespace

base::Result<CurlLib> AcquireCurl() {
  Loaded& state = State();
  std::lock_guard lock(state.mu);
  if (state.users == 0) {
    if (base::Result<> r = Load(state); !r) return r.error();
  }
  ++state.users;
  return CurlLib(&state.api);  // moved out: no second count under the lock
}

CurlLib::CurlLib(const CurlLib& other) : api_(other.api_) {
  if (api_ != nullptr) AddUser();
}

CurlLib::~CurlLib() {
  if (api_ != nullptr) DropUser();
}

}  // namespace platform::http
