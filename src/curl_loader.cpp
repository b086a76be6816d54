// libcurl loaded on first use.
//
// libcurl and the libraries it needs (TLS, Kerberos, LDAP, IDN, ...) are
// about forty shared objects whose loading, relocation and initialisers
// cost a process several milliseconds at start.  Most processes that open
// a store never talk to a node (a one-shot `qev count`, a host that only
// counts), so neither the library nor the tool names libcurl as a needed
// object: the libcurl functions they call are defined here, hidden, and the
// first call maps libcurl.so.4 (dlopen), resolves every function once and
// runs curl_global_init; each call then goes through the resolved pointer.
// A process that holds libcurl already (a host that uses it, a test linked
// with it) gets the same loaded object back, so handles made on either
// side are one library's.
//
// When libcurl cannot be loaded every call fails as libcurl itself fails
// for want of memory: null handles, CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR,
// CURLUE_OUT_OF_MEMORY, CURLHE_BAD_ARGUMENT; releasing a null handle loads
// nothing.
//
// Variadic calls (curl_easy_setopt, curl_easy_getinfo) pass on their one
// argument by the type libcurl reads for the option, from the option's
// number range, as libcurl itself does.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct Curl {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_pause) easy_pause;
    decltype(&::curl_easy_header) easy_header;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_strerror) multi_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_free) free;
    decltype(&::curl_strequal) strequal;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_dup) url_dup;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_strerror) url_strerror;
};

// Every function of libcurl resolved, or null when it cannot be loaded
// (the object stays mapped for the life of the process).
const Curl *loaded() noexcept {
    static Curl curl;
    static const Curl *ready = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        void *h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return;
        bool all = true;
        auto get = [&](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
            all = all && fn != nullptr;
        };
        get(curl.global_init, "curl_global_init");
        get(curl.easy_init, "curl_easy_init");
        get(curl.easy_cleanup, "curl_easy_cleanup");
        get(curl.easy_setopt, "curl_easy_setopt");
        get(curl.easy_getinfo, "curl_easy_getinfo");
        get(curl.easy_perform, "curl_easy_perform");
        get(curl.easy_pause, "curl_easy_pause");
        get(curl.easy_header, "curl_easy_header");
        get(curl.easy_strerror, "curl_easy_strerror");
        get(curl.multi_init, "curl_multi_init");
        get(curl.multi_cleanup, "curl_multi_cleanup");
        get(curl.multi_add_handle, "curl_multi_add_handle");
        get(curl.multi_remove_handle, "curl_multi_remove_handle");
        get(curl.multi_perform, "curl_multi_perform");
        get(curl.multi_poll, "curl_multi_poll");
        get(curl.multi_wakeup, "curl_multi_wakeup");
        get(curl.multi_info_read, "curl_multi_info_read");
        get(curl.multi_strerror, "curl_multi_strerror");
        get(curl.slist_append, "curl_slist_append");
        get(curl.slist_free_all, "curl_slist_free_all");
        get(curl.free, "curl_free");
        get(curl.strequal, "curl_strequal");
        get(curl.url, "curl_url");
        get(curl.url_cleanup, "curl_url_cleanup");
        get(curl.url_dup, "curl_url_dup");
        get(curl.url_get, "curl_url_get");
        get(curl.url_set, "curl_url_set");
        get(curl.url_strerror, "curl_url_strerror");
        // libcurl's global state is the process's: set up once and never
        // released, so that users of it beside each other never tear it
        // down under one another.  A failed set-up shows in the handles.
        if (all) {
            curl.global_init(CURL_GLOBAL_ALL);
            ready = &curl;
        }
    });
    return ready;
}

const char *const kNotLoaded = "libcurl.so.4 could not be loaded";

}  // namespace

