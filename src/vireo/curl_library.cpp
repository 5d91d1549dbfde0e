/*
 * Resolves every libcurl function the HTTP layer calls from a shared library opened at run time,
 * and hands out one process-wide table of those pointers. The first call to curl_library() opens
 * the library, looks up each symbol and keeps the finished table in a function-local static.
 */
#include "vireo/curl_library.hpp"

#include <dlfcn.h>

#include <string>

#include "vireo/errors.hpp"

namespace vireo {
namespace {

// dlsym gives a null pointer for a missing symbol. A libcurl without any one of these functions
// fails the whole load with a CoreError that names the symbol, instead of failing later at a call.
template <typename Function>
void resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (!function) throw CoreError(std::string("libcurl lacks ") + name);
}

CurlLibrary load() {
  // Never unloaded: handles and the shared connection cache live until the process ends.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = ::dlerror();
    throw CoreError(std::string("Cannot load libcurl: ") + (reason ? reason : "unknown error"));
  }
  // Value-initialised, so every pointer is null until resolve fills it in.
  CurlLibrary api{};
  resolve(library, "curl_global_init", api.global_init);
  resolve(library, "curl_share_init", api.share_init);
  resolve(library, "curl_share_setopt", api.share_setopt);
  resolve(library, "curl_easy_init", api.easy_init);
  resolve(library, "curl_easy_cleanup", api.easy_cleanup);
  resolve(library, "curl_easy_reset", api.easy_reset);
  resolve(library, "curl_easy_setopt", api.easy_setopt);
  resolve(library, "curl_easy_getinfo", api.easy_getinfo);
  resolve(library, "curl_easy_perform", api.easy_perform);
  resolve(library, "curl_easy_strerror", api.easy_strerror);
  resolve(library, "curl_slist_append", api.slist_append);
  resolve(library, "curl_slist_free_all", api.slist_free_all);
  resolve(library, "curl_multi_init", api.multi_init);
  resolve(library, "curl_multi_cleanup", api.multi_cleanup);
  resolve(library, "curl_multi_setopt", api.multi_setopt);
  resolve(library, "curl_multi_add_handle", api.multi_add_handle);
  resolve(library, "curl_multi_remove_handle", api.multi_remove_handle);
  resolve(library, "curl_multi_perform", api.multi_perform);
  resolve(library, "curl_multi_poll", api.multi_poll);
  resolve(library, "curl_multi_info_read", api.multi_info_read);
  resolve(library, "curl_multi_strerror", api.multi_strerror);
  return api;
}

}  // namespace

const CurlLibrary& curl_library() {
  static const CurlLibrary api = load();  // a failed load is tried again by the next caller
  return api;
}

}  // namespace vireo
