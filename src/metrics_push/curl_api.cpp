#include "metrics_push/curl_api.h"

#include <dlfcn.h>
#include <locale.h>

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace zentoq::metrics::curl {
namespace {

struct Loader {
  std::mutex mu;
  std::string file = kLibrary;
  std::optional<std::expected<Api, std::string>> outcome;  // of the last attempt, if any
  std::atomic<const Api*> current{nullptr};                // into `outcome` when it succeeded
};

Loader& loader() {
  static Loader l;
  return l;
}

// libcurl words the system's errors ("Recv failure: Connection reset by peer") with
// strerror, and dlerror translates its reasons, both into the language of LC_MESSAGES
// and the encoding of LC_CTYPE; libidn2 reads a URL's host name in the encoding of
// LC_CTYPE, while the URLs handed to libcurl are UTF-8 (from a Python str): under a
// Latin-1 locale "bücher" became another host. A transfer, and the reading of a loader
// error, run with this thread's LC_MESSAGES set to "C" and LC_CTYPE to "C.UTF-8", so
// that texts and host names read the same whatever locale the program has set.
class CurlLocaleScope {
 public:
  CurlLocaleScope() {
    locale_t l = ::duplocale(::uselocale(locale_t{}));
    if (l == locale_t{}) return;
    for (const auto& [mask, name] : {std::pair{LC_MESSAGES_MASK, "C"}, std::pair{LC_CTYPE_MASK, "C.UTF-8"}}) {
      // A failed newlocale leaves `l` as it was: that category keeps its setting.
      if (const locale_t next = ::newlocale(mask, name, l); next != locale_t{}) l = next;
    }
    own_ = l;
    previous_ = ::uselocale(own_);
  }
  ~CurlLocaleScope() {
    if (previous_ != locale_t{}) ::uselocale(previous_);
    if (own_ != locale_t{}) ::freelocale(own_);
  }
  CurlLocaleScope(const CurlLocaleScope&) = delete;
  CurlLocaleScope& operator=(const CurlLocaleScope&) = delete;

 private:
  locale_t own_{};
  locale_t previous_{};
};

std::string loader_error(const std::string& file) {
  CurlLocaleScope c_locale;
  const char* why = ::dlerror();
  return fmt::format("cannot load {}: {}", file, why ? why : "unknown error");
}

std::expected<Api, std::string> open_library(const std::string& file) {
  // The handle is never closed: the table points into the library for the life of the
  // process.
  void* lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::unexpected(loader_error(file));
  Api api{};
  std::optional<std::string> error;
  auto resolve = [&](auto& fn, const char* name) {
    if (error) return;
    ::dlerror();
    void* sym = ::dlsym(lib, name);
    if (!sym) {
      error = loader_error(file);
      return;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  resolve(api.global_init, "curl_global_init");
  resolve(api.easy_init, "curl_easy_init");
  resolve(api.easy_cleanup, "curl_easy_cleanup");
  resolve(api.easy_setopt, "curl_easy_setopt");
  resolve(api.easy_perform, "curl_easy_perform");
  resolve(api.easy_getinfo, "curl_easy_getinfo");
  resolve(api.easy_strerror, "curl_easy_strerror");
  resolve(api.free, "curl_free");
  resolve(api.slist_append, "curl_slist_append");
  resolve(api.slist_free_all, "curl_slist_free_all");
  resolve(api.url, "curl_url");
  resolve(api.url_cleanup, "curl_url_cleanup");
  resolve(api.url_get, "curl_url_get");
  resolve(api.url_set, "curl_url_set");
  if (error) {
    ::dlclose(lib);
    return std::unexpected(std::move(*error));
  }
  return api;
}

}  // namespace

std::expected<const Api*, std::string> load() {
  Loader& l = loader();
  std::lock_guard lock(l.mu);
  // A failed load is tried again: its reason may have passed (no descriptor or memory
  // to spare at the time). A successful one stays, as the table points into it.
  if (!l.outcome || !*l.outcome) {
    l.outcome = open_library(l.file);
    if (*l.outcome) l.current.store(&**l.outcome, std::memory_order_release);
  }
  if (!*l.outcome) return std::unexpected(l.outcome->error());
  return &**l.outcome;
}

const Api& api() { return *loader().current.load(std::memory_order_acquire); }

void set_library_for_testing(std::string file) {
  Loader& l = loader();
  std::lock_guard lock(l.mu);
  l.file = std::move(file);
  l.current.store(nullptr, std::memory_order_release);
  l.outcome.reset();
}

namespace {
thread_local bool t_callback_out_of_memory = false;
}  // namespace

void note_callback_out_of_memory() noexcept { t_callback_out_of_memory = true; }

CURLcode easy_perform(CURL* c) {
  t_callback_out_of_memory = false;
  CURLcode rc;
  {
    CurlLocaleScope c_locale;
    rc = api().easy_perform(c);
  }
  if (t_callback_out_of_memory) {
    t_callback_out_of_memory = false;
    throw std::bad_alloc();
  }
  return rc;
}

}  // namespace zentoq::metrics::curl