extern "C" {

// Called by the tool and the library alike; the set-up happens at the
// first call of any function here.
CURLcode curl_global_init(long) { return loaded() != nullptr ? CURLE_OK : CURLE_FAILED_INIT; }

void curl_global_cleanup(void) {}  // never released: see loaded()

CURL *curl_easy_init(void) {
    const Curl *c = loaded();
    return c != nullptr ? c->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL *h) {
    if (h == nullptr) return;
    if (const Curl *c = loaded()) c->easy_cleanup(h);
}

// curl.h declares these two with an enum as the last named parameter, and
// so does libcurl's own definition; clang warns that va_start after a
// parameter that would be promoted is undefined by the standard.  The
// signature is not ours to change, and on the targets built here va_start
// takes only the position of the variable arguments, never the type of the
// parameter before them.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
CURLcode curl_easy_setopt(CURL *h, CURLoption option, ...) {
    const Curl *c = loaded();
    if (c == nullptr) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = c->easy_setopt(h, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        rc = c->easy_setopt(h, option, va_arg(ap, void *));
    else if (option < CURLOPTTYPE_OFF_T)
        rc = c->easy_setopt(h, option, va_arg(ap, void (*)(void)));
    else if (option < CURLOPTTYPE_BLOB)
        rc = c->easy_setopt(h, option, va_arg(ap, curl_off_t));
    else
        rc = c->easy_setopt(h, option, va_arg(ap, void *));
    va_end(ap);
    return rc;
}

CURLcode curl_easy_getinfo(CURL *h, CURLINFO info, ...) {
    const Curl *c = loaded();
    if (c == nullptr) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    const CURLcode rc = c->easy_getinfo(h, info, va_arg(ap, void *));  // always a pointer to the answer
    va_end(ap);
    return rc;
}
#ifdef __clang__
#pragma clang diagnostic pop
#endif

CURLcode curl_easy_perform(CURL *h) {
    const Curl *c = loaded();
    return c != nullptr ? c->easy_perform(h) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL *h, int bitmask) {
    const Curl *c = loaded();
    return c != nullptr ? c->easy_pause(h, bitmask) : CURLE_FAILED_INIT;
}

CURLHcode curl_easy_header(CURL *h, const char *name, size_t index, unsigned int origin, int request,
                           struct curl_header **hout) {
    const Curl *c = loaded();
    return c != nullptr ? c->easy_header(h, name, index, origin, request, hout) : CURLHE_BAD_ARGUMENT;
}

const char *curl_easy_strerror(CURLcode code) {
    const Curl *c = loaded();
    return c != nullptr ? c->easy_strerror(code) : kNotLoaded;
}

CURLM *curl_multi_init(void) {
    const Curl *c = loaded();
    return c != nullptr ? c->multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM *m) {
    if (m == nullptr) return CURLM_BAD_HANDLE;
    const Curl *c = loaded();
    return c != nullptr ? c->multi_cleanup(m) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM *m, CURL *h) {
    const Curl *c = loaded();
    return c != nullptr ? c->multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM *m, CURL *h) {
    const Curl *c = loaded();
    return c != nullptr ? c->multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM *m, int *running) {
    const Curl *c = loaded();
    return c != nullptr ? c->multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM *m, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int *ret) {
    const Curl *c = loaded();
    return c != nullptr ? c->multi_poll(m, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM *m) {
    const Curl *c = loaded();
    return c != nullptr ? c->multi_wakeup(m) : CURLM_INTERNAL_ERROR;
}

CURLMsg *curl_multi_info_read(CURLM *m, int *msgs_in_queue) {
    const Curl *c = loaded();
    return c != nullptr ? c->multi_info_read(m, msgs_in_queue) : nullptr;
}

const char *curl_multi_strerror(CURLMcode code) {
    const Curl *c = loaded();
    return c != nullptr ? c->multi_strerror(code) : kNotLoaded;
}

struct curl_slist *curl_slist_append(struct curl_slist *list, const char *text) {
    const Curl *c = loaded();
    return c != nullptr ? c->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist *list) {
    if (list == nullptr) return;
    if (const Curl *c = loaded()) c->slist_free_all(list);
}

void curl_free(void *p) {
    if (p == nullptr) return;
    if (const Curl *c = loaded()) c->free(p);
}

int curl_strequal(const char *a, const char *b) {
    const Curl *c = loaded();
    return c != nullptr ? c->strequal(a, b) : 0;
}

CURLU *curl_url(void) {
    const Curl *c = loaded();
    return c != nullptr ? c->url() : nullptr;
}

void curl_url_cleanup(CURLU *u) {
    if (u == nullptr) return;
    if (const Curl *c = loaded()) c->url_cleanup(u);
}

CURLU *curl_url_dup(CURLU *u) {
    const Curl *c = loaded();
    return c != nullptr ? c->url_dup(u) : nullptr;
}

CURLUcode curl_url_get(CURLU *u, CURLUPart what, char **part, unsigned int flags) {
    const Curl *c = loaded();
    return c != nullptr ? c->url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU *u, CURLUPart what, const char *part, unsigned int flags) {
    const Curl *c = loaded();
    return c != nullptr ? c->url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char *curl_url_strerror(CURLUcode code) {
    const Curl *c = loaded();
    return c != nullptr ? c->url_strerror(code) : kNotLoaded;
}

}  // extern "C"
