#pragma once
// libcurl, opened the first time a URL is parsed or a transport is made rather than when the program
// starts: most verbs never reach the network, and the library with the two dozen libraries it pulls in
// was a third of the pages every start-up touched. Only its headers are a build dependency.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace zu::providers {

// The entry points the transport and the URL parser use, by libcurl's own signatures.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
};

// Opens the library of that name and binds every entry point, or says why it cannot; never closes it.
// Tests name libraries that are missing or are not libcurl.
std::expected<CurlLibrary, std::string> open_curl_library(const char* soname);

// libcurl.so.4, opened once per process and never closed; every caller after a failure gets the same
// "the HTTP client library could not be loaded (<the loader's reason>)".
const std::expected<const CurlLibrary*, std::string>& curl_library();

// The library where a caller holds something only a loaded library made (a parsed URL, a transport).
const CurlLibrary& loaded_curl_library();

}  // namespace zu::providers
