/*
 * Loads libcurl at run time and hands out a table of its functions. open_curl_library does the
 * loading and binding for a given name; curl_library runs it once, with libcurl's global set-up,
 * and keeps the outcome, success or failure, for the life of the process; loaded_curl_library is
 * the shortcut for callers that already depend on success, and aborts otherwise.
 */
#include "providers/transport/curl_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <type_traits>

namespace zu::providers {

std::expected<CurlLibrary, std::string> open_curl_library(const char* soname) {
  auto refused = [](std::string reason) {
    return std::unexpected("the HTTP client library could not be loaded (" + reason + ")");
  };
  // RTLD_NOW resolves the library's undefined symbols here, so an unmet one is an error to report
  // instead of a crash at a later call; RTLD_LOCAL keeps its symbols out of the lookup of
  // libraries loaded afterwards.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();  // names the file itself
    return refused(why != nullptr ? why : std::string(soname) + ": not found");
  }
  CurlLibrary library{};
  bool missing = false;
  std::string missing_name;
  // Binding goes on after a miss, but only the first missing name is kept for the message. The
  // cast takes the slot's own type, so the compiler cannot notice a name paired with the wrong
  // slot.
  auto bind = [&](auto& slot, const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr && !missing) {
      missing = true;
      missing_name = name;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  bind(library.global_init, "curl_global_init");
  bind(library.version_info, "curl_version_info");
  bind(library.free, "curl_free");
  bind(library.easy_init, "curl_easy_init");
  bind(library.easy_cleanup, "curl_easy_cleanup");
  bind(library.easy_setopt, "curl_easy_setopt");
  bind(library.easy_getinfo, "curl_easy_getinfo");
  bind(library.multi_init, "curl_multi_init");
  bind(library.multi_cleanup, "curl_multi_cleanup");
  bind(library.multi_add_handle, "curl_multi_add_handle");
  bind(library.multi_remove_handle, "curl_multi_remove_handle");
  bind(library.multi_perform, "curl_multi_perform");
  bind(library.multi_info_read, "curl_multi_info_read");
  bind(library.multi_poll, "curl_multi_poll");
  bind(library.multi_wakeup, "curl_multi_wakeup");
  bind(library.slist_append, "curl_slist_append");
  bind(library.slist_free_all, "curl_slist_free_all");
  bind(library.url, "curl_url");
  bind(library.url_cleanup, "curl_url_cleanup");
  bind(library.url_set, "curl_url_set");
  bind(library.url_get, "curl_url_get");
  // A library too old for one of them cannot serve the transport at all; it stays open, unused.
  if (missing) return refused(std::string(soname) + ": no " + missing_name);
  return library;
}

const std::expected<const CurlLibrary*, std::string>& curl_library() {
  static const std::expected<CurlLibrary, std::string> library = [] {
    auto opened = open_curl_library("libcurl.so.4");
    // Once, before any other thread can use it: libcurl's global set-up is not safe to race.
    if (opened) opened->global_init(CURL_GLOBAL_DEFAULT);
    return opened;
  }();
  // Points into the static above, so it must be declared after it.
  static const std::expected<const CurlLibrary*, std::string> result =
      library ? std::expected<const CurlLibrary*, std::string>(&*library) : std::unexpected(library.error());
  return result;
}

const CurlLibrary& loaded_curl_library() {
  const auto& library = curl_library();
  if (!library) std::abort();  // a parsed URL or a transport exists only once the library loaded
  return **library;
}

}  // namespace zu::providers
