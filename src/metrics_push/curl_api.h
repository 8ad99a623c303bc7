// libcurl, opened on the first push instead of linked. Loading it (and the two dozen
// libraries it needs) would cost every process that imports the module several milliseconds,
// for a feature most never use. <curl/curl.h> still gives the types and constants; the
// functions are called through a table resolved from the library once, on first use.
//
// Every wrapper below runs only after a successful load(): the push loads (or reports why
// it cannot) before it makes a handle, a header list or a URL. Nothing here may call a
// libcurl function directly: with the library not linked, such a call would leave an
// undefined symbol that fails the module's import (hence the poisoned names at the end).
#pragma once

#include <expected>
#include <new>
#include <string>

#include <curl/curl.h>

namespace zentoq::metrics::curl {

// The soname of libcurl's ABI 4, the one the push is written against.
inline constexpr const char* kLibrary = "libcurl.so.4";

struct Api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
};

// The library's functions, opened (RTLD_NOW | RTLD_LOCAL) and resolved on the first call
// and kept for the life of the process; thread-safe. The error names the library and the
// loader's reason ("cannot load libcurl.so.4: ..."); after a failed load the next call
// tries again (the table full of descriptors, say, when it was tried).
std::expected<const Api*, std::string> load();

// The table of the last successful load().
const Api& api();

// Tests only: the next load() opens `file` instead of kLibrary (a library that cannot be
// loaded, to see the push report it). The previous outcome is forgotten.
void set_library_for_testing(std::string file);

inline CURLcode global_init(long flags) { return api().global_init(flags); }
inline CURL* easy_init() { return api().easy_init(); }
inline void easy_cleanup(CURL* c) { api().easy_cleanup(c); }
// Variadic in libcurl: the argument is passed on with the type the caller gave it.
template <typename T>
CURLcode easy_setopt(CURL* c, CURLoption option, T value) {
  return api().easy_setopt(c, option, value);
}
template <typename T>
CURLcode easy_getinfo(CURL* c, CURLINFO info, T* out) {
  return api().easy_getinfo(c, info, out);
}
// libcurl runs the callbacks of a transfer inside its own C frames, which no exception
// may cross: a callback that runs out of memory calls note_callback_out_of_memory() and
// fails the transfer, and easy_perform throws bad_alloc once libcurl has returned (the
// handle then ends the transfer as after any other failure).
void note_callback_out_of_memory() noexcept;
CURLcode easy_perform(CURL* c);
// The body of a callback: its result, or `on_failure` (noted) when it runs out of memory.
template <typename R, typename F>
R callback_body(R on_failure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    note_callback_out_of_memory();
    return on_failure;
  }
}
inline const char* easy_strerror(CURLcode rc) { return api().easy_strerror(rc); }
inline void free(void* p) { api().free(p); }
inline curl_slist* slist_append(curl_slist* list, const char* line) { return api().slist_append(list, line); }
inline void slist_free_all(curl_slist* list) { api().slist_free_all(list); }
inline CURLU* url() { return api().url(); }
inline void url_cleanup(CURLU* u) { api().url_cleanup(u); }
inline CURLUcode url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return api().url_get(u, part, out, flags);
}
inline CURLUcode url_set(CURLU* u, CURLUPart part, const char* text, unsigned int flags) {
  return api().url_set(u, part, text, flags);
}

}  // namespace zentoq::metrics::curl

// curl.h wraps these two in macros that only check the argument count.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#pragma GCC poison curl_global_init curl_easy_init curl_easy_cleanup curl_easy_setopt curl_easy_perform
#pragma GCC poison curl_easy_getinfo curl_easy_strerror curl_free curl_slist_append curl_slist_free_all
#pragma GCC poison curl_url curl_url_cleanup curl_url_get curl_url_set
