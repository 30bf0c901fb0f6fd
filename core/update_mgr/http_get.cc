/*
 * Performs blocking HTTP GETs with libcurl, either collecting the body in a string or handing it
 * to a sink in pieces. Both entry points fill a Transfer and pass it to run(), where curl calls
 * on_data for arriving bytes and on_progress for cancellation and stalls. An HTTP error status
 * still counts as transferred, so a caller has to look at both fields of the result.
 */
#include "core/update_mgr/http_get.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

namespace korvana::update {
namespace {

// One request's state, shared with the curl callbacks. Either body or sink is set, and on_data
// picks the mode by body.
struct Transfer {
  CURL* curl = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  // Text mode.
  std::string* body = nullptr;
  size_t max_bytes = 0;
  // Stream mode.
  const std::function<bool(std::string_view)>* sink = nullptr;
  size_t piece = 0;
  // Stall detection: the transfer breaks off when no byte has arrived for
  // `stall_limit` (zero: no limit).
  std::chrono::steady_clock::duration stall_limit{};
  std::chrono::steady_clock::time_point last_progress{};
  curl_off_t last_bytes = -1;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body) {
    // Returning less than len makes curl abort. With a limit of 100, 90 bytes held and 20
    // arriving, the transfer fails and the 90 stay in body.
    if (t->body->size() + len > t->max_bytes) return 0;
    t->body->append(data, len);
    return len;
  }
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return len;  // not the executable: drop it
  // curl's block size is its own choice, so it is cut here: 20000 bytes with a piece of 8192 reach
  // the sink as 8192, 8192 and 3616.
  for (size_t at = 0; at < len; at += t->piece) {
    size_t take = len - at < t->piece ? len - at : t->piece;
    if (!(*t->sink)(std::string_view(data + at, take))) return 0;
  }
  return len;
}

// A nonzero return aborts the transfer. curl also calls this while no data arrives, which is what
// lets a silent connection be cancelled or timed out.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->load()) return 1;
  if (t->stall_limit.count() > 0) {
    auto now = std::chrono::steady_clock::now();
    if (dlnow != t->last_bytes) {
      t->last_bytes = dlnow;
      t->last_progress = now;
    } else if (now - t->last_progress > t->stall_limit) {
      return 1;
    }
  }
  return 0;
}

HttpResult run(const std::string& url, Transfer& t, long timeout_seconds, bool stream,
               size_t piece) {
  static std::once_flag init;
  // Global setup must happen once, before the first handle, even when several threads start
  // requests together.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = "curl_easy_init falhou";
    return result;
  }
  t.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for timeouts, which is unsuitable in a program with threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
#ifdef _WIN32
  // HTTPS is verified against Windows' own certificate store.
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this, neither cancel nor the stall limit would
  // work.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (stream) {
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(piece));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout_seconds);
    // A stream has no total limit: with 30 seconds, an hour-long download passes as long as it is
    // never silent for longer than that. The clock starts here, so waiting for the first byte
    // counts too.
    t.stall_limit = std::chrono::seconds(timeout_seconds);
    t.last_progress = std::chrono::steady_clock::now();
    t.last_bytes = 0;
  } else {
    // In text mode the limit covers the whole request, from connecting to the last byte.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.transferred = rc == CURLE_OK;
  // curl does not fill errbuf for every failure; the generic text for the code then stands in.
  if (!result.transferred) result.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace

HttpResult http_get_text(const std::string& url, long timeout_seconds, size_t max_bytes,
                         std::string* body, const std::atomic<bool>* cancel) {
  body->clear();
  Transfer t;
  t.cancel = cancel;
  t.body = body;
  t.max_bytes = max_bytes;
  return run(url, t, timeout_seconds, false, 0);
}

HttpResult http_get_stream(const std::string& url, long timeout_seconds, size_t piece,
                           const std::function<bool(std::string_view)>& sink,
                           const std::atomic<bool>* cancel) {
  Transfer t;
  t.cancel = cancel;
  // Only the address is kept, which is enough because run() returns after the last callback.
  t.sink = &sink;
  // A piece of 0 would keep the loop in on_data from advancing.
  t.piece = piece ? piece : 8192;
  return run(url, t, timeout_seconds, true, piece);
}

}  // namespace korvana::update
